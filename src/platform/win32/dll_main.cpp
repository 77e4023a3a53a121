// Entry point of the DLL. The class registry and the debug-symbol service are
// set up by static initialisation before it runs; the library starts no
// threads and keeps nothing per thread, so it asks not to be told of them.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason,
                               LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) ::DisableThreadLibraryCalls(instance);
  return TRUE;
}
