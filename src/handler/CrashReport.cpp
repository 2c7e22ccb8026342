#include "handler/CrashReport.h"

#include "disasm/CodeListing.h"
#include "handler/ExceptionHandler.h"
#include "handler/ExtraSections.h"
#include "image/LogicalAddress.h"
#include "stack/CallStack.h"
#include "support/ComponentHost.h"
#include "support/ReportFile.h"
#include "support/SharedString.h"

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
};

char SystemName[512];

// One line buffer for the composer's lines. wsprintfA never writes more than
// 1024 characters, terminator included, so longer lines are cut there.
const int LineSize = 1024;

}  // namespace

const char* GetExceptionName(DWORD code) {
  return GetExceptionNameFrom(GetModuleHandleA("NTDLL.DLL"), code);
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

void WriteCrashReport(HANDLE file, EXCEPTION_POINTERS* exceptionPointers, const char* reportPath) {
  const EXCEPTION_RECORD* record = exceptionPointers->ExceptionRecord;
  const CONTEXT* context = exceptionPointers->ContextRecord;
  char line[LineSize];

  SharedString summary("");
  SharedString message;
  char moduleName[260] = {0};
  uint32_t section = 0, offset = 0;
  if (LookupLogicalAddress(record->ExceptionAddress, moduleName, sizeof moduleName, &section,
                           &offset)) {
    moduleName[sizeof moduleName - 1] = 0;
    DWORD code = record->ExceptionCode;
    wsprintfA(line, "%08X (%s), Address %08X (%02X:%08X), Faulting module is %s, ", code,
              GetExceptionName(code), uintptr_t(record->ExceptionAddress), section, offset,
              moduleName);
    summary.Append(SharedString(line));
  }
  wsprintfA(line, "Information on this exception can be found in the file %s", reportPath);
  message.Share(summary);
  message.Append(SharedString(line));

  // The event goes out before the first line is written; the client lives
  // until the last section is done.
  EventLogClient eventLog(ApplicationName());
  eventLog.LogEvent("Exception", message.NarrowText(), 0);

  SYSTEMTIME now;
  GetLocalTime(&now);
  wsprintfA(line, "\r\n\r\n=========================\r\n%d/%d/%d %2d:%02d:%02d:%03d\r\n", now.wMonth,
            now.wDay, now.wYear, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  WriteReportText(file, line);
  WriteReportIdentity(file, exceptionPointers);

  if (summary.HasBody()) {
    const char* text = summary.NarrowText();
    if (text) WriteReportText(file, text);
  }
  WriteReportBytes(file, "\r\n", 2);

  // Selectors are 16 bits; the context keeps them in 32-bit fields whose upper
  // half may hold junk.
  wsprintfA(line, "EAX=%08X\r\nEBX=%08X\r\nECX=%08X\r\nEDX=%08X\r\nESI=%08X\r\nEDI=%08X\r\n",
            context->Eax, context->Ebx, context->Ecx, context->Edx, context->Esi, context->Edi);
  WriteReportText(file, line);
  wsprintfA(line, "CS:EIP=%04X:%08X\r\n", context->SegCs & 0xFFFF, context->Eip);
  WriteReportText(file, line);
  wsprintfA(line, "SS:ESP=%04X:%08X  EBP=%08X\r\n", context->SegSs & 0xFFFF, context->Esp,
            context->Ebp);
  WriteReportText(file, line);
  wsprintfA(line, "DS=%04X  ES=%04X  FS=%04X  GS=%04X\r\n", context->SegDs & 0xFFFF,
            context->SegEs & 0xFFFF, context->SegFs & 0xFFFF, context->SegGs & 0xFFFF);
  WriteReportText(file, line);
  wsprintfA(line, "Flags=%08X\r\n", context->EFlags);
  WriteReportText(file, line);

  WriteCodeListing(file, context->Eip);

  if (LoadDebugHelp()) {
    WriteDebugHelpStack(file, context);
    DebugHelpCleanup();
  } else {
    WriteFrameChainStack(file, context);
  }
  WriteReportAppendix(file, exceptionPointers);
  eventLog.Release();
}
