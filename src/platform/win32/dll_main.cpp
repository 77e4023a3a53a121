// Entry point of the DLL. The class registry and the debug-symbol service are
// set up by static initialisation before it runs. A thread that took a
// queue's lock has an entry in the table of thread records
// (platform/win32/address_wait.cpp), given back when the thread ends; a
// thread that is terminated keeps it.
#include <windows.h>

#include "platform/win32/word_wait_win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason,
                               LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH) qo::platform::detail::ForgetThreadRecord();
  // Unloaded by FreeLibrary (not at process exit): the records of the other
  // threads still alive stay, the TLS slot goes.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    qo::platform::detail::ForgetThreadRecord();
    qo::platform::detail::ReleaseRecordSlot();
  }
  return TRUE;
}
