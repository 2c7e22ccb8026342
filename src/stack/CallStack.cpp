// Lines that both call-stack writers share, and the public entries that walk
// the faulting thread's stack.
#include "stack/CallStack.h"

#include <string.h>

#include "disasm/ListingText.h"
#include "image/LogicalAddress.h"
#include "image/PeFormat.h"
#include "image/PeImage.h"
#include "stack/StackDump.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"
#include "support/SafeMemory.h"
#include "support/ReportFile.h"
#include "version/FileVersionData.h"
#include "support/Limits.h"

namespace {
void PutDumpLine(void* context, const char* line, uint32_t length) {
  static_cast<ReportText*>(context)->Put(line, length);
}

void PutStackDump(ReportText& out, uint32_t first, uint32_t extent, const StackBounds& bounds) {
  if (bounds.High <= bounds.Low) return;
  DumpStackRangeBounded(first, extent, bounds.Low, bounds.High - 1, PutDumpLine, &out);
}

// How many regions of one allocation AllocationEnd asks about at most.
const int MaxStackRegions = 64;

// The end of the allocation that begins at base, region by region; a bounded
// number of questions, as a stack is one or a few regions.
uint32_t AllocationEnd(const MEMORY_BASIC_INFORMATION& first) {
  uint64_t end = uint64_t(uintptr_t(first.BaseAddress)) + first.RegionSize;
  for (int i = 0; i < MaxStackRegions && end < 0x100000000ull; ++i) {
    MEMORY_BASIC_INFORMATION next;
    if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(end)), &next, sizeof next) == 0) break;
    if (next.AllocationBase != first.AllocationBase || next.State == MEM_FREE) break;
    end = uint64_t(uintptr_t(next.BaseAddress)) + next.RegionSize;
  }
  return end >= 0x100000000ull ? 0xFFFFFFFFu : uint32_t(end);
}
}  // namespace

StackBounds WalkedStack(const ThreadStack& stack, uint32_t esp) {
  StackBounds bounds = {stack.Limit, stack.Base};
  if (bounds.Holds(esp)) return bounds;
  // ESP elsewhere: the thread runs on a stack of its own making. Its frames
  // and dumps stay inside that allocation; the thread block's stack is
  // another thread's business by now (dumping it whole is megabytes of
  // nothing).
  bounds.Low = bounds.High = 0;
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(esp)), &info, sizeof info) == 0 ||
      info.State != MEM_COMMIT)
    return bounds;
  bounds.Low = uint32_t(uintptr_t(info.AllocationBase));
  bounds.High = AllocationEnd(info);
  return bounds;
}

void WriteCallStackHeadings(ReportText& out) {
  out.Put("\r\nCall stack:\r\n");
  out.Put("Address   Frame\r\n");
}

void WriteFrameHead(ReportText& out, char* line, uint32_t code, uint32_t frame, const char* module,
                    uint32_t section, uint32_t offset) {
  // The length as the text holds it: a cut line from wsprintfA ends at its terminator.
  wsprintfA(line, "%08X  %08X\r\n", code, frame);
  out.Put(line);
  wsprintfA(line, "    Filename: %s\r\n", module);
  out.Put(line);
  wsprintfA(line, "    Logical Address: %04lX:%08lX\r\n", DWORD(section), DWORD(offset));
  out.Put(line);
}

void WriteNearestExport(ReportText& out, char* line, uint32_t code) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(code)), &info, sizeof info) == 0) return;
  const char* name = nullptr;
  uint32_t start = 0;
  // An export whose name cannot be read gets no line: there is nothing to name.
  if (!FindModuleNearestExport(info.AllocationBase, code, &name, &start) || !name) return;
  wsprintfA(line, "    Nearest export: %hs+0x%X\r\n", name, code - start);
  out.Put(line);
}

namespace {
// Process-wide: the bytes of the running report's call stacks so far, while
// its call-stack step is under way.
bool BudgetShared;
uint32_t BudgetSpent;
}  // namespace

void BeginCallStackBudget() {
  BudgetShared = true;
  BudgetSpent = 0;
}

void EndCallStackBudget() { BudgetShared = false; }

void WriteVersionSection(ReportText& out, const ModuleNameList& modules, uint32_t spentBefore) {
  out.Put("\r\nFile Version Data:\r\n");
  // The version records are read without the process heap and the loader lock.
  // Each block behind a guard of its own: a damaged module file costs its block only.
  for (const ModuleName* node = modules.Head; node; node = node->Next) {
    if (spentBefore + out.Total >= VersionBlockBudget) {
      uint32_t left = 0;
      for (; node; node = node->Next) ++left;
      char line[LineSize];
      wsprintfA(line, "*** %u version blocks left out: the call stack passed %u KB\r\n", left,
                VersionBlockBudget / 1024);
      out.Put(line);
      break;
    }
    struct Block {
      ReportText& Out;
      const char* Name;
    } block = {out, node->Name};
    RunReportStep(
        out, "file version data",
        [](void* p) {
          WriteFileVersionData(static_cast<Block*>(p)->Out, static_cast<Block*>(p)->Name);
        },
        &block);
  }
  out.Flush();
}

