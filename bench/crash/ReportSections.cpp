// Where a report's time goes, section by section, under Wine. Run by hand from
// the win32 build's bin directory:
//   report_sections.exe [depth [repetitions of the frame-pointer walk]]
// The program recurses to the depth, captures its context there and, with the
// stack still in place, times each piece of a report over every frame of that
// stack: the logical address, the nearest export, the code listing, the stack
// dump, the frame lines, the debug-help calls (SymInitialize, StackWalk,
// SymGetSymFromAddr, SymCleanup), the version section and the plain cost of a
// WriteFile and a wsprintfA per line. Then whole call-stack sections and a
// whole report, for comparison with the sum.
#include <windows.h>
// After windows.h, which it needs.
#include <dbghelp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disasm/CodeListing.h"
#include "disasm/LineLayout.h"
#include "disasm/ListingText.h"
#include "handler/CrashReport.h"
#include "image/LogicalAddress.h"
#include "image/PeImage.h"
#include "stack/CallStack.h"
#include "stack/StackDump.h"
#include "stack/StackWalk.h"
#include "support/LoaderList.h"
#include "support/ReportText.h"
#include "support/SafeMemory.h"
#include "version/FileVersionData.h"

namespace {
// Size of Frames, and so the limit for CollectFrames; the StackWalk timing stops at the same
// number of steps. main keeps the recursion depth at least 16 below it.
const int MaxFrames = 4096;
}
int ReadsCount;
namespace {
// One entry of the frame-pointer chain: Code is the captured Eip for the first entry and a return
// address for the later ones, and FrameAddress is the Ebp value that belongs with it.
struct Frame {
  uint32_t Code, FrameAddress;
};
Frame Frames[MaxFrames];
int FrameCount;
// Filled once in Recurse and from then on the common starting point of the timed walks and
// reports. A walk that changes its context must work on a copy, or the sections after it would
// measure another stack.
CONTEXT Captured;
char ReportPath[MAX_PATH];
double TicksPerUs;
int Repeat;

// Needs TicksPerUs, which main sets before the recursion starts. With a counter of 10,000,000
// ticks a second TicksPerUs is 10, so 25,000 ticks read as 2500 us.
double NowUs() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / TicksPerUs;
}

// CREATE_ALWAYS empties the file, so the size read after a section is that section's alone. The
// handle is shared for reading but not for writing, so the previous one must be closed before the
// next call. The caller closes the handle.
HANDLE OpenReport() {
  return CreateFileA(ReportPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The frames as the frame-pointer walk would meet them: only those in a module.
void CollectFrames() {
  uint32_t code = Captured.Eip, frame = Captured.Ebp;
  FrameCount = 0;
  while (code != 0 && FrameCount < MaxFrames) {
    char module[PathSize];
    uint32_t section, offset;
    // An address that belongs to no module ends the collection, and that frame is not stored.
    if (!LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(code)), module, sizeof module,
                              &section, &offset))
      break;
    // Stored before its links are read, so the outermost frame still counts when the chain ends or
    // cannot be read there.
    Frames[FrameCount++] = {code, frame};
    uint32_t links[2];
    if (SafeRead(frame, links, sizeof links) != sizeof links) break;
    // The saved frame pointer must lie strictly above the current one and be a multiple of 4,
    // which also rules out a loop in the chain. From frame 0x1000, a link of 0x1020 is followed,
    // while 0x1000, 0x0FF0 and 0x1022 end the walk, as does a zero return address.
    if (links[0] <= frame || (links[0] & 3) || links[1] == 0) break;
    frame = links[0];
    code = links[1];
  }
}

// Callers pass NowUs() - t as an argument, so the clock is read before the printing starts and
// console output stays out of the figure. 1500 us over 1000 frames prints as 1.50 us/frame; a
// count of 0 prints 0.00 instead of dividing.
void Row(const char* what, double totalUs, int count, const char* unit) {
  printf("  %-44s %11.1f us  %9.2f us/%s  (%d)\n", what, totalUs, count ? totalUs / count : 0.0,
         unit, count);
}

