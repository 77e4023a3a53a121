/* The C host on a C runtime: its output on stdout. */
#include <stdio.h>

#include "c_host.h"

void c_host_write(const char *text) { fputs(text, stdout); }

int main(void) {
  int failed = c_host_main();
  fflush(stdout);
  return failed == 0 ? 0 : 1;
}
