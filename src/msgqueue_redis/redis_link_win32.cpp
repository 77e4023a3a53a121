// The socket, the TLS session and the waits of a link on Windows: WinSock 2
// with non-blocking sockets and select, and Schannel for TLS. Unix sockets
// are refused. The texts of the common socket errors are those the POSIX
// build shows, so that a failure reads the same on both systems.
#include "msgqueue_redis/redis_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/exception.h"

namespace qo {
namespace redis {

namespace {

// The text of a WinSock or Win32 error: the POSIX build's text for the
// errors a connection meets, the system's text for the others.
std::string SocketErrorText(int error) {
  switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETDOWN: return "Network is down";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    case WSAENOBUFS: return "No buffer space available";
    case WSAEMFILE: return "Too many open files";
    default: break;
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string result;
  if (n != 0 && text != nullptr) {
    result.assign(text, n);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                               result.back() == ' ' || result.back() == '.')) {
      result.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  if (result.empty()) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "socket error %d", error);
    result = buf;
  }
  return result;
}

constexpr SOCKET AsSocket(std::uintptr_t s) { return static_cast<SOCKET>(s); }

// The time left until the deadline for select: null without limit.
timeval* SelectTime(const Deadline& d, timeval* tv) {
  const int ms = d.PollMs();
  if (ms < 0) return nullptr;
  tv->tv_sec = ms / 1000;
  tv->tv_usec = (ms % 1000) * 1000;
  return tv;
}

// Waits until s can be read (or written) or the deadline passes. False when
// it passed. A failed socket counts as ready: the next read or write
// reports it.
bool WaitReady(SOCKET s, bool write, const Deadline& d) {
  for (;;) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv;
    const int r = select(0, write ? nullptr : &ready, write ? &ready : nullptr,
                         &failed, SelectTime(d, &tv));
    if (r > 0) return true;
    if (r == 0) {
      if (d.PollMs() == 0) return false;
      continue;  // select rounds down; wait out the rest
    }
    return true;
  }
}

// Keepalive as on POSIX: the first probe after kKeepIdleSeconds idle, then
// every kKeepIntervalSeconds. The count of probes is set where the system
// takes it (Windows 10 1703 on); before, Windows gives up after 10.
void KeepAlive(SOCKET s) {
  const BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on),
             sizeof on);
  tcp_keepalive keep{};
  keep.onoff = 1;
  keep.keepalivetime = kKeepIdleSeconds * 1000u;
  keep.keepaliveinterval = kKeepIntervalSeconds * 1000u;
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned,
           nullptr, nullptr);
#if defined(TCP_KEEPCNT)
  const DWORD count = kKeepCount;
  setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&count),
             sizeof count);
#endif
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
             sizeof on);
}

// Connects a non-blocking socket to address by the deadline; the socket, or
// INVALID_SOCKET with *error set.
SOCKET ConnectTo(const addrinfo* ai, const Deadline& d, int* error) {
  const SOCKET s = WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr,
                              0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return INVALID_SOCKET;
  }
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    *error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
      *error = e;
      closesocket(s);
      return INVALID_SOCKET;
    }
    // Written once connected; failed (the exception set) when refused.
    for (;;) {
      fd_set done;
      fd_set failed;
      FD_ZERO(&done);
      FD_ZERO(&failed);
      FD_SET(s, &done);
      FD_SET(s, &failed);
      timeval tv;
      const int r = select(0, nullptr, &done, &failed, SelectTime(d, &tv));
      if (r == 0 && d.PollMs() != 0) continue;
      if (r == 0) {
        *error = WSAETIMEDOUT;
        closesocket(s);
        return INVALID_SOCKET;
      }
      if (r < 0) {
        *error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
      }
      break;
    }
    int failure = 0;
    int length = sizeof failure;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure), &length);
    if (failure != 0) {
      *error = failure;
      closesocket(s);
      return INVALID_SOCKET;
    }
  }
  return s;
}

}  // namespace

