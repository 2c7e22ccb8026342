#include "handler/CrashReport.h"

#include <new>

#include "disasm/CodeListing.h"
#include "handler/CppException.h"
#include "handler/ExceptionHandler.h"
#include "debuginfo/ModuleDebugInfo.h"
#include "handler/ExtraSections.h"
#include "handler/ReportOptions.h"
#include "handler/RuntimeHooks.h"
#include "image/LogicalAddress.h"
#include "stack/CallStack.h"
#include "support/ComponentHost.h"
#include "support/GuardedCall.h"
#include "support/ReportText.h"
#include "support/SharedString.h"
#include "support/Limits.h"

namespace {
struct NamedCode {
  DWORD Code;
  const char* Name;
};

const NamedCode ExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
    // Not a system code: what the MSVC runtime raises for a C++ throw.
    {0xE06D7363, "CPP_EXCEPTION"},
    // Ours, for the runtime's terminations (handler/RuntimeHooks.h).
    {AbortCode, "ABORT"},
    {AssertionFailedCode, "ASSERTION_FAILED"},
    {TerminateCode, "TERMINATE"},
    {PureVirtualCallCode, "PURE_VIRTUAL_CALL"},
    {InvalidParameterCode, "INVALID_PARAMETER"},
};

char SystemName[512];

}  // namespace

namespace {
// Looked up at installation: GetModuleHandleA takes the loader lock, which
// another thread may hold while a report is written.
HMODULE NtdllMessages;
}  // namespace

void PrepareExceptionNames() {
  if (!NtdllMessages) NtdllMessages = GetModuleHandleA("NTDLL.DLL");
}

const char* GetExceptionName(DWORD code) {
  PrepareExceptionNames();
  return GetExceptionNameFrom(NtdllMessages, code);
}

const char* GetExceptionNameFrom(HMODULE messages, DWORD code) {
  for (const NamedCode& entry : ExceptionNames)
    if (entry.Code == code) return entry.Name;
  SystemName[0] = 0;
  if (FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, messages, code, 0,
                     SystemName, sizeof SystemName, nullptr) == 0)
    SystemName[0] = 0;
  SystemName[sizeof SystemName - 1] = 0;
  return SystemName;
}

void FormatSummary(char* line, const EXCEPTION_RECORD* record, char* moduleName,
                   unsigned moduleNameSize) {
  DWORD code = record->ExceptionCode;
  uint32_t address = uint32_t(uintptr_t(record->ExceptionAddress));
  uint32_t section = 0, offset = 0;
  moduleName[0] = 0;
  // A C++ exception whose record leads to its type: "CPP_EXCEPTION <type>".
  const char* name = GetExceptionName(code);
  char type[256], typed[300];
  if (CppExceptionTypeName(record, type, sizeof type)) {
    wsprintfA(typed, "%s %s", name, type);
    name = typed;
  }
  if (LookupLogicalAddress(record->ExceptionAddress, moduleName, moduleNameSize, &section,
                           &offset)) {
    moduleName[moduleNameSize - 1] = 0;
    wsprintfA(line, "%08X (%s), Address %08X (%02X:%08X), Faulting module is %s, ", code, name,
              address, section, offset, moduleName);
    return;
  }
  // A wild jump, or code in no section: the same text up to the address.
  moduleName[moduleNameSize - 1] = 0;
  if (moduleName[0])
    wsprintfA(line, "%08X (%s), Address %08X (no section), Faulting module is %s, ", code, name,
              address, moduleName);
  else
    wsprintfA(line, "%08X (%s), Address %08X (no module), ", code, name, address);
}

