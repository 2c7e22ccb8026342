#include "handler/RuntimeHooks.h"

#include <signal.h>
#include <stdint.h>
#include <tlhelp32.h>

#include "handler/ExceptionHandler.h"
#include "handler/ProcessLifetime.h"
#include "handler/ReportSession.h"
#include "image/PeImage.h"
#include "support/SafeMemory.h"
#include "support/ThreadStack.h"

namespace {
typedef void(__cdecl* SignalHandler)(int);
typedef SignalHandler(__cdecl* SignalFunction)(int, SignalHandler);
typedef int(__cdecl* RaiseFunction)(int);
typedef void(__cdecl* PurecallHandler)();
typedef PurecallHandler(__cdecl* SetPurecallFunction)(PurecallHandler);
typedef void(__cdecl* InvalidParameterHandler)(const wchar_t*, const wchar_t*, const wchar_t*,
                                               unsigned, uintptr_t);
typedef InvalidParameterHandler(__cdecl* SetInvalidParameterFunction)(InvalidParameterHandler);
typedef void(__cdecl* InvalidParameterFunction)(const wchar_t*, const wchar_t*, const wchar_t*,
                                                unsigned, uintptr_t);
typedef void(__cdecl* InvalidParameterNoInfoFunction)();

// An exported function's extent: from its entry to the next export above it.
struct Extent {
  uint32_t Start, End;
  bool Holds(uint32_t address) const { return Start && Start <= address && address < End; }
};

struct Runtime {
  HMODULE Module;
  SignalFunction Signal;
  RaiseFunction Raise;
  SetPurecallFunction SetPurecall;
  SetInvalidParameterFunction SetInvalidParameter;
  InvalidParameterFunction InvalidParameter;
  InvalidParameterNoInfoFunction InvalidParameterNoInfo;
  // What was there before ours; Hooked* says whether ours went in.
  SignalHandler PreviousAbort;
  PurecallHandler PreviousPurecall;
  InvalidParameterHandler PreviousInvalidParameter;
  bool HookedAbort, HookedPurecall, HookedInvalidParameter;
  // Callers that name what ended in SIGABRT.
  Extent Abort, Assert, WideAssert, Terminate;
};

// Named limits.
const int MaxRuntimes = 8;                   // runtimes hooked at once
const uint32_t CallerScanBytes = 16 * 1024;  // stack above the hook searched for callers
const DWORD LateHookStackSize = 64 * 1024;   // the thread that hooks a later runtime
const unsigned RuntimeNameSize = 64;         // a runtime's file name, terminator included

// The loader's notification of a DLL load, with ntdll's own layout.
struct CountedName {
  USHORT Length, MaximumLength;  // in bytes
  const WCHAR* Buffer;
};
struct LoadNotification {
  ULONG Flags;
  const CountedName* FullDllName;
  const CountedName* BaseDllName;
  void* DllBase;
  ULONG SizeOfImage;
};
typedef void(CALLBACK* NotificationFunction)(ULONG reason, const LoadNotification* data,
                                             void* context);
typedef LONG(NTAPI* RegisterFunction)(ULONG flags, NotificationFunction callback, void* context,
                                      void** cookie);
typedef LONG(NTAPI* UnregisterFunction)(void* cookie);
const ULONG NotificationLoaded = 1;
// The process-wide mutable state of the hooks, all of it here.
struct RuntimeHookState {
  Runtime Runtimes[MaxRuntimes];
  volatile LONG RuntimeCount;
  // Hooking happens at installation and, for a runtime loaded later, on a
  // thread of its own (below); this keeps the two apart.
  CRITICAL_SECTION HookLock;
  bool HookLockReady;
  bool Installed;
  void* NotificationCookie;
  UnregisterFunction Unregister;
  // While the notification is registered this library holds a reference to
  // itself: unloaded without DeleteExceptionHandler, it would leave the
  // loader calling into nothing at the next load.
  HMODULE SelfReference;
};
RuntimeHookState HookState;

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The export's entry and the lowest entry of any other export above it (the
// end of the module's image when there is none), through the image's own view.
Extent ExtentOf(HMODULE module, const char* name) {
  Extent extent = {0, 0};
  uint32_t start = uint32_t(uintptr_t(reinterpret_cast<void*>(GetProcAddress(module, name))));
  if (!start) return extent;
  PeImage image(module);
  if (!image.GetNtHeaders()) return extent;
  const void* next = NextExportAbove(image, reinterpret_cast<const void*>(uintptr_t(start)));
  extent.Start = start;
  extent.End = next ? uint32_t(uintptr_t(next)) : uint32_t(uintptr_t(image.GetBase())) + image.size;
  return extent;
}

// The registers as the hook's caller had them right after its call, from the
// hook's own frame: the frame pointer it saved, the return address above it.
__attribute__((noinline)) void CaptureCaller(CONTEXT* context, void* const* frame) {
  ZeroMemory(context, sizeof *context);
  context->ContextFlags = CONTEXT_FULL;
  RtlCaptureContext(context);
  context->Ebp = DWORD(uintptr_t(frame[0]));
  context->Eip = DWORD(uintptr_t(frame[1]));
  context->Esp = DWORD(uintptr_t(frame + 2));
}

}  // namespace

