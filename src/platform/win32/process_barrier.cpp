// The barrier on every thread of the process (platform.h) under Windows:
// FlushProcessWriteBuffers, and a change of protection of a private page
// that the process has written. The second is what the first does on
// Windows; it is made as well because some hosts of the DLL (wine) give the
// call without effect. Lowering the protection of a written page makes the
// system flush it from the translation buffers of every processor that runs
// a thread of the process, by an interrupt, which drains the processor's
// store buffer as a barrier does.
#include <windows.h>

#include "platform/platform.h"

namespace qo {
namespace platform {
namespace {

SRWLOCK g_pageLock = SRWLOCK_INIT;
void* g_page = nullptr;

void FlipPage() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  if (g_page == nullptr) {
    g_page = VirtualAlloc(nullptr, info.dwPageSize, MEM_RESERVE | MEM_COMMIT,
                          PAGE_READWRITE);
    if (g_page == nullptr) return;
  }
  DWORD old = 0;
  if (!VirtualProtect(g_page, info.dwPageSize, PAGE_READWRITE, &old)) return;
  static_cast<volatile char*>(g_page)[0] = 1;
  VirtualProtect(g_page, info.dwPageSize, PAGE_NOACCESS, &old);
}

}  // namespace

void ProcessBarrier() {
  FlushProcessWriteBuffers();
  AcquireSRWLockExclusive(&g_pageLock);
  FlipPage();
  ReleaseSRWLockExclusive(&g_pageLock);
}

}  // namespace platform
}  // namespace qo
