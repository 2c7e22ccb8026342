/* A crash program for the call-stack tests: loads Pelorin.dll, crashes a few
 * calls deep in a chosen way, and logs to crash.log what the tests compare the
 * report with.
 *
 *   stack_crash SCENARIO [ARG]
 *     three      LevelOne -> LevelTwo -> LevelThree, which writes through null
 *     fixture    CallFixture -> FixtureCrash of versioned_fixture.dll
 *     deep N     N nested calls of Recurse, then LevelThree (on a thread with
 *                a 16 MB stack when N is over 20000)
 *     scripted   writes walk.txt for the IMAGEHLP double, then as "three"
 *     twice      two reports of captured contexts, no previous filter
 *     small N    on a thread with a 64 KB stack, N nested calls of Recurse
 *     wild       a call through a pointer to 0x00030000 (no module there)
 *     vcall      a virtual call through an object whose table is gone
 *     options    sets the debug-help options first; the previous filter logs them
 *     loop       LevelThree's saved frame pointer points below its own frame
 *     vectored   HandlerOuter -> HandlerInner writes through null; a vectored
 *                handler faults while it handles that
 *     seh        the same with an exception registration of HandlerInner's
 *                own whose handler faults
 *     jump10     JumpOuter -> JumpInner, which jumps to 0x10 (its frame is sound,
 *                the word at ESP is no return address)
 *     unload     UnloadCaller -> callback_fixture.dll's RunCallback -> Unload,
 *                which frees that DLL and returns into it
 *
 * A vectored handler copies the context of the first exception as the system
 * gives it; the previous filter, called after the report, logs whether the
 * context it gets is still that copy, and how long the report took. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

#define EXPORT __declspec(dllexport)

static CONTEXT FaultContext;
static void* FaultContextRecord;
static LONG SeenFault;
static LARGE_INTEGER FaultTime;
static const char* Scenario = "";

static LONG CALLBACK FirstSight(EXCEPTION_POINTERS* pointers) {
  if (InterlockedExchange(&SeenFault, 1) == 0) {
    memcpy(&FaultContext, pointers->ContextRecord, sizeof FaultContext);
    FaultContextRecord = pointers->ContextRecord;
    Note("fault eip=%08lX esp=%08lX ebp=%08lX record=%p", FaultContext.Eip, FaultContext.Esp,
         FaultContext.Ebp, (void*)pointers->ContextRecord);
    QueryPerformanceCounter(&FaultTime);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

typedef DWORD(WINAPI* SymOptionsFn)(DWORD);
typedef DWORD(WINAPI* SymGetOptionsFn)(void);
static const DWORD AppOptions =
    0x13; /* SYMOPT_CASE_INSENSITIVE | SYMOPT_UNDNAME | SYMOPT_LOAD_LINES */

/* The protection of the C runtime's memcpy: a report must leave the process's
 * code as it found it. */
static unsigned long CodeProtection(void) {
  MEMORY_BASIC_INFORMATION info;
  FARPROC copy = GetProcAddress(GetModuleHandleA("msvcrt.dll"), "memcpy");
  if (!copy || VirtualQuery((void*)copy, &info, sizeof info) == 0) return 0;
  return info.Protect;
}

static LONG WINAPI Previous(EXCEPTION_POINTERS* pointers) {
  /* Before anything here calls into the C runtime. */
  unsigned long protection = CodeProtection();
  Note("code after=%08lX", protection);
  if (strcmp(Scenario, "options") == 0) {
    SymGetOptionsFn get = (SymGetOptionsFn)(void (*)(void))GetProcAddress(
        GetModuleHandleA("imagehlp.dll"), "SymGetOptions");
    Note("options after=%08lX", get ? get() : 0xFFFFFFFFul);
  }
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  const CONTEXT* c = pointers->ContextRecord;
  int same = memcmp(c, &FaultContext, sizeof FaultContext) == 0;
  Note("previous eip=%08lX esp=%08lX ebp=%08lX same=%d record=%p", c->Eip, c->Esp, c->Ebp, same,
       (void*)c);
  Note("report_us=%lu",
       (unsigned long)((now.QuadPart - FaultTime.QuadPart) * 1000000 / frequency.QuadPart));
  return EXCEPTION_EXECUTE_HANDLER;
}