namespace {
// Writes the report for a termination by the filter's rules (one report at a
// time, the file lock, the worker for low stacks, guarded steps), but with no
// filter to chain to: the filter recorded before ours never sees a
// termination without us either, and it might end the process its own way,
// with another exit code. Afterwards the guard is free again, as after any
// report without a previous filter.
__attribute__((noinline)) void Report(DWORD code, void* const* frame) {
  CONTEXT context;
  CaptureCaller(&context, frame);
  EXCEPTION_RECORD record;
  ZeroMemory(&record, sizeof record);
  record.ExceptionCode = code;
  record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = reinterpret_cast<void*>(uintptr_t(context.Eip));
  EXCEPTION_POINTERS pointers = {&record, &context};
  RunReportSession(&pointers, nullptr);
}

struct AbortCause {
  DWORD Code;
  bool FromAbort;  // abort() called raise: abort ends the process itself
};

// Which function of the runtime raised SIGABRT, from the return addresses on
// the stack above the hook (within the thread's stack, at most CallerScanBytes):
// _assert/_wassert or terminate() name the report; abort() among the callers
// says that abort() ends the process itself once the handlers have run.
AbortCause CauseOfAbort(const Runtime& runtime, const void* from) {
  AbortCause cause = {AbortCode, false};
  bool assertion = false, terminate = false;
  uint32_t at = uint32_t(uintptr_t(from)) & ~3u;
  ThreadStack stack = CurrentThreadStack();
  uint32_t end = at + CallerScanBytes;
  if (at < stack.Base && stack.Base < end && at >= stack.Limit) end = stack.Base;
  while (at < end) {
    uint32_t words[64];
    uint32_t want = end - at < sizeof words ? end - at : sizeof words;
    uint32_t n = SafeRead(at, words, want) / 4;
    for (uint32_t i = 0; i < n; ++i) {
      cause.FromAbort |= runtime.Abort.Holds(words[i]);
      assertion |= runtime.Assert.Holds(words[i]) || runtime.WideAssert.Holds(words[i]);
      terminate |= runtime.Terminate.Holds(words[i]);
    }
    if (n * 4 < want) break;
    at += want;
  }
  if (assertion)
    cause.Code = AssertionFailedCode;
  else if (terminate)
    cause.Code = TerminateCode;
  return cause;
}

template <int N>
void __cdecl AbortHook(int signal) {
  Runtime& runtime = HookState.Runtimes[N];
  void* const* frame = static_cast<void* const*>(__builtin_frame_address(0));
  AbortCause cause = CauseOfAbort(runtime, frame);
  Report(cause.Code, frame);
  // raise() set SIGABRT back to its default before it called us, as it would
  // have before calling the handler that was there before ours.
  SignalHandler previous = runtime.PreviousAbort;
  if (previous != SIG_DFL && previous != SIG_IGN && previous != SIG_ERR) {
    previous(signal);
    return;
  }
  // The default handling ends the process. From abort() that comes once we
  // return; from a bare raise() the runtime's own raise() does it now.
  if (!cause.FromAbort && runtime.Raise) runtime.Raise(signal);
}

template <int N>
void __cdecl PurecallHook() {
  Runtime& runtime = HookState.Runtimes[N];
  Report(PureVirtualCallCode, static_cast<void* const*>(__builtin_frame_address(0)));
  // Without a handler of its own the runtime goes on to its default ending
  // once we return, as it would have without us.
  if (runtime.PreviousPurecall) runtime.PreviousPurecall();
}

template <int N>
void __cdecl InvalidParameterHook(const wchar_t* expression, const wchar_t* function,
                                  const wchar_t* file, unsigned line, uintptr_t reserved) {
  Runtime& runtime = HookState.Runtimes[N];
  // A handler of the application's own decides: when it returns, the call
  // fails and the program goes on, which is no termination (and when it ends
  // in abort(), that gives the report).
  if (runtime.PreviousInvalidParameter) {
    runtime.PreviousInvalidParameter(expression, function, file, line, reserved);
    return;
  }
  Report(InvalidParameterCode, static_cast<void* const*>(__builtin_frame_address(0)));
  // The runtime's own default, with ours out of the way for the call; should
  // it return (a runtime that lets the call fail), ours goes back in.
  InvalidParameterHandler ours = runtime.SetInvalidParameter(nullptr);
  if (runtime.InvalidParameter)
    runtime.InvalidParameter(expression, function, file, line, reserved);
  else if (runtime.InvalidParameterNoInfo)
    runtime.InvalidParameterNoInfo();
  runtime.SetInvalidParameter(ours);
}

struct Hooks {
  SignalHandler Abort;
  PurecallHandler Purecall;
  InvalidParameterHandler InvalidParameter;
};

template <int N>
constexpr Hooks HooksOf() {
  return {AbortHook<N>, PurecallHook<N>, InvalidParameterHook<N>};
}

const Hooks SlotHooks[MaxRuntimes] = {HooksOf<0>(), HooksOf<1>(), HooksOf<2>(), HooksOf<3>(),
                                      HooksOf<4>(), HooksOf<5>(), HooksOf<6>(), HooksOf<7>()};

bool IsHooked(HMODULE module) {
  for (int i = 0; i < HookState.RuntimeCount; ++i)
    if (HookState.Runtimes[i].Module == module) return true;
  return false;
}

void Hook(HMODULE module, bool systemRuntime) {
  if (HookState.RuntimeCount == MaxRuntimes || IsHooked(module)) return;
  int slot = HookState.RuntimeCount;
  Runtime& runtime = HookState.Runtimes[slot];
  ZeroMemory(&runtime, sizeof runtime);
  runtime.Module = module;
  runtime.Signal = Export<SignalFunction>(module, "signal");
  runtime.Raise = Export<RaiseFunction>(module, "raise");
  runtime.SetPurecall = Export<SetPurecallFunction>(module, "_set_purecall_handler");
  runtime.SetInvalidParameter =
      Export<SetInvalidParameterFunction>(module, "_set_invalid_parameter_handler");
  runtime.InvalidParameter = Export<InvalidParameterFunction>(module, "_invalid_parameter");
  runtime.InvalidParameterNoInfo =
      Export<InvalidParameterNoInfoFunction>(module, "_invalid_parameter_noinfo");
  runtime.Abort = ExtentOf(module, "abort");
  runtime.Assert = ExtentOf(module, "_assert");
  runtime.WideAssert = ExtentOf(module, "_wassert");
  runtime.Terminate = ExtentOf(module, "?terminate@@YAXXZ");
  if (!runtime.Terminate.Start) runtime.Terminate = ExtentOf(module, "terminate");
  // Published before any hook can run.
  HookState.RuntimeCount = slot + 1;

  const Hooks& hooks = SlotHooks[slot];
  if (runtime.Signal) {
    SignalHandler previous = runtime.Signal(SIGABRT, hooks.Abort);
    if (previous == SIG_ERR) {
      // Nothing went in.
    } else if (previous == SIG_IGN) {
      // The application ignores SIGABRT: leave its choice alone.
      runtime.Signal(SIGABRT, previous);
    } else {
      runtime.PreviousAbort = previous;
      runtime.HookedAbort = true;
    }
  }
  if (runtime.SetPurecall) {
    runtime.PreviousPurecall = runtime.SetPurecall(hooks.Purecall);
    runtime.HookedPurecall = true;
  }
  // Only where the runtime can hand the call on to its default afterwards,
  // and not in the system's msvcrt.dll, whose default lets the call fail and
  // the program go on: that is no termination.
  if (!systemRuntime && runtime.SetInvalidParameter &&
      (runtime.InvalidParameter || runtime.InvalidParameterNoInfo)) {
    runtime.PreviousInvalidParameter = runtime.SetInvalidParameter(hooks.InvalidParameter);
    runtime.HookedInvalidParameter = true;
  }
}

// The runtime is still loaded where it was when it was hooked.
bool StillLoaded(const Runtime& runtime) {
  HMODULE module = nullptr;
  return GetModuleHandleExA(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             reinterpret_cast<LPCSTR>(runtime.Module), &module) &&
         module == runtime.Module;
}
// A runtime loaded after installation. The loader tells us while it holds
// its lock, before the runtime's own initialisation has run, when none of its
// functions may be called yet. So the hooking goes to a thread of its own:
// that thread cannot start before the loader lock is free again, that is,
// once the load (and the runtime's initialisation) is over.
DWORD WINAPI HookLateRuntime(void* base) {
  AddOwnThread();
  HMODULE module = nullptr;
  // Held while hooking, so that the runtime cannot go away meanwhile.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCSTR>(base),
                         &module)) {
    if (module == base) {
      EnterCriticalSection(&HookState.HookLock);
      if (HookState.Installed) Hook(module, false);
      LeaveCriticalSection(&HookState.HookLock);
    }
    FreeLibrary(module);
  }
  // The thread holds a reference to this library from its start (below).
  HMODULE self = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&HookLateRuntime), &self);
  FreeLibraryAndExitThread(self, 0);
}

