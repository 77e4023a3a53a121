// The socket, the TLS session and the waits of a link on POSIX systems:
// BSD sockets and poll, OpenSSL.
#include "msgqueue_redis/redis_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "framework/exception.h"
#include "msgqueue_redis/redis_tls_hello.h"

namespace qo {
namespace redis {

namespace {

std::string ErrnoText(int error) {
  char buf[128];
  // The GNU form returns the text, which may or may not be buf.
  return strerror_r(error, buf, sizeof buf);
}

// The reason of OpenSSL's last failure on this thread, or fallback.
std::string TlsErrorText(const char* fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fallback;
}

// SIGPIPE stays blocked on this thread while OpenSSL writes to a socket the
// peer closed; one it raised is taken off again, so that the host never
// sees it. (The plain path sends with MSG_NOSIGNAL.)
class NoPipeSignal {
 public:
  NoPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoPipeSignal() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec none = {0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoPipeSignal(const NoPipeSignal&) = delete;
  NoPipeSignal& operator=(const NoPipeSignal&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Holds off the cancellation of this thread while connecting: a thread
// cancelled in getaddrinfo, connect or the handshake would leave the
// address list and the socket unreachable. The cancellation waits until
// the connect is done or failed, which its deadline bounds; the next
// cancellation point then acts on it. Closing a link holds it off too,
// since close is a cancellation point and a destructor must not unwind.
class CancelDeferred {
 public:
  CancelDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_); }
  ~CancelDeferred() { pthread_setcancelstate(state_, &state_); }
  CancelDeferred(const CancelDeferred&) = delete;
  CancelDeferred& operator=(const CancelDeferred&) = delete;

 private:
  int state_ = 0;
};

// Waits until fd is ready for events or the deadline passes. False when it
// passed.
//
// A thread cancelled in poll, recv, send or a TLS read or write unwinds
// from within the C library, which tells AddressSanitizer nothing: the guard
// bytes around the locals of the frames it leaves stay poisoned, and the
// sanitizer's own bookkeeping in the next frame to land there (at the
// caller's next cleanup) reads as an overflow. The functions that call those
// points pass every unwinding on with a rethrow, which clears their frames
// and those above first, as a throw does; it changes nothing else.
bool WaitReady(int fd, short events, const Deadline& d) try {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, d.PollMs());
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the next read or write reports it
  }
} catch (...) {
  throw;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void KeepAlive(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects a non-blocking socket to address by the deadline; the socket, or
// -1 with *error set.
int ConnectTo(int family, const sockaddr* address, socklen_t size,
              const Deadline& d, int* error) {
  const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (connect(fd, address, size) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      *error = errno;
      close(fd);
      return -1;
    }
    if (!WaitReady(fd, POLLOUT, d)) {
      *error = ETIMEDOUT;
      close(fd);
      return -1;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length);
    if (failure != 0) {
      *error = failure;
      close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

void SleepUntil(Clock::time_point at) try {
  // steady_clock is CLOCK_MONOTONIC; the timespec lives in this frame.
  const Clock::duration since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds.count());
  t.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
} catch (...) {
  throw;  // see WaitReady
}

// ---- TLS settings -------------------------------------------------------------

std::shared_ptr<TlsContext> TlsContext::Make(const Address& a, std::string* why) {
  std::shared_ptr<TlsContext> tls(new TlsContext);
  ERR_clear_error();
  tls->context = SSL_CTX_new(TLS_client_method());
  if (tls->context == nullptr) {
    *why = "TLS: " + TlsErrorText("no TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(tls->context, TLS1_2_VERSION);
  if (!PadClientHello(tls->context)) {
    *why = "TLS: " + TlsErrorText("no TLS context");
    return nullptr;
  }
  SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);
  const int loaded =
      a.caFile.empty()
          ? SSL_CTX_set_default_verify_paths(tls->context)
          : SSL_CTX_load_verify_locations(tls->context, a.caFile.c_str(), nullptr);
  if (loaded != 1) {
    *why = "TLS: cannot read the CA file: " + TlsErrorText("unreadable");
    return nullptr;
  }
  if (!a.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(tls->context, a.certFile.c_str()) != 1) {
      *why = "TLS: cannot read the certificate: " + TlsErrorText("unreadable");
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(tls->context, a.keyFile.c_str(),
                                    SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls->context) != 1) {
      *why = "TLS: cannot use the key: " + TlsErrorText("unreadable");
      return nullptr;
    }
  }
  tls->serverName = a.serverName;
  tls->checkName = a.checkName;
  return tls;
}

TlsContext::~TlsContext() {
  if (context != nullptr) SSL_CTX_free(context);
}

// ---- Connecting -----------------------------------------------------------------

std::unique_ptr<Link> Link::Open(const std::string& host, int port,
                                 const TlsContext* tls, const Deadline& d) {
  const CancelDeferred deferred;
  std::unique_ptr<Link> link(new Link);
  link->host = host;
  link->port = port;
  link->name_ = HostPort(host, port);
  link->MakeReader();
  int error = 0;
  if (port == 0) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (host.size() >= sizeof un.sun_path) {
      Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
            ErrArg("the socket's path is too long"));
    }
    std::memcpy(un.sun_path, host.c_str(), host.size() + 1);
    link->fd_ = ConnectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&un),
                         sizeof un, d, &error);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (r != 0) {
      Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
            ErrArg(r == EAI_SYSTEM ? ErrnoText(errno).c_str() : gai_strerror(r)));
    }
    for (const addrinfo* ai = found; ai != nullptr && link->fd_ < 0; ai = ai->ai_next) {
      link->fd_ = ConnectTo(ai->ai_family, ai->ai_addr, ai->ai_addrlen, d, &error);
    }
    freeaddrinfo(found);
    if (link->fd_ >= 0) KeepAlive(link->fd_);
  }
  if (link->fd_ < 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(ErrnoText(error).c_str()));
  }
  if (tls != nullptr) link->StartTls(*tls, d);
  link->lastUsed = Clock::now();
  return link;
}

