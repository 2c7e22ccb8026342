/* A stand-in for the system's IMAGEHLP.DLL, loaded in its place by a process
 * run with WINEDLLOVERRIDES="imagehlp=n" and this file beside it as
 * IMAGEHLP.DLL. Every call is logged to imagehlp.log in the working directory.
 *
 * The walker follows a script, walk.txt in the working directory, one step a
 * line:
 *   start        the frame record as the caller set it (the first frame)
 *   PC FRAME [STACK]  hexadecimal program counter, frame address and stack
 *                address (the frame address when left out)
 *   repeat       the record unchanged, on this and every later call
 *   fail         StackWalk returns FALSE
 *   fault        StackWalk writes through a null pointer
 * and, anywhere in the script:
 *   symfault     every SymGetSymFromAddr writes through a null pointer
 *   initfault    SymInitialize writes through a null pointer
 * Without a script the walk is "start" alone. Like the system's walker, it
 * unwinds the context it is handed: every call scribbles over its registers.
 *
 * Two settings from the environment make it misbehave:
 *   PELORIN_IMAGEHLP_FAULT=walk|symbol  StackWalk (its second call) or
 *                                       SymGetSymFromAddr writes to address 0
 *   PELORIN_IMAGEHLP_SLEEP=MS           every StackWalk call first sleeps MS
 *
 * Built twice: with NO_SYMBOLS the DLL lacks SymGetSymFromAddr. */
#include <windows.h>
#include <dbghelp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum StepKind { StepStart, StepFrame, StepRepeat, StepFail, StepFault };
struct Step {
  enum StepKind Kind;
  DWORD Pc, Frame, Stack;
};

static struct Step Steps[256];
static int StepCount, NextStep;
static int SymbolsFault, InitFault;
static DWORD Options = SYMOPT_UNDNAME;

/* Through a global the compiler cannot see into: a store through a pointer
 * it knows is null, it may leave out. */
int* volatile FaultTarget;
static void Fault(void) { *FaultTarget = 1; }

static void Note(const char* format, ...) {
  FILE* log = fopen("imagehlp.log", "a");
  if (!log) return;
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputc('\n', log);
  fclose(log);
}

static int WalkCalls;

static void LoadScript(void) {
  WalkCalls = 0;
  StepCount = 0;
  NextStep = 0;
  SymbolsFault = InitFault = 0;
  FILE* script = fopen("walk.txt", "r");
  if (!script) {
    Steps[StepCount++].Kind = StepStart;
    return;
  }
  char line[128];
  while (StepCount < 256 && fgets(line, sizeof line, script)) {
    struct Step* s = &Steps[StepCount];
    if (strncmp(line, "start", 5) == 0)
      s->Kind = StepStart;
    else if (strncmp(line, "repeat", 6) == 0)
      s->Kind = StepRepeat;
    else if (strncmp(line, "fail", 4) == 0)
      s->Kind = StepFail;
    else if (strncmp(line, "fault", 5) == 0)
      s->Kind = StepFault;
    else if (strncmp(line, "symfault", 8) == 0) {
      SymbolsFault = 1;
      continue;
    } else if (strncmp(line, "initfault", 9) == 0) {
      InitFault = 1;
      continue;
    } else {
      int n = sscanf(line, "%lx %lx %lx", &s->Pc, &s->Frame, &s->Stack);
      if (n < 2) continue;
      if (n == 2) s->Stack = s->Frame;
      s->Kind = StepFrame;
    }
    ++StepCount;
  }
  fclose(script);
}

static int FaultIn(const char* what) {
  char value[32];
  DWORD n = GetEnvironmentVariableA("PELORIN_IMAGEHLP_FAULT", value, sizeof value);
  return n > 0 && n < sizeof value && strcmp(value, what) == 0;
}