static void WriteScript(unsigned long ebp);

EXPORT void __attribute__((noinline)) LevelThree(void) {
  if (strcmp(Scenario, "scripted") == 0) WriteScript((unsigned long)__builtin_frame_address(0));
  int* volatile target = NULL;
  *target = 3;
}

EXPORT void __attribute__((noinline)) LevelTwo(void) {
  LevelThree();
  Note("not reached");
}

EXPORT void __attribute__((noinline)) LevelOne(void) {
  LevelTwo();
  Note("not reached");
}

EXPORT int __attribute__((noinline)) Recurse(int depth) {
  if (depth <= 1) {
    LevelThree();
    return 0;
  }
  return Recurse(depth - 1) + 1; /* not a tail call */
}

EXPORT void __attribute__((noinline)) CallFixture(void) {
  HMODULE fixture = LoadLibraryA("versioned_fixture.dll");
  FARPROC crash = fixture ? GetProcAddress(fixture, "FixtureCrash") : NULL;
  Note("fixture module=%p crash=%p", (void*)fixture, (void*)crash);
  if (crash) ((int(__cdecl*)(int))(void (*)(void))crash)(7);
  Note("not reached");
}

/* The scripted walk, from the frame of LevelThree (which calls this):
 *   1. the first frame as the walk set it up;
 *   2. LevelTwo, with a frame address below the one before (no dump lines);
 *   3. LevelOne, above both (its dump starts at the lower address);
 *   4. CallFixture, with a frame address far above the stack (the walk ends
 *      before it). The stack address rises all along. */
static void WriteScript(unsigned long ebp) {
  FILE* script = fopen("walk.txt", "w");
  fprintf(script, "start\n");
  fprintf(script, "%lx %lx %lx\n", (unsigned long)LevelTwo + 1, ebp - 0x40, ebp + 8);
  fprintf(script, "%lx %lx %lx\n", (unsigned long)LevelOne + 1, ebp + 0x20, ebp + 0x28);
  fprintf(script, "%lx %lx %lx\n", (unsigned long)CallFixture + 1, 0x7FFE0000ul, ebp + 0x30);
  fclose(script);
  Note("script ebp=%08lX", ebp);
}

static int SmallDepth = 10;
static int SmallOwn;
static unsigned char* SmallStack; /* taken before the thread, so below its stack */

/* The outermost handler of the small stack does what the system's thread
 * start does: it hands the exception to the unhandled-exception filter. */
static EXCEPTION_DISPOSITION __cdecl SmallStackHandler(EXCEPTION_RECORD* record, void* frame,
                                                       CONTEXT* context, void* dispatcher) {
  (void)frame;
  (void)dispatcher;
  if (record->ExceptionFlags & 6) return ExceptionContinueSearch; /* unwinding */
  EXCEPTION_POINTERS pointers = {record, context};
  UnhandledExceptionFilter(&pointers);
  ExitProcess(record->ExceptionCode);
}

static void SmallWork(void) {
  struct {
    void* Next;
    void* Handler;
  } registration;
  NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
  registration.Next = (void*)-1;
  registration.Handler = (void*)SmallStackHandler;
  if (SmallOwn) tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD*)&registration;
  Note("small base=%08lX limit=%08lX", (unsigned long)tib->StackBase,
       (unsigned long)tib->StackLimit);
  Recurse(SmallDepth);
}

/* A 64 KB stack: Wine gives every thread at least 1 MB, so the thread moves
 * onto a stack of that size of its own. With own = 1 the thread block says so
 * and the frame chain ends there; with own = 0 the thread block still names
 * the thread's first stack, and the chain leads back into it. The crash ends
 * the process: the thread never comes back. */
static DWORD WINAPI SmallThread(void* unused) {
  (void)unused;
  const unsigned long size = 64 * 1024;
  unsigned char* stack = SmallStack;
  NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
  unsigned long links[2] = {0, 0};
  if (SmallOwn) {
    tib->StackBase = stack + size;
    tib->StackLimit = stack;
    *(void**)((unsigned char*)tib + 0xE0C) = stack; /* DeallocationStack */
  } else {
    links[0] = (unsigned long)__builtin_frame_address(0);
    links[1] = (unsigned long)__builtin_return_address(0);
  }
  __asm__ volatile(
      "movl %0, %%esp\n\t"
      "pushl %2\n\t"
      "pushl %3\n\t"
      "movl %%esp, %%ebp\n\t"
      "call *%1\n\t"
      "int3"
      :
      : "r"(stack + size - 16), "r"(SmallWork), "r"(links[1]), "r"(links[0])
      : "memory");
  return 0;
}

