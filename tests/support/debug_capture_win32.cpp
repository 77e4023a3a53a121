// DebugCapture on Windows: a debugger-output listener. OutputDebugStringA
// waits for DBWIN_BUFFER_READY, writes its process id and text into the
// shared DBWIN_BUFFER and sets DBWIN_DATA_READY; the reader thread copies
// the text and sets DBWIN_BUFFER_READY again.
#include "support/debug_capture.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace qo {
namespace {

constexpr DWORD kBufferSize = 4096;
constexpr auto kSyncTimeout = std::chrono::seconds(10);

// Creates one of the channel's named objects. Listeners of this project
// never overlap (RESOURCE_LOCK DBWIN), but a writer in another test process
// may still hold the objects of the previous listener for a moment, inside
// OutputDebugStringA: an existing object is waited out briefly, then taken
// over, since no other listener can be reading it.
template <typename Make>
HANDLE CreateOwn(Make make, const char* name) {
  for (int attempt = 0;; ++attempt) {
    HANDLE handle = make();
    const DWORD error = ::GetLastError();
    if (handle == nullptr) {
      std::fprintf(stderr, "DebugCapture: %s: cannot create (error %lu)\n",
                   name, static_cast<unsigned long>(error));
      return nullptr;
    }
    if (error != ERROR_ALREADY_EXISTS || attempt == 100) return handle;
    ::CloseHandle(handle);
    ::Sleep(20);
  }
}

}  // namespace

struct DebugCapture::State {
  HANDLE bufferReady = nullptr;
  HANDLE dataReady = nullptr;
  HANDLE mapping = nullptr;
  HANDLE stop = nullptr;
  const char* view = nullptr;
  DWORD pid = ::GetCurrentProcessId();
  std::thread reader;

  std::mutex mutex;
  std::condition_variable synced;
  std::vector<std::string> lines;  // guarded by mutex
  std::string marker;              // guarded by mutex
  bool markerSeen = false;         // guarded by mutex
  unsigned markers = 0;

  ~State() {
    if (view != nullptr) ::UnmapViewOfFile(view);
    for (HANDLE h : {bufferReady, dataReady, mapping, stop}) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }

  void Read() {
    const HANDLE wake[2] = {dataReady, stop};
    ::SetEvent(bufferReady);
    while (::WaitForMultipleObjects(2, wake, FALSE, INFINITE) == WAIT_OBJECT_0) {
      DWORD from;
      std::memcpy(&from, view, sizeof from);
      if (from == pid) {
        const char* text = view + sizeof from;
        std::string line(text, ::strnlen(text, kBufferSize - sizeof from));
        std::lock_guard<std::mutex> hold(mutex);
        if (!marker.empty() && line == marker) {
          markerSeen = true;
          synced.notify_all();
        } else {
          lines.push_back(std::move(line));
        }
      }
      ::SetEvent(bufferReady);
    }
  }
};

DebugCapture::DebugCapture() {
  auto state = std::make_unique<State>();
  state->bufferReady = CreateOwn(
      [] { return ::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY"); },
      "DBWIN_BUFFER_READY");
  state->dataReady = CreateOwn(
      [] { return ::CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY"); },
      "DBWIN_DATA_READY");
  state->mapping = CreateOwn(
      [] {
        return ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                    PAGE_READWRITE, 0, kBufferSize,
                                    "DBWIN_BUFFER");
      },
      "DBWIN_BUFFER");
  state->stop = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (state->bufferReady == nullptr || state->dataReady == nullptr ||
      state->mapping == nullptr || state->stop == nullptr) {
    return;
  }
  state->view = static_cast<const char*>(
      ::MapViewOfFile(state->mapping, FILE_MAP_READ, 0, 0, kBufferSize));
  if (state->view == nullptr) {
    std::fprintf(stderr, "DebugCapture: MapViewOfFile: error %lu\n",
                 static_cast<unsigned long>(::GetLastError()));
    return;
  }
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->Read(); });
  state_ = std::move(state);
}

DebugCapture::~DebugCapture() {
  if (!state_) return;
  ::SetEvent(state_->stop);
  state_->reader.join();
}

std::vector<std::string> DebugCapture::Lines() {
  if (!state_) return {};
  // Writers take turns through DBWIN_BUFFER_READY, so once our own marker
  // has arrived, so has every text sent before this call.
  std::unique_lock<std::mutex> hold(state_->mutex);
  state_->marker = "DebugCapture sync " + std::to_string(++state_->markers);
  state_->markerSeen = false;
  const std::string marker = state_->marker;
  hold.unlock();
  ::OutputDebugStringA(marker.c_str());
  hold.lock();
  if (!state_->synced.wait_for(hold, kSyncTimeout,
                               [this] { return state_->markerSeen; })) {
    std::fprintf(stderr, "DebugCapture: the listener did not answer\n");
  }
  state_->marker.clear();
  return state_->lines;
}

}  // namespace qo