// Looks the size up by path, so it also works once the handle is closed. Gives the low 32 bits of
// the size, or 0 if the attributes cannot be read.
size_t FileSize() {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(ReportPath, GetFileExInfoStandard, &data)) return 0;
  return data.nFileSizeLow;
}

// Must run below the Recurse frame that filled Captured, while that frame and its callers are
// still live, because the pieces read the real stack memory. First come the single pieces over the
// collected frames, then the cost per line, then the debug-help calls, and last the whole sections
// that the pieces can be compared with.
void Profile() {
  ThreadStack stack = CurrentThreadStack();
  CollectFrames();
  int n = FrameCount;
  printf("frames met by the frame-pointer walk: %d\n\nper-frame pieces (sum over all frames):\n",
         n);
  HANDLE file = OpenReport();
  char line[LineSize];
  double t;

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    char module[PathSize];
    memset(module, 0, sizeof module);
    uint32_t section, offset;
    LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(Frames[i].Code)), module,
                         sizeof module, &section, &offset);
  }
  Row("logical address (LookupLogicalAddress)", NowUs() - t, n, "frame");

  t = NowUs();
  {
    // The list lives in an inner block, so whatever its destruction costs falls inside the
    // measured time. The difference from the row before is the price of AddModuleName.
    ModuleNameList modules;
    for (int i = 0; i < n; ++i) {
      char module[PathSize];
      memset(module, 0, sizeof module);
      uint32_t section, offset;
      LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(Frames[i].Code)), module,
                           sizeof module, &section, &offset);
      AddModuleName(&modules, module);
    }
  }
  Row("  the same plus AddModuleName", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(reinterpret_cast<const void*>(uintptr_t(Frames[i].Code)), &info, sizeof info);
  }
  // A baseline for the next row, whose loop makes the same query first to find the module's base.
  Row("VirtualQuery alone", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(reinterpret_cast<const void*>(uintptr_t(Frames[i].Code)), &info, sizeof info);
    const char* name;
    uint32_t start;
    // For an address inside a loaded image, AllocationBase is the address the module is loaded at.
    FindModuleNearestExport(info.AllocationBase, Frames[i].Code, &name, &start);
  }
  Row("nearest export (PeImage + FindNearestExport)", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    // A new ReportText for each frame, so setting it up and finishing it are part of the cost per
    // frame. The other loops that write frame by frame do the same.
    ReportText out(file);
    WriteNearestExport(out, line, Frames[i].Code);
  }
  Row("  the line written (WriteNearestExport)", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    char text[ListingTextSize];
    FormatCodeListing(Frames[i].Code, text);
  }
  Row("code listing text (FormatCodeListing)", NowUs() - t, n, "frame");

  {
    // How many windows the listing decodes before one lands on the address.
    long tries = 0, decoded = 0;
    for (int i = 0; i < n; ++i) {
      // x86 instructions vary in length, so decoding from an arbitrary byte may step over the
      // wanted address. Each try starts one byte later and is one byte shorter, which keeps the
      // end at Code + ListingReach. With a reach of 16, k = 3 would start at Code - 13 and take 29
      // bytes. The last try starts at the address itself.
      for (uint32_t k = 0; k <= ListingReach; ++k) {
        ++tries;
        CodeWindow window(Frames[i].Code - ListingReach + k, 2 * ListingReach - k);
        uint32_t length, address;
        bool found = false;
        // Decoding goes on to the end of the window even after the address is met, so decoded
        // counts whole windows and not just the part before the address.
        while (DecodeNext(window, length, address)) {
          ++decoded;
          found = found || address == Frames[i].Code;
        }
        if (found) break;
      }
    }
    printf("    (%.2f tries and %.1f decoded instructions a listing)\n", double(tries) / n,
           double(decoded) / n);
  }
  t = NowUs();
  for (int i = 0; i < n; ++i) {
    ReportText out(file);
    WriteCodeListing(out, Frames[i].Code);
  }
  Row("  the listing written (WriteCodeListing)", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    uint8_t bytes[128];
    // Covers the 64 bytes before the address and the 64 from it on.
    SafeRead(Frames[i].Code - 64, bytes, sizeof bytes);
  }
  Row("  one SafeRead of the 128 bytes", NowUs() - t, n, "frame");

  t = NowUs();
  for (int i = 0; i < n; ++i) {
    ReportText out(file);
    WriteFrameHead(out, line, Frames[i].Code, Frames[i].FrameAddress, "C:\\dir\\module.exe", 1,
                   0x1234);
  }
  Row("frame line, file name, logical address (one write)", NowUs() - t, n, "frame");

  size_t before = FileSize();
  t = NowUs();
  // The first range starts at the captured stack pointer and each later one at the frame address
  // before it, so neighbouring ranges meet and no part of the stack is dumped twice.
  uint32_t dumpStart = Captured.Esp;
  for (int i = 0; i < n; ++i) {
    uint32_t frame = Frames[i].FrameAddress;
    // A frame that is not above the start has nothing to dump, and the unsigned subtraction below
    // would wrap. With a start of 0x1000 and a frame at 0x1020 the call gets 0x1F.
    if (frame > dumpStart) {
      // One frame's dump, written the way a frame block writes it.
      ReportText out(file);
      DumpStackRange(
          dumpStart, frame - dumpStart - 1, stack.Limit, stack.Base - 1,
          [](void* context, const char* text, uint32_t length) {
            // The lambda captures nothing, so that it can serve as a plain callback function; the
            // ReportText reaches it through the context pointer.
            static_cast<ReportText*>(context)->Put(text, length);
          },
          &out);
    }
    dumpStart = frame;
  }
  // Taken before the flush, which is there to bring the file's size up to date for FileSize and is
  // no part of the dump's cost.
  double dumpUs = NowUs() - t;
  FlushFileBuffers(file);
  // An estimate, since shorter lines count as fractions of a full one: 103,000 bytes give 1000
  // lines.
  size_t dumpLines = (FileSize() - before) / 103;  // a full dump line is 101 characters and CR LF
  Row("stack dump (DumpStackRange)", dumpUs, n, "frame");
  Row("  per dump line, about", dumpUs, int(dumpLines), "line");

  // The version section: the first time reads each file, later ones come from the cache.
  {
    ModuleNameList modules;
    for (int i = 0; i < n; ++i) {
      char module[PathSize];
      memset(module, 0, sizeof module);
      uint32_t section, offset;
      LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(Frames[i].Code)), module,
                           sizeof module, &section, &offset);
      AddModuleName(&modules, module);
    }
    // The unit of the two rows below is an entry of the module list, not a frame. The list is
    // built before the clock starts.
    int count = 0;
    for (ModuleName* m = modules.Head; m; m = m->Next) ++count;
    ReportText out(file);
    t = NowUs();
    WriteVersionSection(out, modules);
    Row("version section, first report (files read)", NowUs() - t, count, "module");
    t = NowUs();
    WriteVersionSection(out, modules);
    Row("version section, later report (cached)", NowUs() - t, count, "module");
  }

  printf("\nper line:\n");
  const int lines = 20000;
  static const char text[] = "    Logical Address: 0001:00000829\r\n";
  t = NowUs();
  for (int i = 0; i < lines; ++i) {
    DWORD written;
    // sizeof text includes the terminating zero, which is not written.
    WriteFile(file, text, sizeof text - 1, &written, nullptr);
  }
  Row("WriteFile of one 36-byte line", NowUs() - t, lines, "line");
  t = NowUs();
  for (int i = 0; i < lines; ++i) wsprintfA(line, "%08X  %08X\r\n", i, i * 16);
  Row("wsprintfA of one frame line", NowUs() - t, lines, "line");
  CloseHandle(file);

  printf("\ndebug-help library:\n");
  t = NowUs();
  bool loaded = LoadDebugHelp();
  Row("LoadDebugHelp, first (load, SymInitialize)", NowUs() - t, 1, "call");
  if (loaded) {
    // GetModuleHandleA adds no reference, so the handle and the functions taken from it depend on
    // the library that LoadDebugHelp loaded staying in place.
    HMODULE imagehlp = GetModuleHandleA("IMAGEHLP.DLL");
    typedef DWORD(WINAPI * SymGetOptionsFn)(void);
    // The cast goes through void (*)(void) because GCC's warning about casts between unlike
    // function types exempts that type. The casts through Any below do the same.
    SymGetOptionsFn options = reinterpret_cast<SymGetOptionsFn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(imagehlp, "SymGetOptions")));
    if (options) printf("    (options during the report: %08lX)\n", options());
    // What a report pays for each module its walk meets: SymLoadModule with
    // the loader's path, here for every module of the process (which also
    // gives the raw calls below the symbols an invading start would have).
    typedef DWORD(WINAPI * SymLoadModuleFn)(HANDLE, HANDLE, PCSTR, PCSTR, DWORD, DWORD);
    SymLoadModuleFn loadModule = reinterpret_cast<SymLoadModuleFn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(imagehlp, "SymLoadModule")));
    LoaderWalk modules;
    if (loadModule && StartLoaderWalk(&modules)) {
      LoaderEntry entry;
      int count = 0;
      t = NowUs();
      while (NextLoaderEntry(&modules, 4096, &entry)) {
        char path[PathSize];
        if (LoadedModuleFileName(reinterpret_cast<HMODULE>(uintptr_t(entry.Base)), path,
                                 sizeof path) == 0)
          continue;
        // Counts the calls that returned a nonzero base. The time also covers the loader walk, the
        // file name lookups and the calls that returned zero, so the figure per module includes
        // them.
        count +=
            loadModule(GetCurrentProcess(), nullptr, path, nullptr, entry.Base, entry.Size) != 0;
      }
      Row("SymLoadModule, one module met", NowUs() - t, count, "module");
    }
    typedef BOOL(WINAPI * StackWalkFn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME, PVOID,
                                       PREAD_PROCESS_MEMORY_ROUTINE, PFUNCTION_TABLE_ACCESS_ROUTINE,
                                       PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE);
    typedef BOOL(WINAPI * SymGetSymFromAddrFn)(HANDLE, DWORD, PDWORD, PIMAGEHLP_SYMBOL);
    typedef void (*Any)(void);
    StackWalkFn walk =
        reinterpret_cast<StackWalkFn>(reinterpret_cast<Any>(GetProcAddress(imagehlp, "StackWalk")));
    SymGetSymFromAddrFn symbol = reinterpret_cast<SymGetSymFromAddrFn>(
        reinterpret_cast<Any>(GetProcAddress(imagehlp, "SymGetSymFromAddr")));
    PFUNCTION_TABLE_ACCESS_ROUTINE table = reinterpret_cast<PFUNCTION_TABLE_ACCESS_ROUTINE>(
        reinterpret_cast<Any>(GetProcAddress(imagehlp, "SymFunctionTableAccess")));
    PGET_MODULE_BASE_ROUTINE base = reinterpret_cast<PGET_MODULE_BASE_ROUTINE>(
        reinterpret_cast<Any>(GetProcAddress(imagehlp, "SymGetModuleBase")));

    // The walk over the whole stack with a given read routine: the steps it took.
    auto timedWalk = [&](const char* what, PREAD_PROCESS_MEMORY_ROUTINE read) {
      // StackWalk may change the context it is given, so each walk gets its own copy and Captured
      // stays as it was for the next one.
      CONTEXT walked = Captured;
      STACKFRAME frame;
      // StackWalk keeps its state between steps in this structure, so a new walk must start from
      // zeros, with just the program counter, frame and stack addresses filled in.
      memset(&frame, 0, sizeof frame);
      frame.AddrPC.Offset = Captured.Eip;
      frame.AddrPC.Mode = AddrModeFlat;
      frame.AddrFrame.Offset = Captured.Ebp;
      frame.AddrFrame.Mode = AddrModeFlat;
      frame.AddrStack.Offset = Captured.Esp;
      frame.AddrStack.Mode = AddrModeFlat;
      int steps = 0;
      double start = NowUs();
      // Stops at MaxFrames steps, when StackWalk fails, or at a frame address of zero; that last
      // frame is not counted.
      while (steps < MaxFrames &&
             walk(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), GetCurrentThread(), &frame, &walked,
                  read, table, base, nullptr) &&
             frame.AddrFrame.Offset != 0)
        ++steps;
      Row(what, NowUs() - start, steps, "frame");
      return steps;
    };
    timedWalk("StackWalk, no read routine", nullptr);
    // Again through SafeRead alone, and with the walk's own routine (SafeRead
    // and the last readable regions), as a report walks.
    struct Reads {
      // A static member cannot use the locals of Profile, so the count goes to the file-level
      // ReadsCount. A short read reports the bytes it got but returns FALSE: 2 of 4 bytes sets
      // read to 2 and fails.
      static BOOL CALLBACK Read(HANDLE, DWORD address, PVOID buffer, DWORD size, PDWORD read) {
        ++ReadsCount;
        uint32_t got = SafeRead(address, buffer, size);
        if (read) *read = got;
        return got == size;
      }
    };
    int steps = timedWalk("StackWalk, SafeRead read routine", Reads::Read);
    printf("    (%.1f reads a frame)\n", steps ? double(ReadsCount) / steps : 0.0);
    // Clears the remembered regions so that this walk starts with none; the call after the walk
    // keeps its regions from serving later sections.
    ForgetReadRegions();
    timedWalk("StackWalk, the walk's read routine", ReadOwnMemory);
    ForgetReadRegions();
    int tableCalls = 0;
    t = NowUs();
    for (int i = 0; i < n; ++i) tableCalls += table(GetCurrentProcess(), Frames[i].Code) != nullptr;
    Row("SymFunctionTableAccess", NowUs() - t, n, "frame");
    t = NowUs();
    for (int i = 0; i < n; ++i) tableCalls += base(GetCurrentProcess(), Frames[i].Code) != 0;
    Row("SymGetModuleBase", NowUs() - t, n, "frame");

    // The union gives the symbol record room for a name behind its one-character Name array. Five
    // 4-byte fields come first, so a name of 512 characters takes bytes 20 to 531 of the 537.
    union {
      IMAGEHLP_SYMBOL Symbol;
      char Bytes[537];
    } record;
    int found = 0;
    t = NowUs();
    for (int i = 0; i < n; ++i) {
      memset(&record, 0, sizeof record);
      record.Symbol.SizeOfStruct = 536;
      record.Symbol.MaxNameLength = 512;
      DWORD displacement = 0;
      found += symbol(GetCurrentProcess(), Frames[i].Code, &displacement, &record.Symbol) ? 1 : 0;
    }
    Row("SymGetSymFromAddr", NowUs() - t, n, "frame");
    printf("    (%d of %d frames had a symbol)\n", found, n);

    t = NowUs();
    // Ends the session that the calls above shared. The second LoadDebugHelp is paired with a
    // cleanup as well, so the whole sections below start without a session open.
    DebugHelpCleanup();
    Row("SymCleanup", NowUs() - t, 1, "call");
    t = NowUs();
    LoadDebugHelp();
    Row("LoadDebugHelp, second report", NowUs() - t, 1, "call");
    DebugHelpCleanup();
  }

  printf("\nwhole sections (a fresh file each):\n");
  file = OpenReport();
  t = NowUs();
  WriteFrameChainStackOn(file, &Captured, stack);
  Row("WriteFrameChainStackOn", NowUs() - t, n, "frame");
  CloseHandle(file);
  // The size is read after the handle is closed, when everything the section wrote is in the file.
  printf("    %u bytes\n", unsigned(FileSize()));
  if (Repeat > 1) {
    // The frame-pointer walk alone, many times: its figure is small beside
    // the noise of one run under Wine.
    static double runs[1000];
    // runs holds 1000 entries, so a larger repetition count is cut to that.
    int count = Repeat < 1000 ? Repeat : 1000;
    for (int r = 0; r < count; ++r) {
      // Reopened for each run so that the file starts empty and does not grow from run to run.
      // Opening and closing stay outside the measured time.
      file = OpenReport();
      t = NowUs();
      WriteFrameChainStackOn(file, &Captured, stack);
      runs[r] = NowUs() - t;
      CloseHandle(file);
    }
    // An insertion sort in place: 5, 3, 4 becomes 3, 5, 4 and then 3, 4, 5. Afterwards runs[0] is
    // the minimum and runs[count / 2] the median; for an even count that is the upper of the two
    // middle values, the third smallest of 4.
    for (int a = 1; a < count; ++a)
      for (int b = a; b > 0 && runs[b - 1] > runs[b]; --b) {
        double x = runs[b];
        runs[b] = runs[b - 1];
        runs[b - 1] = x;
      }
    printf("  WriteFrameChainStackOn x%d: median %.1f us (%.2f us/frame), min %.1f us\n", count,
           runs[count / 2], runs[count / 2] / n, runs[0]);
  }
  if (loaded) {
    file = OpenReport();
    t = NowUs();
    LoadDebugHelp();
    double loadUs = NowUs() - t;
    WriteDebugHelpStackOn(file, &Captured, stack);
    // Must be worked out before t is moved below. If loading ends 300 us after t and the walk 1000
    // us after it, loadUs is 300 and walkUs 700.
    double walkUs = NowUs() - t - loadUs;
    // Once more in the same session: the symbols the first walk loaded are
    // there, so this is the walk's own cost per frame.
    HANDLE again = CreateFileA("again.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    double againStart = NowUs();
    WriteDebugHelpStackOn(again, &Captured, stack);
    double againUs = NowUs() - againStart;
    CloseHandle(again);
    DeleteFileA("again.txt");
    // Moves the start forward by the repeated walk, so that it drops out of allUs. With 300 us to
    // load, 700 to walk, 500 to walk again and 100 to clean up, 1600 us pass and allUs is 1100.
    // Creating and deleting again.txt still count in it. The rows are printed after the last
    // reading, so they do not.
    t += againUs;
    DebugHelpCleanup();
    double allUs = NowUs() - t;
    Row("LoadDebugHelp (a later report)", loadUs, 1, "call");
    Row("WriteDebugHelpStackOn", walkUs, n, "frame");
    Row("  again, symbols loaded", againUs, n, "frame");
    Row("  with LoadDebugHelp and SymCleanup", allUs, n, "frame");
    CloseHandle(file);
    printf("    %u bytes\n", unsigned(FileSize()));
  }
  file = OpenReport();
  // No exception is raised here. The record is made up as an access violation at the captured Eip,
  // and with Captured as its context the report starts from the same stack as the sections above.
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
  record.ExceptionAddress = reinterpret_cast<void*>(uintptr_t(Captured.Eip));
  EXCEPTION_POINTERS pointers = {&record, &Captured};
  t = NowUs();
  WriteCrashReport(file, &pointers, ReportPath);
  Row("WriteCrashReport (a later report)", NowUs() - t, n, "frame");
  CloseHandle(file);
  printf("    %u bytes\n", unsigned(FileSize()));
}

