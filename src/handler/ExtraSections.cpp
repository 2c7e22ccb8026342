// The extended report's own lines. Nothing here needs the loader lock or the
// process heap's lock at crash time except where it says so: the module list
// is the loader's own list read in place (PEB), through safe reads, without
// the loader lock that the module-query calls take (another thread may hold
// it forever); a list changed under us costs a wrong or short section, never
// a fault or an endless walk.
#include "handler/ExtraSections.h"

#include <dbghelp.h>

#include "handler/Annotations.h"
#include "handler/ExceptionHandler.h"
#include "handler/ReportOptions.h"
#include "image/PeFormat.h"
#include "image/PeImage.h"
#include "support/GuardedCall.h"
#include "support/LoaderList.h"
#include "support/ReportText.h"
#include "support/SafeMemory.h"
#include "support/ThreadStack.h"
#include "version/FileVersionData.h"
#include "support/Limits.h"

namespace {
// The section's limits. A list that loops without passing its head again ends
// after MaxModules records; a debug directory is read for at most
// MaxDebugEntries entries; after MaxModuleFaults modules in a row whose lines
// fault, the section gives up.
const unsigned MaxModules = 4096;
const unsigned MaxDebugEntries = 64;
const unsigned MaxModuleFaults = 8;
const uint32_t RsdsSignature = 0x53445352;  // "RSDS"
// The version words of the fixed file information (dwFileVersionMS, dwFileVersionLS).
const int FileVersionMsWord = 2;
const int FileVersionLsWord = 3;
// The dump's name: the report's, less its four-character extension, then
// "-YYYYMMDD-HHMMSS-mmm-<process>.dmp".
const unsigned ReportExtensionLength = 4;
const unsigned DumpNameSize = 320;
// "-YYYYMMDD-HHMMSS-mmm-4294967295.dmp" and the terminator.
const unsigned DumpSuffixRoom = 40;
// Two lines per module at most: the module line and its CodeView line.
const unsigned ModuleTextSize = 2 * LineSize;

// The moment the report began, for the "Time:" line and the dump's name.
FILETIME ReportTime;
bool HaveReportTime;

DWORD FaultingThreadId() {
  DWORD id = GetThreadId(FaultingThreadStack().Thread);
  return id ? id : GetCurrentThreadId();
}

using pe::Get16;
using pe::Get32;

struct CodeView {
  uint8_t Guid[16];
  uint32_t Age;
  char Pdb[PathSize];
};

// The first CodeView RSDS record of the debug directory, read from the image
// in memory (a record that the loader did not map is not looked for on disk).
bool FindCodeView(const PeImage& image, CodeView* record) {
  if (!image.GetNtHeaders()) return false;
  uint8_t slot[8];
  if (!image.Read(uint32_t(image.newHeaderOffset) + pe::NtDirectorySlot(pe::DataDirectory::Debug),
                  slot, pe::DataDirectory::EntrySize))
    return false;
  uint32_t rva = Get32(slot + pe::DataDirectory::VirtualAddress),
           size = Get32(slot + pe::DataDirectory::Size);
  if (rva == 0) return false;
  uint32_t count = size / pe::DebugDirectory::Size;
  if (count > MaxDebugEntries) count = MaxDebugEntries;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[pe::DebugDirectory::Size];
    if (!image.Read(rva + i * pe::DebugDirectory::Size, entry, sizeof entry)) return false;
    uint32_t type = Get32(entry + pe::DebugDirectory::Type),
             length = Get32(entry + pe::DebugDirectory::SizeOfData),
             data = Get32(entry + pe::DebugDirectory::AddressOfRawData);
    namespace cv = pe::CvInfoPdb70;
    if (type != pe::DebugDirectory::TypeCodeView || data == 0 || length < cv::PdbFileName) continue;
    uint8_t head[cv::PdbFileName];
    if (!image.Read(data, head, sizeof head) || Get32(head + cv::CvSignature) != RsdsSignature)
      continue;
    for (int k = 0; k < 16; ++k) record->Guid[k] = head[cv::Signature + k];
    record->Age = Get32(head + cv::Age);
    const uint32_t text = length - cv::PdbFileName;
    uint32_t room = text < sizeof record->Pdb - 1 ? text : sizeof record->Pdb - 1;
    uint32_t n = 0;
    while (n < room && image.Read(data + cv::PdbFileName + n, &record->Pdb[n], 1) && record->Pdb[n])
      ++n;
    record->Pdb[n] = 0;
    return true;
  }
  return false;
}

