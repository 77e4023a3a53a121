// Entry point of the DLL. The class registry and the debug-symbol service are
// set up by static initialisation before it runs. A thread that took a
// queue's lock has an entry in the table of thread records
// (platform/common/thread_table.h), given back when the thread ends; the
// entry of a thread that is terminated is given back once a thread that
// needs one finds it ended.
#include <windows.h>

#include "platform/win32/word_wait_win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason,
                               LPVOID reserved) {
  if (reason == DLL_THREAD_DETACH) qo::platform::detail::ForgetThreadRecord();
  // Unloaded by FreeLibrary (not at process exit): the TLS slot goes with
  // the module's table.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    qo::platform::detail::ForgetThreadRecord();
    qo::platform::detail::ReleaseRecordSlot();
  }
  return TRUE;
}
