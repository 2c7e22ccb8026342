/* Crash programs for the crash matrix: each scenario gets into trouble in its
 * own way with Pelorin's handler installed (and no other filter before it).
 *
 *   crash_matrix SCENARIO [ARG]
 *
 * It notes in matrix.log what the test needs to know (addresses, calls of the
 * previous filter). The report goes to Matrix.ZRL. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Pelorin.h"
#include "testkit/crash_kit.h"

/* The recursions end in a fault, and the heap damage is done, on purpose. */
#pragma GCC diagnostic ignored "-Winfinite-recursion"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wuse-after-free"

static volatile int Sink;

static void __attribute__((noinline)) NullRead(void) { Sink = *(volatile int*)0; }
static void __attribute__((noinline)) NullWrite(void) { *(volatile int*)0 = 1; }

static void __attribute__((noinline)) ReadOnlyWrite(void) {
  volatile int* page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  *page = 1;
}

static void __attribute__((noinline)) JumpUnmapped(void) {
  /* An address in a freed region: nothing is mapped there any more. */
  void* region = VirtualAlloc(NULL, 65536, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  VirtualFree(region, 0, MEM_RELEASE);
  Note("target=%p", region);
  ((void (*)(void))region)();
}

static void __attribute__((noinline)) NullCall(void) {
  void (*volatile function)(void) = NULL;
  function();
}

static int __attribute__((noinline)) Divide(int a, int b) { return a / b; }

static void __attribute__((noinline)) Breakpoint(void) { __asm__ volatile("int3"); }
static void __attribute__((noinline)) Undefined(void) { __asm__ volatile("ud2"); }
static void __attribute__((noinline)) Privileged(void) { __asm__ volatile("hlt"); }

static int __attribute__((noinline)) Compare(const void* a, const void* b) {
  (void)b;
  if (*(const int*)a == 3) *(volatile int*)0 = 3;
  return *(const int*)a - *(const int*)b;
}

static void __attribute__((noinline)) SmashedStack(void) {
  /* Overwrite this frame's saved frame pointer and return address, then fault. */
  volatile unsigned* frame = (volatile unsigned*)__builtin_frame_address(0);
  frame[0] = 0x13572468;
  frame[1] = 0x24681357;
  *(volatile int*)0 = 1;
}

static int __attribute__((noinline)) Recurse(int depth) {
  volatile int local = depth;
  if (depth == 0) *(volatile int*)0 = 1;
  return Recurse(depth - 1) + local;
}

static int __attribute__((noinline)) Overflow(int depth) {
  volatile char buffer[256];
  buffer[0] = (char)depth;
  return Overflow(depth + 1) + buffer[0];
}

/* Heap damage of three kinds, each in the C runtime's heap and in the
 * process heap, then the crash that gets reported. */
static void DamageHeaps(const char* how) {
  HANDLE process = GetProcessHeap();
  if (strcmp(how, "overrun") == 0) {
    /* Past the end of a block, over the next block's header, then freed. */
    char* a = malloc(24);
    char* b = malloc(24);
    char* c = HeapAlloc(process, 0, 24);
    char* d = HeapAlloc(process, 0, 24);
    Note("overrun %p %p %p %p", (void*)a, (void*)b, (void*)c, (void*)d);
    memset(a, 0x41, 24 + 40);
    memset(c, 0x41, 24 + 40);
    free(a);
    HeapFree(process, 0, c);
  } else if (strcmp(how, "dangling") == 0) {
    /* Writes through pointers to blocks already freed. */
    for (int i = 0; i < 16; ++i) {
      int* p = malloc(64);
      int* q = HeapAlloc(process, 0, 64);
      free(p);
      HeapFree(process, 0, q);
      memset(p, 0x5A, 64);
      memset(q, 0x5A, 64);
    }
  } else if (strcmp(how, "object") == 0) {
    /* A freed object with a table of functions, scribbled over. */
    struct Object {
      void (**Table)(void);
      char Data[120];
    };
    struct Object* o = malloc(sizeof *o);
    struct Object* p = HeapAlloc(process, 0, sizeof *p);
    free(o);
    HeapFree(process, 0, p);
    memset(o, 0xCC, sizeof *o);
    memset(p, 0xCC, sizeof *p);
  }
}

/* A thread with a 64 KB stack runs one of the scenarios below once it is
 * told to. It is made first: while another thread holds the loader lock or
 * the heap's lock, no thread can start. */
static DWORD WINAPI SmallStackThread(LPVOID parameter);
static HANDLE SmallGo;
static HANDLE SmallThread;
static void MakeSmallStackThread(const char* what) {
  SmallGo = CreateEventA(NULL, TRUE, FALSE, NULL);
  SmallThread = CreateThread(NULL, 64 * 1024, SmallStackThread, (LPVOID)what,
                             STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
  Note("small stack thread %p", (void*)SmallThread);
}
static void RunSmallStackThread(void) {
  SetEvent(SmallGo);
  WaitForSingleObject(SmallThread, 120000);
}
static void RunOnSmallStack(const char* what) {
  MakeSmallStackThread(what);
  RunSmallStackThread();
}

static DWORD WINAPI HoldLoaderLock(LPVOID parameter) {
  (void)parameter;
  SetEnvironmentVariableA("PELORIN_DLLMAIN", "hold");
  LoadLibraryA("dllmain_fixture.dll");
  return 0;
}

/* Another thread takes the loader lock (it sits in a DllMain for good). */
static void TakeLoaderLockElsewhere(void) {
  HANDLE held = CreateEventA(NULL, TRUE, FALSE, "PelorinLoaderLockHeld");
  CreateThread(NULL, 0, HoldLoaderLock, NULL, 0, NULL);
  Note("loader lock held=%lu", WaitForSingleObject(held, 10000));
}

static volatile LONG HeapHeld;
static DWORD WINAPI HoldHeapLock(LPVOID parameter) {
  (void)parameter;
  HeapLock(GetProcessHeap());
  InterlockedExchange(&HeapHeld, 1);
  Sleep(INFINITE);
  return 0;
}

static void LoadMisbehaving(const char* mode) {
  SetEnvironmentVariableA("PELORIN_DLLMAIN", mode);
  Note("loading %s", mode);
  LoadLibraryA("dllmain_fixture.dll");
}

static DWORD WINAPI SmallStackThread(LPVOID parameter) {
  const char* what = (const char*)parameter;
  WaitForSingleObject(SmallGo, INFINITE);
  if (strcmp(what, "crash") == 0) NullWrite();
  if (strcmp(what, "dllmain") == 0) LoadMisbehaving("crash");
  if (strcmp(what, "dllmain-overflow") == 0) LoadMisbehaving("overflow");
  if (strcmp(what, "overflow") == 0) Sink = Overflow(0);
  return 0;
}

/* Takes all the address space there is, in pieces down to 64 KB; with
 * "fragmented", gives back every other 64 KB piece of it. */
static void UseUpAddressSpace(int fragmented) {
  /* Cut into 64 KB pieces, every other piece is given back: plenty of free
   * space, none of it in one piece larger than 64 KB. */
  SIZE_T size = fragmented ? 65536 : (SIZE_T)1 << 30;
  unsigned pieces = 0;
  static void* small[65536];
  unsigned smallCount = 0;
  while (size >= 65536) {
    void* p = VirtualAlloc(NULL, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!p) {
      size /= 2;
      continue;
    }
    ++pieces;
    if (size == 65536 && smallCount < 65536) small[smallCount++] = p;
  }
  if (fragmented)
    for (unsigned i = 0; i < smallCount; i += 2) VirtualFree(small[i], 0, MEM_RELEASE);
  Note("address space taken: %u pieces, %u of 64 KB", pieces, smallCount);
}

/* Runs Target on a 16 KB stack of the program's own, outside the one the
 * thread block names. */
static void* OwnStackTop;
static void __attribute__((noinline, used)) OwnStackTarget(void) { NullWrite(); }
static void RunOnOwnStack(void) {
  char* stack = VirtualAlloc(NULL, 16 * 1024, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  OwnStackTop = stack + 16 * 1024 - 16;
  Note("own stack %p", (void*)stack);
  __asm__ volatile(
      "movl %%esp, %%ebx\n"
      "movl %0, %%esp\n"
      "pushl %%ebx\n"
      "call _OwnStackTarget\n"
      "popl %%esp\n"
      :
      : "m"(OwnStackTop)
      : "ebx", "eax", "ecx", "edx", "memory");
}

/* Code on a page of its own whose protection another thread keeps flipping
 * between no access and executable. */
static unsigned char* FlippedPage;
static DWORD WINAPI FlipPage(LPVOID parameter) {
  (void)parameter;
  for (;;) {
    DWORD old;
    VirtualProtect(FlippedPage, 4096, PAGE_NOACCESS, &old);
    VirtualProtect(FlippedPage, 4096, PAGE_EXECUTE_READ, &old);
  }
  return 0;
}
static void JumpToFlippingPage(void) {
  FlippedPage = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  /* nops, then mov [0], eax */
  memset(FlippedPage, 0x90, 64);
  static const unsigned char store[] = {0xA3, 0, 0, 0, 0, 0xC3};
  memcpy(FlippedPage + 64, store, sizeof store);
  Note("flipped page %p", (void*)FlippedPage);
  CreateThread(NULL, 0, FlipPage, NULL, 0, NULL);
  Sleep(5);
  ((void (*)(void))FlippedPage)();
}

static volatile LONG Ready;
static HANDLE Go;

static DWORD WINAPI CrashingThread(LPVOID parameter) {
  InterlockedIncrement(&Ready);
  WaitForSingleObject(Go, INFINITE);
  *(volatile int*)0 = (int)(INT_PTR)parameter;
  return 0;
}

static LONG WINAPI RaisingPrevious(EXCEPTION_POINTERS* pointers) {
  Note("previous code=%08lX", pointers->ExceptionRecord->ExceptionCode);
  *(volatile int*)0 = 2; /* a fault inside the previous filter */
  return 0;
}

int main(int argc, char** argv) {
  Log = fopen("matrix.log", "a");
  if (!Log || argc < 2) return 2;
  const char* scenario = argv[1];
  const char* arg = argc > 2 ? argv[2] : "0";

  /* The C runtime installs a filter of its own: start from none. */
  SetUnhandledExceptionFilter(NULL);
  if (strcmp(scenario, "previous") == 0) SetUnhandledExceptionFilter(RaisingPrevious);
  /* PELORIN_MATRIX_FLAGS (hex) installs with those options instead. */
  ExceptionHandler* handler;
  const char* flags = getenv("PELORIN_MATRIX_FLAGS");
  if (flags) {
    PelorinOptions options;
    memset(&options, 0, sizeof options);
    options.Size = sizeof options;
    options.ApplicationName = "Matrix";
    options.Flags = strtoul(flags, NULL, 16);
    handler = NewExceptionHandlerEx(&options);
  } else {
    handler = NewExceptionHandler(0, "Matrix");
  }
  Note("started");

  if (strcmp(scenario, "nullread") == 0) NullRead();
  if (strcmp(scenario, "nullwrite") == 0 || strcmp(scenario, "previous") == 0) NullWrite();
  if (strcmp(scenario, "readonly") == 0) ReadOnlyWrite();
  if (strcmp(scenario, "unmapped") == 0) JumpUnmapped();
  if (strcmp(scenario, "nullcall") == 0) NullCall();
  if (strcmp(scenario, "divide") == 0) Sink = Divide(7, atoi(arg));
  if (strcmp(scenario, "int3") == 0) Breakpoint();
  if (strcmp(scenario, "ud2") == 0) Undefined();
  if (strcmp(scenario, "privileged") == 0) Privileged();
  if (strcmp(scenario, "raise") == 0) RaiseException(strtoul(arg, NULL, 16), 0, 0, NULL);
  if (strcmp(scenario, "dll") == 0) {
    HMODULE dll = LoadLibraryA("versioned_fixture.dll");
    int(__cdecl * crash)(int) = (int(__cdecl*)(int))(void*)GetProcAddress(dll, "FixtureCrash");
    Note("dll=%p crash=%p", (void*)dll, (void*)crash);
    if (crash) crash(5);
  }
  if (strcmp(scenario, "qsort") == 0) {
    int values[] = {5, 1, 4, 3, 2};
    qsort(values, 5, sizeof values[0], Compare);
  }
  if (strcmp(scenario, "smashed") == 0) SmashedStack();
  if (strcmp(scenario, "recursion") == 0) Sink = Recurse(atoi(arg));
  if (strcmp(scenario, "overflow") == 0) Sink = Overflow(0);
  if (strcmp(scenario, "threads") == 0) {
    int count = atoi(arg);
    Go = CreateEventA(NULL, TRUE, FALSE, NULL);
    for (int i = 0; i < count; ++i)
      CreateThread(NULL, 0, CrashingThread, (LPVOID)(INT_PTR)(i + 1), 0, NULL);
    while (Ready < count) Sleep(1);
    SetEvent(Go);
    Sleep(INFINITE);
  }
  if (strcmp(scenario, "together") == 0) {
    /* Crash when the test says so, at the same moment as another process. */
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg);
    Note("waiting %p", (void*)go);
    WaitForSingleObject(go, 30000);
    NullWrite();
  }
  if (strcmp(scenario, "heap") == 0) {
    DamageHeaps(arg);
    Note("heap damaged");
    NullWrite();
  }
  if (strcmp(scenario, "small") == 0) RunOnSmallStack(arg);
  if (strcmp(scenario, "loaderlock") == 0) {
    if (strcmp(arg, "small") == 0) MakeSmallStackThread("crash");
    TakeLoaderLockElsewhere();
    if (strcmp(arg, "small") == 0) RunSmallStackThread();
    NullWrite();
  }
  if (strcmp(scenario, "dllmain") == 0) LoadMisbehaving("crash");
  if (strcmp(scenario, "heaplock") == 0) {
    /* "0": the crash on a 64 KB thread; "main": on the main thread;
     * "suspended": on the main thread, the lock's holder suspended. */
    int small = strcmp(arg, "0") == 0;
    if (small) MakeSmallStackThread("crash");
    Note("heap lock to be held");
    HANDLE holder = CreateThread(NULL, 0, HoldHeapLock, NULL, 0, NULL);
    while (!HeapHeld) Sleep(1);
    if (strcmp(arg, "suspended") == 0) SuspendThread(holder);
    if (small) RunSmallStackThread();
    NullWrite();
  }
  if (strcmp(scenario, "overflow-space") == 0) {
    UseUpAddressSpace(strcmp(arg, "fragmented") == 0);
    Sink = Overflow(0);
  }
  if (strcmp(scenario, "ownstack") == 0) RunOnOwnStack();
  if (strcmp(scenario, "flip") == 0) JumpToFlippingPage();
  if (strcmp(scenario, "slow") == 0) {
    /* Crash at once; the debug-help double beside it makes the report slow. */
    Note("slow report");
    NullWrite();
  }
  if (strcmp(scenario, "deleted") == 0) {
    DeleteExceptionHandler(handler);
    NullWrite();
  }
  Note("no crash");
  return 3;
}