static DWORD SleepMs(void) {
  char value[32];
  DWORD n = GetEnvironmentVariableA("PELORIN_IMAGEHLP_SLEEP", value, sizeof value);
  return n > 0 && n < sizeof value ? (DWORD)strtoul(value, NULL, 10) : 0;
}

static const char* Which(HANDLE process) {
  return process == GetCurrentProcess() ? "current" : "other";
}

BOOL WINAPI DoubleSymInitialize(HANDLE process, PCSTR path, BOOL invade) {
  Note("SymInitialize process=%s path=%s invade=%d", Which(process), path ? path : "null", invade);
  LoadScript();
  if (InitFault) Fault();
  return TRUE;
}

DWORD WINAPI DoubleSymGetOptions(void) {
  Note("SymGetOptions options=%lX", Options);
  return Options;
}

DWORD WINAPI DoubleSymSetOptions(DWORD options) {
  Note("SymSetOptions options=%lX", options);
  Options = options;
  return Options;
}

BOOL WINAPI DoubleSymCleanup(HANDLE process) {
  Note("SymCleanup process=%s", Which(process));
  return TRUE;
}

PVOID WINAPI DoubleSymFunctionTableAccess(HANDLE process, DWORD base) {
  (void)process;
  (void)base;
  return NULL;
}

DWORD WINAPI DoubleSymGetModuleBase(HANDLE process, DWORD address) {
  (void)process;
  (void)address;
  return 0;
}

BOOL WINAPI DoubleStackWalk(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME frame,
                            PVOID context, PREAD_PROCESS_MEMORY_ROUTINE read,
                            PFUNCTION_TABLE_ACCESS_ROUTINE tableAccess,
                            PGET_MODULE_BASE_ROUTINE moduleBase,
                            PTRANSLATE_ADDRESS_ROUTINE translate) {
  Note(
      "StackWalk machine=%lX process=%s thread=%s read=%s table=%s base=%s translate=%s "
      "context=%p pc=%lX frame=%lX stack=%lX return=%lX",
      machine, Which(process), thread == GetCurrentThread() ? "current" : "other",
      read ? "set" : "null", tableAccess == DoubleSymFunctionTableAccess ? "own" : "other",
      moduleBase == DoubleSymGetModuleBase ? "own" : "other", translate ? "set" : "null", context,
      frame->AddrPC.Offset, frame->AddrFrame.Offset, frame->AddrStack.Offset,
      frame->AddrReturn.Offset);
  if (SleepMs()) Sleep(SleepMs());
  if (++WalkCalls == 2 && FaultIn("walk")) Fault();
  CONTEXT* c = (CONTEXT*)context;
  c->Eip = 0xDEAD0001;
  c->Esp = 0xDEAD0002;
  c->Ebp = 0xDEAD0003;
  if (NextStep >= StepCount) return FALSE;
  struct Step* s = &Steps[NextStep];
  switch (s->Kind) {
    case StepStart: ++NextStep; return TRUE;
    case StepFrame:
      ++NextStep;
      frame->AddrPC.Offset = s->Pc;
      frame->AddrFrame.Offset = s->Frame;
      frame->AddrStack.Offset = s->Stack;
      return TRUE;
    case StepFault:
      ++NextStep;
      Fault();
      return FALSE;
    case StepRepeat: return TRUE;
    case StepFail:
    default: ++NextStep; return FALSE;
  }
}

#ifndef NO_SYMBOLS
BOOL WINAPI DoubleSymGetSymFromAddr(HANDLE process, DWORD address, PDWORD displacement,
                                    PIMAGEHLP_SYMBOL symbol) {
  Note("SymGetSymFromAddr process=%s address=%lX displacement=%lu size=%lu capacity=%lu",
       Which(process), address, *displacement, symbol->SizeOfStruct, symbol->MaxNameLength);
  if (SymbolsFault || FaultIn("symbol")) Fault();
  strcpy(symbol->Name, "DoubleSymbol");
  *displacement = 0x2A;
  return TRUE;
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) Note("loaded");
  return TRUE;
}