void CALLBACK OnDllLoaded(ULONG reason, const LoadNotification* data, void*) {
  if (reason != NotificationLoaded || !data || !data->BaseDllName) return;
  // The base name in ASCII; anything else is no runtime of ours.
  char name[RuntimeNameSize];
  const CountedName* base = data->BaseDllName;
  unsigned n = base->Length / 2;
  if (n == 0 || n >= sizeof name) return;
  for (unsigned i = 0; i < n; ++i) {
    WCHAR c = base->Buffer[i];
    if (c == 0 || c > 0x7E) return;
    name[i] = char(c);
  }
  name[n] = 0;
  if (!IsRuntimeName(name) || lstrcmpiA(name, "msvcrt.dll") == 0) return;
  // A reference to this library for the thread, given back as it ends.
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&OnDllLoaded), &self))
    return;
  HANDLE thread = CreateThread(nullptr, LateHookStackSize, HookLateRuntime, data->DllBase,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread)
    CloseHandle(thread);
  else
    FreeLibrary(self);
}

void WatchForLaterRuntimes() {
  if (HookState.NotificationCookie) return;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  RegisterFunction registerNotification =
      Export<RegisterFunction>(ntdll, "LdrRegisterDllNotification");
  HookState.Unregister = Export<UnregisterFunction>(ntdll, "LdrUnregisterDllNotification");
  if (!registerNotification || !HookState.Unregister) return;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCSTR>(&WatchForLaterRuntimes),
                          &HookState.SelfReference))
    return;
  if (registerNotification(0, OnDllLoaded, nullptr, &HookState.NotificationCookie) < 0) {
    HookState.NotificationCookie = nullptr;
    FreeLibrary(HookState.SelfReference);
    HookState.SelfReference = nullptr;
  }
}

