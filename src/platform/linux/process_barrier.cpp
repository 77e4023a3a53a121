// The barrier on every thread of the process (platform.h) under Linux:
// membarrier(2) in its private expedited form, registered at the first
// call. Where the kernel refuses it (older than 4.14, or a sandbox that
// filters the call), a change of protection of a private page that the
// process has written: the kernel then flushes that page from the
// translation buffers of every processor that runs a thread of the
// process, by an interrupt, and an interrupt drains the processor's store
// buffer as a barrier does.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

long Membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

// 1: the expedited barrier is registered; 2: refused, the page is used.
std::atomic<int> g_mode{0};
pthread_mutex_t g_pageLock = PTHREAD_MUTEX_INITIALIZER;
void* g_page = nullptr;

int Mode() {
  int mode = g_mode.load(std::memory_order_acquire);
  if (mode != 0) return mode;
  const long cmds = Membarrier(MEMBARRIER_CMD_QUERY);
  mode = cmds >= 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
                 Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0
             ? 1
             : 2;
  g_mode.store(mode, std::memory_order_release);
  return mode;
}

bool FlipPage() {
  const long size = sysconf(_SC_PAGESIZE);
  if (g_page == nullptr) {
    void* page = mmap(nullptr, static_cast<std::size_t>(size),
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    g_page = page;
  }
  const auto bytes = static_cast<std::size_t>(size);
  if (mprotect(g_page, bytes, PROT_READ | PROT_WRITE) != 0) return false;
  // Written, so that the page is mapped and the change below must flush it.
  static_cast<volatile char*>(g_page)[0] = 1;
  return mprotect(g_page, bytes, PROT_NONE) == 0;
}

}  // namespace

// Each way is a system call, which orders the caller's own accesses.
bool ProcessBarrier() {
  if (Mode() == 1 && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) {
    return true;
  }
  pthread_mutex_lock(&g_pageLock);
  const bool flipped = FlipPage();
  pthread_mutex_unlock(&g_pageLock);
  if (!flipped) {
    // Neither is to be had: the barrier that every kernel since 4.3 gives,
    // much slower (it waits for every processor to pass a scheduling
    // point); still the slow path only.
    return Membarrier(MEMBARRIER_CMD_GLOBAL) == 0;
  }
  return true;
}

void PrepareProcessBarrier() { Mode(); }

}  // namespace platform
}  // namespace qo