namespace {
// The steps of one report and what they hand each other. Every step runs
// guarded (support/GuardedCall.h); a faulting step leaves its "*** Step" line
// and the report goes on.
struct Report {
  HANDLE File;
  // The composer's own lines, while the report's opening is written
  // (WriteOpening); each step that writes them flushes them at its end.
  ReportText* Out;
  const EXCEPTION_RECORD* Record;
  const CONTEXT* Context;
  const char* ReportPath;
  char Line[LineSize];
  // The summary text as formatted: written from here when the shared string
  // that should carry it could not be made (a damaged process heap).
  char SummaryLine[LineSize];
  bool HaveSummary;
  bool SummaryMade;  // the step that makes the shared strings ran to its end
  SharedString Summary;
  SharedString Message;
  EventLogClient* EventLog;
  alignas(EventLogClient) unsigned char EventLogSpace[sizeof(EventLogClient)];
  // Steps that fault before the report's first line: their lines follow the
  // registers, so that the report still starts with its header.
  StepFault EarlyFaults[3];
  const char* EarlyNames[3];
  int EarlyCount;
};

void NoteEarlyFault(Report& r, const char* name, const StepFault& fault) {
  if (r.EarlyCount >= 3) return;
  r.EarlyNames[r.EarlyCount] = name;
  r.EarlyFaults[r.EarlyCount] = fault;
  ++r.EarlyCount;
}

// The summary text itself: the lookup and the formatting need no heap.
void FormatSummaryLine(Report& r) {
  char moduleName[PathSize];
  FormatSummary(r.SummaryLine, r.Record, moduleName, sizeof moduleName);
  r.HaveSummary = true;
}

// The summary and the event message as shared strings (the system's string
// functions allocate from the process heap).
void MakeSummary(Report& r) {
  r.Summary.Assign("");
  if (r.HaveSummary) r.Summary.Append(SharedString(r.SummaryLine));
  wsprintfA(r.Line, "Information on this exception can be found in the file %s", r.ReportPath);
  r.Message.Share(r.Summary);
  r.Message.Append(SharedString(r.Line));
  r.SummaryMade = true;
}

void LogTheEvent(Report& r) {
  // The event goes out before the first line is written; the client lives
  // until the last section is done.
  EventLogClient* client = new (r.EventLogSpace) EventLogClient(ApplicationName());
  r.EventLog = client;
  client->LogEvent("Exception", r.Message.NarrowText(), 0);
}

void WriteHeader(Report& r) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wsprintfA(r.Line, "\r\n\r\n=========================\r\n%d/%d/%d %2d:%02d:%02d:%03d\r\n",
            now.wMonth, now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond,
            now.wMilliseconds);
  r.Out->Put(r.Line);
}

void WriteSummaryText(Report& r) {
  const char* text = nullptr;
  if (r.SummaryMade && r.Summary.HasBody()) text = r.Summary.NarrowText();
  // The shared string was never made whole (or has no narrow text): the
  // formatted text says the same.
  if (!text && r.HaveSummary) text = r.SummaryLine;
  if (text) r.Out->Put(text);
}

void WriteRegisters(Report& r) {
  const CONTEXT* context = r.Context;
  ReportText& out = *r.Out;
  char* line = r.Line;
  // Selectors are 16 bits; the context keeps them in 32-bit fields whose upper
  // half may hold junk.
  wsprintfA(line, "EAX=%08X\r\nEBX=%08X\r\nECX=%08X\r\nEDX=%08X\r\nESI=%08X\r\nEDI=%08X\r\n",
            context->Eax, context->Ebx, context->Ecx, context->Edx, context->Esi, context->Edi);
  out.Put(line);
  wsprintfA(line, "CS:EIP=%04X:%08X\r\n", context->SegCs & 0xFFFF, context->Eip);
  out.Put(line);
  wsprintfA(line, "SS:ESP=%04X:%08X  EBP=%08X\r\n", context->SegSs & 0xFFFF, context->Esp,
            context->Ebp);
  out.Put(line);
  wsprintfA(line, "DS=%04X  ES=%04X  FS=%04X  GS=%04X\r\n", context->SegDs & 0xFFFF,
            context->SegEs & 0xFFFF, context->SegFs & 0xFFFF, context->SegGs & 0xFFFF);
  out.Put(line);
  wsprintfA(line, "Flags=%08X\r\n", context->EFlags);
  out.Put(line);
}

// The header, identity, summary and registers. A function of its own, so that
// its buffer is off the stack again before the call stack is walked.
__attribute__((noinline)) void WriteOpening(Report& r, EXCEPTION_POINTERS* exceptionPointers) {
  ReportText out(r.File);
  r.Out = &out;
  auto header = [&] { WriteHeader(r); };
  RunReportStep(out, "header", header);
  auto identity = [&] { WriteReportIdentity(out, exceptionPointers); };
  RunReportStep(out, "identity", identity);
  auto summaryText = [&] { WriteSummaryText(r); };
  RunReportStep(out, "summary", summaryText);
  out.Put("\r\n", 2);
  auto registers = [&] { WriteRegisters(r); };
  RunReportStep(out, "registers", registers);
  r.Out = nullptr;
}