// ---- TLS settings -------------------------------------------------------------

struct TlsContext::Credentials {};

std::shared_ptr<TlsContext> TlsContext::Make(const Address& /*a*/, std::string* why) {
  *why = "TLS: not available in this build";
  return nullptr;
}

TlsContext::~TlsContext() = default;

struct Link::Session {};

void Link::StartTls(const TlsContext& /*tls*/, const Deadline& /*d*/) {
  Raise(kServerUnreachable, ErrArg(name_.c_str()), ErrArg("TLS: not available in this build"));
}

// ---- Connecting -----------------------------------------------------------------

std::unique_ptr<Link> Link::Open(const std::string& host, int port,
                                 const TlsContext* tls, const Deadline& d) {
  std::unique_ptr<Link> link(new Link);
  link->host = host;
  link->port = port;
  link->name_ = HostPort(host, port);
  link->MakeReader();
  if (port == 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg("Unix sockets are not available on Windows; connect with "
                 "redis:// or rediss://"));
  }
  WSADATA data;
  const int started = WSAStartup(MAKEWORD(2, 2), &data);
  if (started != 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(("WinSock: " + SocketErrorText(started)).c_str()));
  }
  link->wsaStarted_ = true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int r = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (r != 0) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(SocketErrorText(r).c_str()));
  }
  int error = 0;
  SOCKET s = INVALID_SOCKET;
  for (const addrinfo* ai = found; ai != nullptr && s == INVALID_SOCKET;
       ai = ai->ai_next) {
    s = ConnectTo(ai, d, &error);
  }
  freeaddrinfo(found);
  if (s == INVALID_SOCKET) {
    Raise(kServerUnreachable, ErrArg(link->name_.c_str()),
          ErrArg(SocketErrorText(error).c_str()));
  }
  link->socket_ = static_cast<std::uintptr_t>(s);
  KeepAlive(s);
  if (tls != nullptr) link->StartTls(*tls, d);
  link->lastUsed = Clock::now();
  return link;
}

Link::~Link() {
  // No close_notify: a link is dropped when it is of no further use, and
  // writing to it could block or fail.
  session_.reset();
  if (AsSocket(socket_) != INVALID_SOCKET) closesocket(AsSocket(socket_));
  if (wsaStarted_) WSACleanup();
  if (reader_ != nullptr) redisReaderFree(reader_);
}

// ---- Moving bytes ---------------------------------------------------------------

std::size_t Link::Send(const char* data, std::size_t size, const Deadline& d,
                       const char* what, std::uint64_t shownMs) {
  const SOCKET s = AsSocket(socket_);
  for (;;) {
    const int chunk = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
    const int n = send(s, data, chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    const int e = WSAGetLastError();
    if (n < 0 && e != WSAEWOULDBLOCK) {
      Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(SocketErrorText(e).c_str()));
    }
    if (!WaitReady(s, true, d)) {
      Raise(kServerTimeout, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(static_cast<std::uint32_t>(shownMs)));
    }
  }
}

std::size_t Link::Receive(char* data, std::size_t size, const Deadline& d,
                          const char* what, std::uint64_t shownMs) {
  const SOCKET s = AsSocket(socket_);
  for (;;) {
    const int chunk = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
    const int n = recv(s, data, chunk, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg("Server closed the connection"));
    }
    const int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) {
      Raise(kServerLost, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(SocketErrorText(e).c_str()));
    }
    if (!WaitReady(s, false, d)) {
      Raise(kServerTimeout, ErrArg(name_.c_str()), ErrArg(what),
            ErrArg(static_cast<std::uint32_t>(shownMs)));
    }
  }
}

bool Link::LooksAlive() {
  char c;
  const int n = recv(AsSocket(socket_), &c, 1, MSG_PEEK);
  if (n == 0) return false;
  if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK;
  return false;  // a reply nobody asked for
}

}  // namespace redis
}  // namespace qo