static int DeepDepth;
static DWORD WINAPI DeepThread(void* unused) {
  (void)unused;
  Recurse(DeepDepth);
  return 0;
}

/* A jump into memory that belongs to no module: the caller's return address
 * is the word at ESP. */
EXPORT void __attribute__((noinline)) WildCall(void) {
  void (*volatile nowhere)(void) = (void (*)(void))0x00030000;
  nowhere();
  Note("not reached");
}

/* An object whose virtual table pointer was overwritten once it was freed,
 * the way a dangling C++ pointer is called: call [eax+8]. */
struct Object {
  void (**Table)(void);
};
static void (*DeadTable[4])(void) = {0, 0, (void (*)(void))0x00030000, 0};
EXPORT void __attribute__((noinline)) VirtualCall(struct Object* object) {
  object->Table[2]();
  Note("not reached");
}

/* The innermost frame's saved frame pointer rewritten to point at a fake
 * frame below it, whose own link points back up: a chain that loops. */
EXPORT void __attribute__((noinline)) LoopFrame(void) {
  volatile unsigned long fake[4];
  unsigned long* frame = (unsigned long*)__builtin_frame_address(0);
  fake[0] = (unsigned long)frame;
  fake[1] = frame[1];
  frame[0] = (unsigned long)&fake[0];
  int* volatile target = NULL;
  *target = 3;
}

/* Faults inside exception handlers: the first fault in HandlerInner, the
 * second inside the handler that sees it. Each handler faults only once. */
static LONG HandlerFaulted;
static LONG CALLBACK FaultingVectoredHandler(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION &&
      InterlockedExchange(&HandlerFaulted, 1) == 0) {
    int* volatile target = NULL;
    *target = 7;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

static EXCEPTION_DISPOSITION __cdecl FaultingFrameHandler(EXCEPTION_RECORD* record, void* frame,
                                                          CONTEXT* context, void* dispatcher) {
  (void)frame;
  (void)context;
  (void)dispatcher;
  if (!(record->ExceptionFlags & 6) && InterlockedExchange(&HandlerFaulted, 1) == 0) {
    int* volatile target = NULL;
    *target = 8;
  }
  return ExceptionContinueSearch;
}

EXPORT void __attribute__((noinline)) HandlerInner(void) {
  struct {
    void* Next;
    void* Handler;
  } registration;
  NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
  if (strcmp(Scenario, "seh") == 0) {
    registration.Next = tib->ExceptionList;
    registration.Handler = (void*)FaultingFrameHandler;
    tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD*)&registration;
  }
  int* volatile target = NULL;
  *target = 3;
  tib->ExceptionList = (struct _EXCEPTION_REGISTRATION_RECORD*)registration.Next;
}

EXPORT void __attribute__((noinline)) HandlerOuter(void) {
  HandlerInner();
  Note("not reached");
}

/* A jump to 0x10 from a function whose frame is sound; the word at ESP is a
 * local of its own, no return address. */
EXPORT void __attribute__((noinline)) JumpInner(void) {
  volatile unsigned long local[4] = {0, 0, 0, 0};
  __asm__ volatile("movl $0, (%%esp)\n\tjmp *%0" : : "r"(0x10ul), "m"(local[0]) : "memory");
}

EXPORT void __attribute__((noinline)) JumpOuter(void) {
  JumpInner();
  Note("not reached");
}

/* The callback frees the DLL that called it and returns into its code. */
static HMODULE CallbackModule;
static void Unload(void) { FreeLibrary(CallbackModule); }

EXPORT void __attribute__((noinline)) UnloadCaller(void) {
  CallbackModule = LoadLibraryA("callback_fixture.dll");
  FARPROC run = CallbackModule ? GetProcAddress(CallbackModule, "RunCallback") : NULL;
  Note("callback module=%p run=%p", (void*)CallbackModule, (void*)run);
  if (run) ((void(__cdecl*)(void (*)(void)))(void (*)(void))run)(Unload);
  Note("not reached");
}