void WriteDumpAndLine(ReportText& out, EXCEPTION_POINTERS* exceptionPointers) {
  // The text before the dump is on disk whatever the dump writer does.
  out.Flush();
  // The dump writer walks the module list under the loader lock: with
  // another thread holding it, the process would never end.
  bool lockHeld = LoaderLockHeldElsewhere();
  const WCHAR* report = ReportPathWide();
  unsigned length = 0;
  while (report[length]) ++length;
  if (length < ReportExtensionLength) return;
  // Named after its report: the same directory and name, then the moment
  // of the "Time:" line (local), then the process. A report path too long
  // for the dump's name (which must fit 259 characters) names no dump.
  WCHAR dump[DumpNameSize];
  const unsigned stem = length - ReportExtensionLength;
  if (stem + DumpSuffixRoom > DumpNameSize) {
    char path[PathSize];
    NarrowText(report, int(length), path, sizeof path);
    char line[LineSize];
    wsprintfA(line, "\r\nMinidump failed (error %lu): %s\r\n", DWORD(ERROR_FILENAME_EXCED_RANGE),
              path);
    out.Put(line);
    return;
  }
  for (unsigned i = 0; i < stem; ++i) dump[i] = report[i];
  FILETIME local;
  SYSTEMTIME t = {};
  if (FileTimeToLocalFileTime(&ReportTime, &local)) FileTimeToSystemTime(&local, &t);
  int n = int(stem) + wsprintfW(dump + stem, L"-%04u%02u%02u-%02u%02u%02u-%03u-%lu.dmp", t.wYear,
                                t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                                GetCurrentProcessId());
  DWORD error = 0;
  MiniDumpWriter writer = ResolvedMiniDumpWriter(&error);
  bool written = false;
  if (n >= int(PathSize)) {
    error = ERROR_FILENAME_EXCED_RANGE;
  } else if (lockHeld || HeapLockedReason()) {
    // The dump writer allocates on the process heap too.
    error = ERROR_POSSIBLE_DEADLOCK;
  } else if (writer) {
    HANDLE dumpFile = CreateFileW(dump, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dumpFile == INVALID_HANDLE_VALUE) {
      error = GetLastError();
    } else {
      MINIDUMP_EXCEPTION_INFORMATION exception;
      exception.ThreadId = FaultingThreadId();
      exception.ExceptionPointers = exceptionPointers;
      exception.ClientPointers = FALSE;
      auto write = [&] {
        written =
            writer(GetCurrentProcess(), GetCurrentProcessId(), dumpFile,
                   CurrentReportOptions().MiniDumpType, &exception, nullptr, nullptr) != FALSE;
        if (!written) error = GetLastError();
      };
      StepFault fault;
      if (!GuardedCall(write, &fault)) {
        WriteStepFault(out.File, "Minidump", fault);
        written = false;
        error = 574;  // ERROR_UNHANDLED_EXCEPTION
      }
      CloseHandle(dumpFile);
      // Half a dump only misleads.
      if (!written) DeleteFileW(dump);
    }
  }
  char path[PathSize];
  NarrowText(dump, n < int(PathSize) ? n : int(PathSize) - 1, path, sizeof path);
  char line[LineSize];
  if (written)
    wsprintfA(line, "\r\nMinidump: %s\r\n", path);
  else
    wsprintfA(line, "\r\nMinidump failed (error %lu): %s\r\n", error, path);
  out.Put(line);
}
}  // namespace

bool LoaderLockHeldElsewhere() {
  uint32_t owner = LoaderLockOwner();
  return owner != 0 && owner != GetCurrentThreadId() && owner != FaultingThreadId();
}

const char* AccessKindName(uint32_t kind) {
  switch (kind) {
    case 0: return "read";
    case 1: return "write";
    case 8: return "execute";
    default: return nullptr;
  }
}

void WriteReportIdentity(ReportText& out, const EXCEPTION_POINTERS* exceptionPointers) {
  const ReportOptions& options = CurrentReportOptions();
  HaveReportTime = false;
  if (!options.ExtraSections && !options.Minidump) return;
  GetSystemTimeAsFileTime(&ReportTime);
  HaveReportTime = true;
  if (!options.ExtraSections) return;

  char line[LineSize];
  DWORD thread = FaultingThreadId(), process = GetCurrentProcessId();
  wsprintfA(line, "Thread Id: %lu (0x%lX)\r\nProcess Id: %lu (0x%lX)\r\n", thread, thread, process,
            process);
  out.Put(line);
  wsprintfA(line, "Operating System: %s\r\n", OperatingSystemText());
  out.Put(line);

  FILETIME localTime;
  SYSTEMTIME utc = {}, local = {};
  FileTimeToSystemTime(&ReportTime, &utc);
  if (FileTimeToLocalFileTime(&ReportTime, &localTime)) FileTimeToSystemTime(&localTime, &local);
  wsprintfA(
      line,
      "Time: %04u-%02u-%02u %02u:%02u:%02u.%03u UTC, local %04u-%02u-%02u %02u:%02u:%02u.%03u\r\n",
      utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds,
      local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
      local.wMilliseconds);
  out.Put(line);

  // The record comes from a process in trouble: read it as untrusted memory.
  uint32_t recordAddress = 0;
  SafeRead(uint32_t(uintptr_t(exceptionPointers)), &recordAddress, 4);
  uint32_t record[6] = {};  // code, flags, nested, address, parameter count, kind
  if (recordAddress == 0 || SafeRead(recordAddress, record, sizeof record) != sizeof record) return;
  uint32_t target = 0;
  if (record[0] != EXCEPTION_ACCESS_VIOLATION || record[4] < 2 ||
      SafeRead(recordAddress + 24, &target, 4) != 4)
    return;
  const char* kind = AccessKindName(record[5]);
  if (kind)
    wsprintfA(line, "Access Violation: %s at %08X\r\n", kind, target);
  else
    wsprintfA(line, "Access Violation: kind %u at %08X\r\n", record[5], target);
  out.Put(line);
}