// Kept out of line so that each level has a stack frame of its own. For a depth of 3 the calls run
// 3, 2, 1, and the innermost captures the context and runs Profile before any level returns.
int __attribute__((noinline)) Recurse(int depth) {
  if (depth <= 1) {
    memset(&Captured, 0, sizeof Captured);
    Captured.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&Captured);
    Profile();
    return 0;
  }
  return Recurse(depth - 1) + 1;  // not a tail call
}
}  // namespace

int main(int argc, char** argv) {
  int depth = argc > 1 ? atoi(argv[1]) : 1000;
  // Zero, a negative number, text that atoi reads as 0, or anything above 4080 falls back to 1000.
  // The 16 entries held back leave room in Frames for the callers outside the recursion.
  if (depth < 1 || depth > MaxFrames - 16) depth = 1000;
  // The default of 0 leaves out the repeated frame-pointer walk, which needs at least 2.
  Repeat = argc > 2 ? atoi(argv[2]) : 0;
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  // Must be set before Recurse, because NowUs divides by it.
  TicksPerUs = double(frequency.QuadPart) / 1e6;
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  // GetTempPathA ends the path with a backslash, so no separator is added. The process id gives
  // runs at the same time files of their own.
  wsprintfA(ReportPath, "%sreport_sections_%lu.txt", temp, GetCurrentProcessId());
  printf("depth %d\n", depth);
  Recurse(depth);
  DeleteFileA(ReportPath);
  return 0;
}