bool ModuleLookup::SameImage(uint32_t base) const {
  // TimeDateStamp through SizeOfImage, in one read.
  const uint32_t first = pe::NtFileHeaderField(pe::FileHeader::TimeDateStamp);
  const uint32_t last = pe::NtOptionalField(pe::OptionalHeader::SizeOfImage);
  uint8_t header[last + 4 - first];
  if (SafeRead(NtHeaders + first, header, sizeof header) != sizeof header) return false;
  return base == Base && pe::Get32(header) == Stamp &&
         pe::Get32(header + (last - first)) == ImageSize;
}

bool ModuleLookup::Remember(uint32_t base, const char* name) {
  Valid = false;
  using pe::NtFileHeaderField;
  namespace sh = pe::SectionHeader;
  uint8_t field[4];
  if (SafeRead(base + pe::DosHeader::e_lfanew, field, 4) != 4) return false;
  uint32_t nt = base + pe::Get32(field);
  if (SafeRead(nt + NtFileHeaderField(pe::FileHeader::NumberOfSections), field, 2) != 2)
    return false;
  const uint32_t count = pe::Get16(field);
  if (SafeRead(nt + NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader), field, 2) != 2)
    return false;
  const uint32_t optionalSize = pe::Get16(field);
  if (count > MaxSections) return false;
  if (SafeRead(nt + NtFileHeaderField(pe::FileHeader::TimeDateStamp), field, 4) != 4) return false;
  Stamp = pe::Get32(field);
  if (SafeRead(nt + pe::NtOptionalField(pe::OptionalHeader::SizeOfImage), field, 4) != 4)
    return false;
  ImageSize = pe::Get32(field);
  uint32_t header = nt + pe::NtSectionTable(optionalSize);
  for (uint32_t i = 0; i < count; ++i, header += sh::Size) {
    // VirtualSize up to the end of SizeOfRawData, as the logical-address lookup reads them.
    uint8_t bytes[sh::SizeOfRawData + 4 - sh::VirtualSize];
    if (SafeRead(header + sh::VirtualSize, bytes, sizeof bytes) != sizeof bytes) return false;
    Sections[i][0] = pe::Get32(bytes + (sh::VirtualAddress - sh::VirtualSize));
    Sections[i][1] = LogicalSectionSpan(pe::Get32(bytes),
                                        pe::Get32(bytes + (sh::SizeOfRawData - sh::VirtualSize)));
  }
  Base = base;
  NtHeaders = nt;
  SectionCount = count;
  lstrcpynA(Name, name, sizeof Name);
  Valid = true;
  return true;
}

bool ModuleLookup::Find(uint32_t address, char* name, uint32_t nameSize, uint32_t* section,
                        uint32_t* offset) {
  MEMORY_BASIC_INFORMATION info;
  if (Valid && address != 0 &&
      VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) != 0 &&
      info.State == MEM_COMMIT && info.Type == MEM_IMAGE &&
      uint32_t(uintptr_t(info.AllocationBase)) == Base && SameImage(Base)) {
    uint32_t rva = address - Base;
    for (uint32_t i = 0; i < SectionCount; ++i) {
      if (Sections[i][0] <= rva && rva - Sections[i][0] < Sections[i][1]) {
        lstrcpynA(name, Name, int(nameSize));
        *section = i + 1;
        *offset = rva - Sections[i][0];
        return true;
      }
    }
    return false;  // in the module, in none of its sections: as the full lookup says
  }
  if (!LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(address)), name, nameSize,
                            section, offset))
    return false;
  if (VirtualQuery(reinterpret_cast<const void*>(uintptr_t(address)), &info, sizeof info) != 0 &&
      info.Type == MEM_IMAGE)
    Remember(uint32_t(uintptr_t(info.AllocationBase)), name);
  return true;
}

bool ExtendedFrameLines;

void SetCallStackExtended(bool extended) { ExtendedFrameLines = extended; }

StackWriter::StackWriter(HANDLE file, const CONTEXT* context, const ThreadStack& stack)
    : Symbols(nullptr), SymbolContext(nullptr), SymbolSource(nullptr), Count(0), LastCode(0),
      LastFrame(0), Bounds(WalkedStack(stack, context->Esp)), File(file),
      Facts(WriterScanFacts(this)), Out(file), SpentBefore(BudgetShared ? BudgetSpent : 0),
      ShortNoted(false), SizeLeftOut(0), DumpStart(context->Esp) {
  WriteCallStackHeadings(Out);
}

void StackWriter::NoteCrossing(const EarlierException& earlier) {
  if (Count >= HeadFrameBlocks) return;  // among the left-out or last frames
  wsprintfA(Line, "*** Walk crosses into the earlier exception %08X at %08X\r\n", earlier.Code,
            earlier.Eip);
  Out.Put(Line);
  Out.Flush();
}