// The code listing, in a function of its own for the same reason.
__attribute__((noinline)) void WriteListing(Report& r) {
  ReportText out(r.File);
  auto listing = [&] { WriteCodeListing(out, r.Context->Eip); };
  RunReportStep(out, "code listing", listing);
}

// After the call stack: the extended report's own sections, when asked for.
__attribute__((noinline)) void WriteClosing(Report& r, EXCEPTION_POINTERS* exceptionPointers) {
  ReportText out(r.File);
  auto appendix = [&] { WriteReportAppendix(out, exceptionPointers); };
  RunReportStep(out, "appendix", appendix);
}

void WriteCallStackSections(Report& r) {
  SetCallStackExtended(CurrentReportOptions().ExtraSections);
  bool debugHelp = false;
  auto load = [&] { debugHelp = LoadDebugHelp(); };
  // Without the locks, the frame chain alone (it needs neither).
  if (const char* reason = LockedOutReason())
    WriteStepLeftOut(r.File, "debug-help", reason);
  else
    RunReportStep(r.File, "debug-help", load);
  if (debugHelp) {
    // Names from the modules' own debug information; their source lines in the extended form.
    ChooseSourceLines(CurrentReportOptions().ExtraSections);
    auto walk = [&] { WriteDebugHelpStack(r.File, r.Context); };
    bool walked = RunReportStep(r.File, "call stack", walk).Ran();
    auto cleanup = [&] { DebugHelpCleanup(); };
    RunReportStep(r.File, "debug-help cleanup", cleanup);
    if (walked) return;
    // The walk through the debug-help library faulted: the frame chain still
    // gives the stack and the version section that closes the report.
  }
  auto chain = [&] { WriteFrameChainStack(r.File, r.Context); };
  RunReportStep(r.File, "call stack", chain);
}

// The debug-help call stack and, when it faulted as a whole, the frame
// chain's: within one size budget.
void WriteCallStack(Report& r) {
  BeginCallStackBudget();
  WriteCallStackSections(r);
  EndCallStackBudget();
}
}  // namespace

void WriteCrashReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers, const char* reportPath) {
  Report r;
  r.File = file;
  r.Out = nullptr;
  r.Record = exceptionPointers->ExceptionRecord;
  r.Context = exceptionPointers->ContextRecord;
  r.ReportPath = reportPath;
  r.SummaryLine[0] = 0;
  r.HaveSummary = false;
  r.SummaryMade = false;
  r.EventLog = nullptr;
  r.EarlyCount = 0;

  auto format = [&] { FormatSummaryLine(r); };
  StepResult formatted = RunReportStep(nullptr, "summary", format);
  if (formatted.Faulted()) NoteEarlyFault(r, "summary", formatted.Fault);
  // The shared strings and the event need the system's string functions and
  // the event host, which may wait for the loader lock or the heap's lock.
  const char* lockedOut = LockedOutReason();
  if (!lockedOut) {
    auto summary = [&] { MakeSummary(r); };
    StepResult made = RunReportStep(nullptr, "summary", summary);
    if (made.Faulted()) NoteEarlyFault(r, "summary", made.Fault);
    auto event = [&] { LogTheEvent(r); };
    StepResult logged = RunReportStep(nullptr, "event", event);
    if (logged.Faulted()) NoteEarlyFault(r, "event", logged.Fault);
  }

  WriteOpening(r, exceptionPointers);
  for (int i = 0; i < r.EarlyCount; ++i) WriteStepFault(file, r.EarlyNames[i], r.EarlyFaults[i]);
  if (lockedOut) WriteStepLeftOut(file, "event", lockedOut);

  // The shared strings are done with once the opening is written; they go
  // before the debug-help library's clean-up, after which Wine was seen to
  // leave the code of a system module (oleaut32.dll, whose SysFreeString
  // they need) without access.
  auto strings = [&] {
    r.Message.Release();
    r.Summary.Release();
  };
  RunReportStep(file, "summary", strings);

  WriteListing(r);
  WriteCallStack(r);
  WriteClosing(r, exceptionPointers);

  // The event host is let go after the report, whose end it may watch for.
  auto release = [&] {
    if (r.EventLog) {
      EventLogClient* client = r.EventLog;
      r.EventLog = nullptr;
      client->~EventLogClient();
    }
  };
  RunReportStep(file, "event", release);
}
