/* The Windows side of scripts/compare-matrix.sh: runs one scenario of the
 * crash matrix in a directory the script has filled (crash_matrix.exe, a
 * Pelorin.dll, the fixtures, the report file as it stood before), the way
 * tests/robust/RobustTest.cpp runs it, and leaves the report file there.
 *
 *   compare-matrix DIR MODE TIMEOUT_MS [NAME=VALUE...] -- [ARGUMENTS...]
 *
 * MODE   run       crash_matrix.exe ARGUMENTS
 *        together  two instances at once, let go by one event
 *        held      the report file held open without sharing for 10 s meanwhile
 *        slow      crash_matrix.exe slow, and, while its report is under way,
 *                  a copy under another name crashes (nullwrite) into the same file
 * NAME=VALUE: the crash program's environment on top of this one's (for slow:
 * the first program's only).
 * Exit status: 0, or 1 when a program did not start or was ended at its bound.
 * Built by the script with i686-w64-mingw32-gcc; not part of the build. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char Dir[MAX_PATH];  // with a trailing backslash
static char Extra[8192];    // NAME=VALUE\0...\0, the extra environment
static size_t ExtraSize;
static DWORD Bound;

/* The parent's environment with the extra variables put in place of their
 * namesakes (none when extra is 0). */
static char* Environment(int extra) {
  static char block[65536];
  size_t used = 0;
  char* parent = GetEnvironmentStringsA();
  for (const char* p = parent; *p; p += strlen(p) + 1) {
    int replaced = 0;
    for (const char* e = Extra; extra && e < Extra + ExtraSize; e += strlen(e) + 1) {
      size_t key = strchr(e, '=') - e + 1;
      if (_strnicmp(p, e, key) == 0) replaced = 1;
    }
    size_t n = strlen(p) + 1;
    if (!replaced && used + n < sizeof block - sizeof Extra) {
      memcpy(block + used, p, n);
      used += n;
    }
  }
  FreeEnvironmentStringsA(parent);
  if (extra) {
    memcpy(block + used, Extra, ExtraSize);
    used += ExtraSize;
  }
  block[used] = 0;
  return block;
}

/* Starts DIR\exe with the command-line tail; the process handle, or null. */
static HANDLE Start(const char* exe, const char* arguments, int extra) {
  char command[4096];
  snprintf(command, sizeof command, "\"%s%s\" %s", Dir, exe, arguments);
  STARTUPINFOA startup = {0};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {0};
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, Environment(extra), Dir, &startup,
                      &process)) {
    fprintf(stderr, "cannot start %s\n", command);
    return NULL;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

/* Waits for a process within the bound; ends it past the bound. 0 when it
 * ended by itself. */
static int Finish(HANDLE process) {
  if (!process) return 1;
  int late = WaitForSingleObject(process, Bound) != WAIT_OBJECT_0;
  if (late) {
    fprintf(stderr, "ended at its bound of %lu ms\n", Bound);
    TerminateProcess(process, 99);
    WaitForSingleObject(process, 5000);
  }
  CloseHandle(process);
  return late;
}

static int Run(const char* exe, const char* arguments, int extra) {
  return Finish(Start(exe, arguments, extra));
}

/* The file's text, at most size - 1 bytes of it; empty when it cannot be read. */
static const char* ReadText(const char* name, char* text, DWORD size) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s%s", Dir, name);
  DWORD n = 0;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    if (!ReadFile(file, text, size - 1, &n, NULL)) n = 0;
    CloseHandle(file);
  }
  text[n] = 0;
  return text;
}

static int Together(void) {
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, "PelorinMatrixTogether");
  HANDLE first = Start("crash_matrix.exe", "together PelorinMatrixTogether", 1);
  HANDLE second = Start("crash_matrix.exe", "together PelorinMatrixTogether", 1);
  /* Both are waiting once each has noted it. */
  static char log[65536];
  for (int i = 0; i < 3000; ++i) {
    const char* at = strstr(ReadText("matrix.log", log, sizeof log), "waiting");
    if (at && strstr(at + 1, "waiting")) break;
    Sleep(10);
  }
  SetEvent(go);
  int late = Finish(first) | Finish(second);
  CloseHandle(go);
  return late;
}

static HANDLE Opened;
static DWORD WINAPI Hold(LPVOID parameter) {
  (void)parameter;
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%sMatrix.ZRL", Dir);
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  SetEvent(Opened);
  Sleep(10000);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  return 0;
}

static int Held(const char* arguments) {
  Opened = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE thread = CreateThread(NULL, 0, Hold, NULL, 0, NULL);
  WaitForSingleObject(Opened, 10000);
  int late = Run("crash_matrix.exe", arguments, 1);
  WaitForSingleObject(thread, 30000);
  CloseHandle(thread);
  CloseHandle(Opened);
  return late;
}

static int Slow(void) {
  HANDLE first = Start("crash_matrix.exe", "slow", 1);
  /* Its report is under way (it holds the lock) once its walker is called. */
  static char log[65536];
  for (int i = 0; i < 3000 && !strstr(ReadText("imagehlp.log", log, sizeof log), "StackWalk"); ++i)
    Sleep(10);
  char from[MAX_PATH], to[MAX_PATH];
  snprintf(from, sizeof from, "%scrash_matrix.exe", Dir);
  snprintf(to, sizeof to, "%scrash_second.exe", Dir);
  CopyFileA(from, to, FALSE);
  int late = Run("crash_second.exe", "nullwrite", 0);
  return Finish(first) | late;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr,
            "usage: compare-matrix DIR MODE TIMEOUT_MS [NAME=VALUE...] -- [ARGUMENTS...]\n");
    return 2;
  }
  snprintf(Dir, sizeof Dir, "%s%s", argv[1], argv[1][strlen(argv[1]) - 1] == '\\' ? "" : "\\");
  const char* mode = argv[2];
  Bound = strtoul(argv[3], NULL, 10);
  int i = 4;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    size_t n = strlen(argv[i]) + 1;
    if (!strchr(argv[i], '=') || ExtraSize + n + 1 > sizeof Extra) return 2;
    memcpy(Extra + ExtraSize, argv[i], n);
    ExtraSize += n;
  }
  char arguments[1024] = "";
  for (++i; i < argc; ++i) {
    if (*arguments) strncat(arguments, " ", sizeof arguments - strlen(arguments) - 1);
    strncat(arguments, argv[i], sizeof arguments - strlen(arguments) - 1);
  }
  if (strcmp(mode, "run") == 0) return Run("crash_matrix.exe", arguments, 1);
  if (strcmp(mode, "together") == 0) return Together();
  if (strcmp(mode, "held") == 0) return Held(arguments);
  if (strcmp(mode, "slow") == 0) return Slow();
  fprintf(stderr, "no mode %s\n", mode);
  return 2;
}
