// DebugCapture on POSIX: file descriptor 2 is redirected into a pipe that a
// reader thread empties, so that a writer never blocks on a full pipe.
#include "support/debug_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace qo {

struct DebugCapture::State {
  int saved = -1;  // the original file descriptor 2
  int readEnd = -1;
  int writeEnd = -1;
  std::thread reader;
  std::mutex mutex;
  std::string text;  // guarded by mutex

  // Moves what the pipe holds now into text and passes it on to the original
  // standard error. REQUIRES: mutex held. Returns false at the end of the
  // pipe (all write ends closed) or on an error.
  bool Drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(readEnd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        PassOn(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        return false;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      } else if (errno != EINTR) {
        return false;
      }
    }
  }

  void PassOn(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(saved, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void Read() {
    for (;;) {
      pollfd ready = {readEnd, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard<std::mutex> hold(mutex);
      if (!Drain()) return;
    }
  }
};

DebugCapture::DebugCapture() {
  std::fflush(stderr);
  int ends[2];
  if (::pipe(ends) != 0) {
    std::fprintf(stderr, "DebugCapture: pipe: %s\n", std::strerror(errno));
    return;
  }
  auto state = std::make_unique<State>();
  state->readEnd = ends[0];
  state->writeEnd = ends[1];
  ::fcntl(state->readEnd, F_SETFD, FD_CLOEXEC);
  ::fcntl(state->writeEnd, F_SETFD, FD_CLOEXEC);
  ::fcntl(state->readEnd, F_SETFL, ::fcntl(state->readEnd, F_GETFL) | O_NONBLOCK);
  state->saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (state->saved < 0 || ::dup2(state->writeEnd, 2) < 0) {
    std::fprintf(stderr, "DebugCapture: redirecting fd 2: %s\n",
                 std::strerror(errno));
    if (state->saved >= 0) ::close(state->saved);
    ::close(state->readEnd);
    ::close(state->writeEnd);
    return;
  }
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->Read(); });
  state_ = std::move(state);
}

DebugCapture::~DebugCapture() {
  if (!state_) return;
  std::fflush(stderr);
  // Once fd 2 is restored and the last write end closed, the reader drains
  // what is left and sees the end of the pipe.
  ::dup2(state_->saved, 2);
  ::close(state_->writeEnd);
  state_->reader.join();
  ::close(state_->readEnd);
  ::close(state_->saved);
}

std::vector<std::string> DebugCapture::Lines() {
  std::string text;
  if (state_) {
    std::fflush(stderr);
    std::lock_guard<std::mutex> hold(state_->mutex);
    // A finished write is in the pipe or already in text: draining here
    // makes the answer complete up to this call.
    state_->Drain();
    text = state_->text;
  }
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

}  // namespace qo