void Link::StartTls(const TlsContext& tls, const Deadline& d) {
  ERR_clear_error();
  ssl_ = SSL_new(tls.context);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    Raise(kServerUnreachable, ErrArg(name_.c_str()),
          ErrArg(("TLS: " + TlsErrorText("no session")).c_str()));
  }
  const std::string& expected = tls.serverName.empty() ? host : tls.serverName;
  const bool literal = IsIpLiteral(expected);
  if (!literal) SSL_set_tlsext_host_name(ssl_, expected.c_str());
  if (tls.checkName) {
    const int set = literal
                        ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_),
                                                        expected.c_str())
                        : SSL_set1_host(ssl_, expected.c_str());
    if (set != 1) {
      Raise(kServerUnreachable, ErrArg(name_.c_str()),
            ErrArg("TLS: the server name cannot be checked"));
    }
  }
  NoPipeSignal quiet;
  StartHello(ssl_);
  for (;;) {
    const int r = SSL_connect(ssl_);
    if (r == 1) {
      EndHello(ssl_);
      return;
    }
    const int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events != 0) {
      if (!WaitReady(fd_, events, d)) {
        Raise(kServerUnreachable, ErrArg(name_.c_str()),
              ErrArg("TLS: the handshake timed out"));
      }
      continue;
    }
    std::string cause = "TLS: handshake failed: ";
    const long verified = SSL_get_verify_result(ssl_);
    if (AnsweredWithoutTls(ERR_peek_error())) {
      cause = "TLS: the server does not speak TLS (it answered the handshake in plain text)";
    } else if (verified != X509_V_OK) {
      cause += X509_verify_cert_error_string(verified);
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      cause += "the server closed the connection";
    } else {
      cause += TlsErrorText("refused");
    }
    ERR_clear_error();
    Raise(kServerUnreachable, ErrArg(name_.c_str()), ErrArg(cause.c_str()));
  }
}

Link::~Link() {
  // No close_notify: a link is dropped when it is of no further use, and
  // writing to it could block or fail.
  const CancelDeferred deferred;
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

// ---- Moving bytes ---------------------------------------------------------------

std::size_t Link::Send(const char* data, std::size_t size, const Deadline& d,
                       const char* what, std::uint64_t shownMs) try {
  for (;;) {
    short wait = POLLOUT;
    if (ssl_ == nullptr) {
      const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg(ErrnoText(errno).c_str()));
      }
    } else {
      ERR_clear_error();
      NoPipeSignal quiet;
      const int n = SSL_write(ssl_, data, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ) {
        wait = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        const std::string cause = e == SSL_ERROR_SYSCALL && errno != 0
                                      ? ErrnoText(errno)
                                      : "TLS: " + TlsErrorText("write failed");
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what), ErrArg(cause.c_str()));
      }
    }
    if (!WaitReady(fd_, wait, d)) {
      Raise(kServerTimeout, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(static_cast<std::uint32_t>(shownMs)));
    }
  }
} catch (...) {
  throw;  // see WaitReady
}

std::size_t Link::Receive(char* data, std::size_t size, const Deadline& d,
                          const char* what, std::uint64_t shownMs) try {
  for (;;) {
    short wait = POLLIN;
    if (ssl_ == nullptr) {
      const ssize_t n = recv(fd_, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg("Server closed the connection"));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg(ErrnoText(errno).c_str()));
      }
    } else {
      ERR_clear_error();
      NoPipeSignal quiet;
      const int n = SSL_read(ssl_, data, static_cast<int>(size));
      if (n > 0) return static_cast<std::size_t>(n);
      const int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_WRITE) {
        wait = POLLOUT;
      } else if (e == SSL_ERROR_ZERO_RETURN ||
                 (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg("Server closed the connection"));
      } else if (e != SSL_ERROR_WANT_READ) {
        Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
              ErrArg(("TLS: " + TlsErrorText("read failed")).c_str()));
      }
    }
    if (!WaitReady(fd_, wait, d)) {
      Raise(kServerTimeout, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(static_cast<std::uint32_t>(shownMs)));
    }
  }
} catch (...) {
  throw;  // see WaitReady
}

bool Link::LooksAlive() try {
  char c;
  const ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (ssl_ == nullptr) return false;  // a reply nobody asked for
  // TLS records that carry no data (session tickets) are taken in here; a
  // close_notify or data means the link is done.
  ERR_clear_error();
  NoPipeSignal quiet;
  const int r = SSL_read(ssl_, &c, 1);
  const bool idle = r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return idle;
} catch (...) {
  throw;  // see WaitReady
}

}  // namespace redis
}  // namespace qo
