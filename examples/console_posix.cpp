#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdint>

#include "console.h"

// Present when a sanitizer runtime is linked in: where its reports go.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace demo {
namespace {

// Keeps a sanitizer's reports on the real standard error while it is set
// aside: a report is often the last thing the process writes.
void SetSanitizerReportFd(int fd) {
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }
}

}  // namespace

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

const char* DebugOutputName() { return "standard error"; }

bool DebugLineTrap::Start() {
  if (saved_ >= 0) return true;
  int ends[2];
  if (pipe(ends) != 0) return false;
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  if (saved < 0 || dup2(ends[1], STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  close(ends[1]);  // standard error is now the only writing end
  SetSanitizerReportFd(saved);
  saved_ = saved;
  lines = 0;
  otherLines = 0;
  first.clear();
  const int in = ends[0];
  reader_ = std::thread([this, in] { Read(in); });
  return true;
}

// Sorts what arrives into the library's lines (counted) and others (written
// through at once), until the writing end closes.
void DebugLineTrap::Read(int in) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      Sort(pending.substr(0, end + 1));
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) Sort(pending);
  close(in);
}

void DebugLineTrap::Sort(const std::string& line) {
  if (line[0] == '[') {
    if (lines++ == 0) first = line.substr(0, line.find('\n'));
  } else {
    ++otherLines;
    const ssize_t ignored = write(saved_, line.data(), line.size());
    (void)ignored;
  }
}

void DebugLineTrap::Stop() {
  if (saved_ < 0) return;
  fflush(stderr);
  dup2(saved_, STDERR_FILENO);  // closes the pipe's last writing end
  SetSanitizerReportFd(STDERR_FILENO);
  reader_.join();
  close(saved_);
  saved_ = -1;
}

}  // namespace demo
