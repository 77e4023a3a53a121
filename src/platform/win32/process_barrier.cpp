// The barrier on every thread of the process (platform.h) under Windows:
// FlushProcessWriteBuffers. Under wine, whose call (8.0) has no effect
// (found by ntdll's wine_get_version export), also a change of protection
// of a private page that the process has written, which is what the call
// does on Windows: lowering the protection of a written page makes the
// system flush it from the translation buffers of every processor that
// runs a thread of the process, by an interrupt, which drains the
// processor's store buffer as a barrier does.
//
// The page is changed by a thread of the library's own, started by
// PrepareProcessBarrier (or the first barrier) and kept to the end of the
// process (the module stays loaded from then on), never by the caller: the
// change takes a lock in user mode (wine's lock of the address space), and
// a caller's thread terminated inside it would leave every later change of
// memory in the process waiting; hosts do terminate their own threads. A
// caller that does not see its barrier made within kHelperWaitMs reports
// it not made (the helper is late, or waits for that lock, left held by a
// host thread terminated inside wine's own memory calls); only where no
// thread could be started does the caller change the page itself.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/common/word_wait.h"
#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

constexpr std::uint32_t kHelperWaitMs = 200;

// Barriers asked for and made, each counted on; the helper's state: 0 not
// started, 1 started (or being started), 2 could not be started.
std::atomic<std::uint32_t> g_asked{0};
std::atomic<std::uint32_t> g_made{0};
std::atomic<int> g_helper{0};
// Whether the system's call is to be helped by the page's change: 0 not
// known yet; kNothing (Windows); kPage (wine).
constexpr int kNothing = 1;
constexpr int kPage = 2;
std::atomic<int> g_way{0};

int Way() {
  int way = g_way.load(std::memory_order_acquire);
  if (way != 0) return way;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  way = ntdll != nullptr &&
                GetProcAddress(ntdll, "wine_get_version") != nullptr
            ? kPage
            : kNothing;
  g_way.store(way, std::memory_order_release);
  return way;
}

// The page, made once; only one thread changes it at a time.
std::atomic<void*> g_page{nullptr};
SRWLOCK g_pageLock = SRWLOCK_INIT;

void FlipPage() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  AcquireSRWLockExclusive(&g_pageLock);
  void* page = g_page.load(std::memory_order_relaxed);
  if (page == nullptr) {
    page = VirtualAlloc(nullptr, info.dwPageSize, MEM_RESERVE | MEM_COMMIT,
                        PAGE_READWRITE);
    g_page.store(page, std::memory_order_relaxed);
  }
  DWORD old = 0;
  if (page != nullptr &&
      VirtualProtect(page, info.dwPageSize, PAGE_READWRITE, &old)) {
    static_cast<volatile char*>(page)[0] = 1;
    VirtualProtect(page, info.dwPageSize, PAGE_NOACCESS, &old);
  }
  ReleaseSRWLockExclusive(&g_pageLock);
}

DWORD WINAPI Helper(void*) {
  std::uint32_t made = g_made.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t asked = g_asked.load(std::memory_order_acquire);
    if (asked == made) {
      detail::WaitOnWord(g_asked, made, detail::Deadline(kInfinite));
      continue;
    }
    FlipPage();
    made = asked;
    g_made.store(made, std::memory_order_release);
    detail::WakeAll(g_made);
  }
}

void StartHelper() {
  int state = 0;
  if (!g_helper.compare_exchange_strong(state, 1, std::memory_order_acq_rel)) {
    return;
  }
  // Kept loaded for the helper, which runs its code to the process's end.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&Helper), &self);
  HANDLE thread = CreateThread(nullptr, 64 * 1024, &Helper, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    g_helper.store(2, std::memory_order_release);
    return;
  }
  CloseHandle(thread);
}

}  // namespace

bool ProcessBarrier() {
  FlushProcessWriteBuffers();
  if (Way() == kNothing) return true;
  StartHelper();
  if (g_helper.load(std::memory_order_acquire) == 2) {
    FlipPage();  // no thread of the library's own could be had
    return true;
  }
  const std::uint32_t mine = g_asked.fetch_add(1, std::memory_order_acq_rel) + 1;
  detail::WakeAll(g_asked);
  const detail::Deadline deadline(kHelperWaitMs);
  for (;;) {
    const std::uint32_t made = g_made.load(std::memory_order_acquire);
    // Made once the helper passed this request (counts wrap).
    if (static_cast<std::int32_t>(made - mine) >= 0) return true;
    if (!detail::WaitOnWord(g_made, made, deadline)) return false;
  }
}

void PrepareProcessBarrier() {
  if (Way() == kPage && g_helper.load(std::memory_order_acquire) == 0) {
    StartHelper();
  }
}

}  // namespace platform
}  // namespace qo