unsigned FormatModuleLines(const void* base, uint32_t extent, const char* path, char* text,
                           unsigned size) {
  PeImage image(base);
  uint32_t stamp = 0, sizeOfImage = 0;
  if (image.GetNtHeaders()) {
    uint8_t word[4];
    if (image.Read(
            uint32_t(image.newHeaderOffset) + pe::NtFileHeaderField(pe::FileHeader::TimeDateStamp),
            word, 4))
      stamp = Get32(word);
    if (image.Read(
            uint32_t(image.newHeaderOffset) + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage),
            word, 4))
      sizeOfImage = Get32(word);
  }
  char version[48] = "-";
  // Read without the process heap, like the version section.
  ModuleFileVersion info;
  if (path[0] && info.Read(path) && info.HasFixedInfo) {
    const uint32_t ms = info.FixedInfo[FileVersionMsWord], ls = info.FixedInfo[FileVersionLsWord];
    wsprintfA(version, "%u.%u.%u.%u", unsigned(ms >> 16), unsigned(ms & 0xFFFF), unsigned(ls >> 16),
              unsigned(ls & 0xFFFF));
  }
  char line[LineSize];
  wsprintfA(line,
            "  Base=%08X Size=%08X TimeDateStamp=%08X SizeOfImage=%08X Version=%s Path=%s\r\n",
            uint32_t(uintptr_t(base)), extent, stamp, sizeOfImage, version, path);
  unsigned used = 0;
  auto put = [&](const char* piece) {
    unsigned length = unsigned(lstrlenA(piece));
    if (used + length >= size) return;
    for (unsigned i = 0; i < length; ++i) text[used + i] = piece[i];
    used += length;
  };
  put(line);
  CodeView record;
  if (FindCodeView(image, &record)) {
    const uint8_t* g = record.Guid;
    wsprintfA(
        line,
        "    CodeView: GUID={%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X} Age=%u PDB=%s\r\n",
        Get32(g), Get16(g + 4), Get16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15],
        record.Age, record.Pdb);
    put(line);
  }
  if (size) text[used] = 0;
  return used;
}

void WriteModulesSection(ReportText& out) {
  out.Put("\r\nModules:\r\n");
  LoaderWalk walk;
  if (!StartLoaderWalk(&walk)) return;
  unsigned faults = 0;
  LoaderEntry entry;
  while (!ReportTimeUp() && faults < MaxModuleFaults &&
         NextLoaderEntry(&walk, MaxModules, &entry)) {
    uint32_t base = entry.Base, extent = entry.Size;
    uint32_t units = entry.NameBytes / 2, buffer = entry.NameBuffer;
    WCHAR wide[PathSize];
    if (units > PathSize - 1) units = PathSize - 1;
    units = SafeRead(buffer, wide, units * 2) / 2;
    char path[PathSize];
    NarrowText(wide, int(units), path, sizeof path);
    // A module whose headers or file fault costs its own lines only.
    auto lines = [&] {
      char text[ModuleTextSize];
      out.Put(text, FormatModuleLines(reinterpret_cast<const void*>(uintptr_t(base)), extent, path,
                                      text, sizeof text));
    };
    StepFault fault;
    if (GuardedCall(lines, &fault)) {
      faults = 0;
    } else {
      out.Flush();
      WriteStepFault(out.File, "Modules", fault);
      ++faults;
    }
  }
}

void WriteReportAppendix(ReportText& out, EXCEPTION_POINTERS* exceptionPointers) {
  const ReportOptions& options = CurrentReportOptions();
  if (options.ExtraSections) {
    WriteModulesSection(out);
    auto annotations = [&] { WriteAnnotationsSection(out); };
    RunReportStep(out, "Annotations", annotations);
  }
  // Last, so that a dump that fails or faults can cost nothing of the text.
  if (options.Minidump && HaveReportTime) WriteDumpAndLine(out, exceptionPointers);
  HaveReportTime = false;
}
