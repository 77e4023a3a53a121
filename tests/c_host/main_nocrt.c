/* The C host as an MSVC-ABI program without a C runtime: its entry point,
 * its output through kernel32, and the two functions the compiler may call
 * for record copies and zeroing. */
#include <stddef.h>

#include "c_host.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes,
                                              unsigned long size,
                                              unsigned long *written,
                                              void *overlapped);

/* Volatile, so that the loops are not turned back into calls of
 * themselves. */
void *__cdecl memcpy(void *to, const void *from, size_t size) {
  volatile unsigned char *d = (volatile unsigned char *)to;
  const unsigned char *s = (const unsigned char *)from;
  size_t i;
  for (i = 0; i < size; ++i) d[i] = s[i];
  return to;
}
void *__cdecl memset(void *to, int value, size_t size) {
  volatile unsigned char *d = (volatile unsigned char *)to;
  size_t i;
  for (i = 0; i < size; ++i) d[i] = (unsigned char)value;
  return to;
}

void c_host_write(const char *text) {
  unsigned long size = 0;
  unsigned long written = 0;
  while (text[size] != '\0') ++size;
  WriteFile(GetStdHandle((unsigned long)-11), text, size, &written, 0);
}

void __cdecl HostMain(void) {
  ExitProcess(c_host_main() == 0 ? 0u : 1u);
}