bool StackWriter::Add(uint32_t code, uint32_t frame, FrameOrigin origin) {
  char module[PathSize];
  memset(module, 0, sizeof module);
  uint32_t section = 0, offset = 0;
  if (!Lookup.Find(code, module, sizeof module, &section, &offset)) return false;
  module[sizeof module - 1] = 0;
  const ModuleName* node = AddModuleName(&Modules, module);
  uint32_t dumpStart = DumpStart;
  DumpStart = frame;
  ++Count;
  LastCode = code;
  LastFrame = frame;
  if (Count <= HeadFrameBlocks) {
    WriteBlock(Count, code, frame, dumpStart, module, section, offset, origin);
    return true;
  }
  // Past the head: only the last few are kept, to be written at the end.
  Kept& kept = Tail[(Count - HeadFrameBlocks - 1) % TailFrameBlocks];
  kept.Code = code;
  kept.Frame = frame;
  kept.DumpStart = dumpStart;
  kept.Section = section;
  kept.Offset = offset;
  kept.Module = node;
  kept.Origin = origin;
  return true;
}

void StackWriter::Finish() {
  uint32_t past = Count > HeadFrameBlocks ? Count - HeadFrameBlocks : 0;
  uint32_t kept = past < TailFrameBlocks ? past : TailFrameBlocks;
  if (past > kept) {
    wsprintfA(Line, "*** %u frames left out: frames %u to %u of %u\r\n", past - kept,
              HeadFrameBlocks + 1, HeadFrameBlocks + past - kept, Count);
    Out.Put(Line);
  }
  for (uint32_t n = Count - kept + 1; n <= Count; ++n) {
    const Kept& k = Tail[(n - HeadFrameBlocks - 1) % TailFrameBlocks];
    char module[PathSize];
    const char* name = k.Module ? k.Module->Name : nullptr;
    uint32_t section = k.Section, offset = k.Offset;
    if (!name) {
      // No node could be had for it: ask again.
      memset(module, 0, sizeof module);
      if (!LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(k.Code)), module,
                                sizeof module, &section, &offset))
        continue;
      module[sizeof module - 1] = 0;
      name = module;
    }
    WriteBlock(n, k.Code, k.Frame, k.DumpStart, name, section, offset, k.Origin);
  }
  if (SizeLeftOut != 0) {
    wsprintfA(Line, "*** %u frames left out: the call stack passed %u KB\r\n", SizeLeftOut,
              ShortBlockBudget / 1024);
    Out.Put(Line);
  }
  WriteVersionSection(Out, Modules, SpentBefore);
  NoteSpent();
}

void StackWriter::WriteBlock(uint32_t number, uint32_t code, uint32_t frame, uint32_t dumpStart,
                             const char* module, uint32_t section, uint32_t offset,
                             FrameOrigin origin) {
  if (Spent() >= ShortBlockBudget) {
    ++SizeLeftOut;
    return;
  }
  const bool full = Spent() < FullBlockBudget;
  if (!full && !ShortNoted) {
    ShortNoted = true;
    wsprintfA(Line,
              "*** Frames from %u on without code listing and stack dump: the call stack passed "
              "%u KB\r\n",
              number, FullBlockBudget / 1024);
    Out.Put(Line);
  }
  WriteFrameHead(Out, Line, code, frame, module, section, offset);
  if (Symbols) {
    uint32_t displacement = 0;
    StepFault fault;
    const char* name = nullptr;
    int found = Symbols(SymbolContext, code, &name, &displacement, &fault);
    if (found > 0) {
      wsprintfA(Line, "    Nearest symbol: %hs+0x%X\r\n", name, displacement);
      Out.Put(Line);
      if (const char* source = SymbolSource ? SymbolSource(SymbolContext) : nullptr)
        Out.Put(source);
    } else if (found < 0) {
      Out.Flush();
      WriteStepFault(File, "SymGetSymFromAddr", fault);
    }
  }
  WriteNearestExport(Out, Line, code);
  if (origin != FrameOrigin::Chain && ExtendedFrameLines)
    Out.Put(origin == FrameOrigin::Scanned ? "    Found by: stack scan\r\n"
                                           : "    Found by: unwind data\r\n");
  if (!full) {
    Out.Flush();
    NoteSpent();
    return;
  }
  char listing[ListingTextSize];
  Out.Put(listing, FormatCodeListing(code, listing));
  Out.Put("    Stack Dump\r\n");
  if (frame > dumpStart) PutStackDump(Out, dumpStart, frame - dumpStart - 1, Bounds);
  Out.Flush();
  NoteSpent();
}

void StackWriter::NoteSpent() {
  // After each block, so that a walk that faults as a whole has counted what it wrote.
  if (BudgetShared) BudgetSpent = Spent();
}

void WriteFrameChainStack(HANDLE file, const CONTEXT* context) {
  WriteFrameChainStackOn(file, context, FaultingThreadStack());
}

void WriteDebugHelpStack(HANDLE file, const CONTEXT* context) {
  WriteDebugHelpStackOn(file, context, FaultingThreadStack());
}
