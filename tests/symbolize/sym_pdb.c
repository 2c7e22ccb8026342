/* A crash program built as an MSVC-style binary with a PDB: no C runtime, its
 * own entry point, and only the few system functions it declares. It logs to
 * sym.log the function and line of each frame, then crashes. The extended
 * report carries the Modules section with the CodeView record. */
#include "Pelorin.h"

#include "testkit/nocrt/Kernel32.h"

static void AppendNumber(char** at, int n) {
  char digits[12];
  int k = 0;
  do {
    digits[k++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *(*at)++ = digits[--k];
}

static void Note(const char* function, int line) {
  char text[128];
  char* at = text;
  unsigned long written;
  Append(&at, "frame ");
  Append(&at, function);
  Append(&at, " ");
  AppendNumber(&at, line);
  Append(&at, "\n");
  HANDLE log = CreateFileA("sym.log", 4 /* FILE_APPEND_DATA */, 1, 0, 4 /* OPEN_ALWAYS */, 0, 0);
  WriteFile(log, text, (unsigned long)(at - text), &written, 0);
  CloseHandle(log);
}

#ifdef OTHER_BUILD
/* Another build of the same module. */
__declspec(noinline) int OtherBuild(int n) { return n * 3 + 1; }
#endif

__declspec(noinline) static void PdbInner(int* volatile* slot) {
  Note("PdbInner", __LINE__ + 1);
  **slot = 5;
}

__declspec(noinline) static void PdbOuter(void) {
  int* volatile target = 0;
  Note("PdbOuter", __LINE__ + 1);
  PdbInner(&target);
}

void Start(void) {
  PelorinOptions options;
  /* Zeroed by hand: there is no C runtime to give memset. */
  volatile char* bytes = (volatile char*)&options;
  for (unsigned i = 0; i < sizeof options; ++i) bytes[i] = 0;
  options.Size = sizeof options;
  options.ApplicationName = "Sym";
  NewExceptionHandlerEx(&options);
  Note("Start", __LINE__ + 1);
  PdbOuter();
  ExitProcess(3);
}