void StopWatching() {
  if (!HookState.NotificationCookie) return;
  HookState.Unregister(HookState.NotificationCookie);
  HookState.NotificationCookie = nullptr;
  FreeLibrary(HookState.SelfReference);
  HookState.SelfReference = nullptr;
}
}  // namespace

void InstallRuntimeHooks() {
  if (!HookState.HookLockReady) {
    InitializeCriticalSection(&HookState.HookLock);
    HookState.HookLockReady = true;
  }
  EnterCriticalSection(&HookState.HookLock);
  HookState.Installed = true;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    MODULEENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry))
      if (IsRuntimeName(entry.szModule))
        Hook(entry.hModule, lstrcmpiA(entry.szModule, "msvcrt.dll") == 0);
    CloseHandle(snapshot);
  }
  LeaveCriticalSection(&HookState.HookLock);
  WatchForLaterRuntimes();
}

void RemoveRuntimeHooks() {
  if (!HookState.HookLockReady) return;
  StopWatching();
  EnterCriticalSection(&HookState.HookLock);
  HookState.Installed = false;
  for (int i = 0; i < HookState.RuntimeCount; ++i) {
    Runtime& runtime = HookState.Runtimes[i];
    const Hooks& hooks = SlotHooks[i];
    if (!StillLoaded(runtime)) continue;
    // Put back what was there, unless something else has replaced ours since.
    if (runtime.HookedAbort) {
      SignalHandler current = runtime.Signal(SIGABRT, runtime.PreviousAbort);
      if (current != hooks.Abort) runtime.Signal(SIGABRT, current);
    }
    if (runtime.HookedPurecall) {
      PurecallHandler current = runtime.SetPurecall(runtime.PreviousPurecall);
      if (current != hooks.Purecall) runtime.SetPurecall(current);
    }
    if (runtime.HookedInvalidParameter) {
      InvalidParameterHandler current =
          runtime.SetInvalidParameter(runtime.PreviousInvalidParameter);
      if (current != hooks.InvalidParameter) runtime.SetInvalidParameter(current);
    }
  }
  HookState.RuntimeCount = 0;
  LeaveCriticalSection(&HookState.HookLock);
}

int HookedRuntimeCount() { return HookState.RuntimeCount; }

bool IsRuntimeName(const char* name) {
  char lower[RuntimeNameSize];
  int n = 0;
  for (; name[n] && n < int(RuntimeNameSize) - 1; ++n) {
    char c = name[n];
    lower[n] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  lower[n] = 0;
  if (lstrcmpA(lower, "msvcrt.dll") == 0 || lstrcmpA(lower, "ucrtbase.dll") == 0 ||
      lstrcmpA(lower, "ucrtbased.dll") == 0)
    return true;
  if (n < 10 || lstrcmpA(lower + n - 4, ".dll") != 0) return false;
  const char* p = lower;
  for (const char* q = "msvcr"; *q; ++q, ++p)
    if (*p != *q) return false;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits) return false;
  if (*p == 'd') ++p;
  return p == lower + n - 4;
}