int main(int argc, char** argv) {
  Log = fopen("crash.log", "a");
  if (!Log || argc < 2) return 2;
  Scenario = argv[1];
  NT_TIB* tib = (NT_TIB*)NtCurrentTeb();
  Note("stack base=%08lX limit=%08lX", (unsigned long)tib->StackBase,
       (unsigned long)tib->StackLimit);
  Note("image=%08lX", (unsigned long)GetModuleHandleA(NULL));
  Note("code before=%08lX", CodeProtection());
  Note("deepthread=%08lX", (unsigned long)DeepThread);
  Note("functions one=%08lX two=%08lX three=%08lX recurse=%08lX callfixture=%08lX main=%08lX",
       (unsigned long)LevelOne, (unsigned long)LevelTwo, (unsigned long)LevelThree,
       (unsigned long)Recurse, (unsigned long)CallFixture, (unsigned long)main);
  Note(
      "handlers inner=%08lX outer=%08lX vectored=%08lX frame=%08lX jumpinner=%08lX jumpouter=%08lX "
      "unloadcaller=%08lX",
      (unsigned long)HandlerInner, (unsigned long)HandlerOuter,
      (unsigned long)FaultingVectoredHandler, (unsigned long)FaultingFrameHandler,
      (unsigned long)JumpInner, (unsigned long)JumpOuter, (unsigned long)UnloadCaller);

  if (strcmp(Scenario, "twice") == 0) {
    SetUnhandledExceptionFilter(NULL); /* the C runtime installs one of its own */
    NewExceptionHandler(0, "App");
    CallFilterCaptured(0xC0000005);
    CallFilterCaptured(0xC0000094);
    Note("done");
    return 0;
  }

  AddVectoredExceptionHandler(1, FirstSight);
  SetUnhandledExceptionFilter(Previous);
  NewExceptionHandler(0, "App");
  if (strcmp(Scenario, "options") == 0) {
    HMODULE imagehlp = LoadLibraryA("imagehlp.dll");
    SymOptionsFn set =
        imagehlp ? (SymOptionsFn)(void (*)(void))GetProcAddress(imagehlp, "SymSetOptions") : NULL;
    if (set) set(AppOptions);
    Note("options before=%08lX", AppOptions);
  }
  if (strcmp(Scenario, "three") == 0 || strcmp(Scenario, "scripted") == 0 ||
      strcmp(Scenario, "options") == 0)
    LevelOne();
  if (strcmp(Scenario, "fixture") == 0) CallFixture();
  if (strcmp(Scenario, "deep") == 0) {
    DeepDepth = argc > 2 ? atoi(argv[2]) : 10;
    if (DeepDepth <= 20000) Recurse(DeepDepth);
    HANDLE thread = CreateThread(NULL, 16 * 1024 * 1024, DeepThread, NULL,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (thread) WaitForSingleObject(thread, INFINITE);
  }
  if (strcmp(Scenario, "small") == 0 || strcmp(Scenario, "foreign") == 0) {
    SmallOwn = strcmp(Scenario, "small") == 0;
    SmallDepth = argc > 2 ? atoi(argv[2]) : 10;
    SmallStack =
        (unsigned char*)VirtualAlloc(NULL, 64 * 1024, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    HANDLE thread = CreateThread(NULL, 64 * 1024, SmallThread, NULL, 0, NULL);
    if (thread) WaitForSingleObject(thread, INFINITE);
  }
  if (strcmp(Scenario, "wild") == 0) WildCall();
  if (strcmp(Scenario, "vcall") == 0) {
    struct Object object = {DeadTable};
    VirtualCall(&object);
  }
  if (strcmp(Scenario, "loop") == 0) LoopFrame();
  if (strcmp(Scenario, "vectored") == 0) AddVectoredExceptionHandler(0, FaultingVectoredHandler);
  if (strcmp(Scenario, "vectored") == 0 || strcmp(Scenario, "seh") == 0) HandlerOuter();
  if (strcmp(Scenario, "jump10") == 0) JumpOuter();
  if (strcmp(Scenario, "unload") == 0) UnloadCaller();
  Note("no crash");
  return 3;
}
