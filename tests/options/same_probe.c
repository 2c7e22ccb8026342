/* A crash program whose report comes out the same on every run: no C
 * runtime (its start-up leaves heap addresses on the stack, and the heap's
 * place moves with the libraries loaded), no log, registers set by hand, and
 * the dead stack wiped after the installation. Used to compare the report of
 * one library build with another's.
 *
 *   same_probe [raise]     writes through null, or raises C0000094 */
#include <windows.h>

#include "Pelorin.h"

static void __attribute__((noinline)) Scrub(void) {
  volatile char wipe[192 * 1024];
  for (unsigned i = 0; i < sizeof wipe; ++i) wipe[i] = 0;
}

static void __attribute__((noinline)) Crash(int raise) {
  if (raise) RaiseException(0xC0000094, 0, 0, NULL);
  __asm__ volatile(
      "movl $0x11111111, %%eax\n\t"
      "movl $0x22222222, %%ebx\n\t"
      "movl $0x33333333, %%ecx\n\t"
      "movl $0x44444444, %%edx\n\t"
      "movl $0x55555555, %%esi\n\t"
      "movl $0x66666666, %%edi\n\t"
      "movl %%eax, 0\n\t" ::
          : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

static int HasRaise(const char* line) {
  for (; *line; ++line)
    if (line[0] == 'r' && line[1] == 'a' && line[2] == 'i' && line[3] == 's' && line[4] == 'e')
      return 1;
  return 0;
}

void __cdecl Start(void) {
  int raise = HasRaise(GetCommandLineA());
  NewExceptionHandler(0, "App");
  Scrub();
  Crash(raise);
  ExitProcess(3);
}
