#pragma once
// The parts the two call-stack writers share, and the forms of the writers
// that take the stack to walk as a parameter (a report written on another
// thread, or a test's hand-built stack).
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "support/GuardedCall.h"
#include "support/ReportText.h"
#include "support/ThreadStack.h"
#include "support/Limits.h"
#include "stack/FrameChainWalk.h"
#include "stack/ModuleNames.h"
#include "stack/StackScan.h"

// The writers over a given stack.
void WriteFrameChainStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack);
void WriteDebugHelpStackOn(HANDLE file, const CONTEXT* context, const ThreadStack& stack);

// Per-frame lines shared by both writers. line is a LineSize buffer.
void WriteCallStackHeadings(ReportText& out);
// Frame line, file name line, logical address line.
void WriteFrameHead(ReportText& out, char* line, uint32_t code, uint32_t frame, const char* module,
                    uint32_t section, uint32_t offset);
void WriteNearestExport(ReportText& out, char* line, uint32_t code);
// "File Version Data" and one block for each module of the list; blocks that
// would begin with spentBefore + out.Total at VersionBlockBudget or more are
// left out.
void WriteVersionSection(ReportText& out, const ModuleNameList& modules, uint32_t spentBefore = 0);

// The part of the address space a walk treats as the faulting thread's stack,
// [Low, High): the stack the thread block names when ESP lies in it, else the
// allocation that holds ESP (a stack the thread made for itself). Empty when
// ESP lies in no memory at all.
struct StackBounds {
  uint32_t Low, High;
  bool Holds(uint32_t address) const { return address >= Low && address < High; }
};
StackBounds WalkedStack(const ThreadStack& stack, uint32_t esp);

// How many frame blocks a call stack writes at most: the first HeadFrameBlocks
// and the last TailFrameBlocks; the frames in between are walked (their
// modules still get version blocks) but left out, with one line in their place:
//   "*** %u frames left out: frames %u to %u of %u\r\n"
const uint32_t HeadFrameBlocks = 500;
const uint32_t TailFrameBlocks = 100;

// How many bytes a call stack writes at most, counted from its headings over
// every line its writer puts (the version section's included), so that no
// stack takes a report past 4 MB. Each frame's dump is bounded on its own
// (StackDumpBound, stack/StackDump.h). A frame block begins in full only
// while the count is below FullBlockBudget; after that frames are written in
// the short form (frame line, file name, logical address, nearest symbol and
// export: no code listing and no dump), once announced by
//   "*** Frames from %u on without code listing and stack dump: the call stack passed %u KB\r\n"
// From ShortBlockBudget on, frames are left out, counted in one line after
// the last frame block:
//   "*** %u frames left out: the call stack passed %u KB\r\n"
// From VersionBlockBudget on, the version blocks still to come are left out:
//   "*** %u version blocks left out: the call stack passed %u KB\r\n"
// A full block is at most about 120 KB (a cut dump, the listing's 5000
// characters and the head lines), a short one or a version block well under.
// A report whose debug-help call stack faulted as a whole writes a second one
// from the frame chain: between BeginCallStackBudget and EndCallStackBudget
// (the composer's call-stack step) both count against the one budget.
const uint32_t FullBlockBudget = 2560 * 1024;
const uint32_t ShortBlockBudget = 3072 * 1024;
const uint32_t VersionBlockBudget = 3328 * 1024;

// Symbol lookup for a frame's "Nearest symbol" line: 1 with the name and the
// displacement, 0 when there is none, -1 when the lookup faulted (*fault says
// how; the block gets the step-fault line instead).
typedef int (*SymbolLookup)(void* context, uint32_t code, const char** name, uint32_t* displacement,
                            StepFault* fault);

// The logical-address lookup of one walk, remembering the module met last:
// its base, name and section table, and what identifies its image (the
// header's TimeDateStamp and SizeOfImage). Each lookup still asks the system
// which allocation holds the address and reads the image's identity again, so
// a module unloaded during the walk (or another one mapped in its place) is
// never answered from what was remembered. Answers equal LookupLogicalAddress's.
class ModuleLookup {
 public:
  ModuleLookup() : Valid(false) {}
  bool Find(uint32_t address, char* name, uint32_t nameSize, uint32_t* section, uint32_t* offset);

 private:
  bool Remember(uint32_t base, const char* name);
  bool SameImage(uint32_t base) const;

  static const uint32_t MaxSections = 96;
  bool Valid;
  uint32_t Base, NtHeaders, Stamp, ImageSize, SectionCount;
  uint32_t Sections[MaxSections][2];  // VirtualAddress, span
  char Name[PathSize];
};

// Writes the frame blocks of one call stack, in walk order, and the version
// section after them; keeps the dump start, the module list and the bound.
class StackWriter {
 public:
  StackWriter(HANDLE file, const CONTEXT* context, const ThreadStack& stack);
  // Looks up the code address; false (nothing written) when it lies in no
  // module's section. Otherwise the frame is counted and written or kept.
  // A frame found otherwise than by the chain (or the system's walker) has
  // one line more in the extended form.
  bool Add(uint32_t code, uint32_t frame, FrameOrigin origin = FrameOrigin::Chain);
  // The line of a walk that crosses into an earlier exception.
  void NoteCrossing(const EarlierException& earlier);
  // The kept last frames, the left-out line, "File Version Data".
  void Finish();
  // Text of ours that must reach the file before a line written directly.
  void Flush() { Out.Flush(); }

  SymbolLookup Symbols;  // null: frame blocks have no symbol line
  void* SymbolContext;
  // The line under a symbol line that Symbols just gave, or null for none.
  const char* (*SymbolSource)(void* context);
  uint32_t Count;     // frames added so far
  uint32_t LastCode;  // the last frame added
  uint32_t LastFrame;
  StackBounds Bounds;
  HANDLE File;
  ScanFacts Facts;  // the platform's answers for the walk past the chain

 private:
  struct Kept {
    uint32_t Code, Frame, DumpStart, Section, Offset;
    const ModuleName* Module;
    FrameOrigin Origin;
  };
  // Frame `number` (1 for the first) in the form the size bounds allow.
  void WriteBlock(uint32_t number, uint32_t code, uint32_t frame, uint32_t dumpStart,
                  const char* module, uint32_t section, uint32_t offset, FrameOrigin origin);

  // The bytes counted against the budget: the report's earlier call stacks and this one's.
  uint32_t Spent() const { return SpentBefore + Out.Total; }
  void NoteSpent();

  ReportText Out;
  uint32_t SpentBefore;  // by the report's earlier call stacks
  bool ShortNoted;       // the line that opens the short blocks was written
  uint32_t SizeLeftOut;  // frames left out past ShortBlockBudget
  ModuleNameList Modules;
  ModuleLookup Lookup;
  uint32_t DumpStart;
  Kept Tail[TailFrameBlocks];
  char Line[LineSize];

  StackWriter(const StackWriter&) = delete;
  StackWriter& operator=(const StackWriter&) = delete;
};

// The debug-help walker's read routine over the own process, and the end of
// what it remembers (each walk starts and ends with ForgetReadRegions).
BOOL CALLBACK ReadOwnMemory(HANDLE process, DWORD address, PVOID buffer, DWORD size, PDWORD read);
void ForgetReadRegions();

// The frame-chain walk from a frame already written: reads the links of
// `frame` (tested first when it is not yet known good) and adds the frames
// they lead to. The first of the writer's frames uses this too. Where the
// chain stops early or jumps over a caller, the walk goes on past it
// (stack/StackScan.h) from the frame's code address and stack pointer.
void FollowFrameChain(StackWriter& writer, uint32_t code, uint32_t sp, uint32_t frame,
                      bool frameTested, bool returnAddress);

// For the system walker's frames: when its step from the frame at code
// (stack pointer sp) to the next one (nextCode, whose return address lies
// just below nextStack) jumps over a verified return address of that frame,
// the frames between are scanned for and added, up to the next one's.
void FillSkippedFrames(StackWriter& writer, uint32_t code, uint32_t sp, bool returnAddress,
                       uint32_t nextCode, uint32_t nextStack);
// When the frame just added (code, stack pointer sp) is the system's
// exception dispatcher and the earlier exception's context lies above it:
// the crossing line, and the walk goes on from that context. True then.
bool WalksOnPastTheDispatcher(StackWriter& writer, uint32_t code, uint32_t sp);
// Where the system walker stopped after the frame at code: the walk past
// the chain (unwind data, the scan) from there, without the chain's step
// from that frame, which the walker has already judged.
void WalkPastStop(StackWriter& writer, uint32_t code, uint32_t sp, uint32_t frame);

// The platform's answers for the walk past the chain, for the frames of
// `writer` (its symbol lookup, the modules' exports and unwind data, the
// walked stack); and the dispatcher's address, taken at installation.
ScanFacts WriterScanFacts(StackWriter* writer);
void PrepareStackScan();

// Whether frame blocks get the extended form's lines (set for each report).
extern bool ExtendedFrameLines;

// The whole frame-chain walk from the context into the writer: from EIP and
// EBP, or, when EIP lies in no module, from the caller at ESP.
void StartFrameChain(StackWriter& writer, const CONTEXT* context);

// A fault of SymInitialize that made the debug-help walk unavailable for this
// report: its line, once, after the headings of the stack written instead.
void WritePendingDebugHelpFault(StackWriter& writer);
