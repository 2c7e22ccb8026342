// The frame-pointer walk over hand-built stacks: a buffer of our own stands
// for the thread's stack, and its limits are handed to the walk.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>

#include <string>
#include <vector>

#include "stack/CallStack.h"
#include "stack/CallStackText.h"
#include "image/LogicalAddress.h"
#include "image/PeFormat.h"
#include "stack/StackWalk.h"
#include "support/GuardedCall.h"

namespace {
using callstack::CallStackText;
using callstack::ParseCallStack;

std::string ReadBack(HANDLE file) {
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  std::string text;
  char chunk[65536];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) text.append(chunk, read);
  return text;
}

// A temporary report file that the walk writes into.
struct TempReport {
  char Path[MAX_PATH];
  HANDLE File;
  TempReport() {
    char dir[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "stk", 0, Path);
    File = CreateFileA(Path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~TempReport() {
    CloseHandle(File);
    DeleteFileA(Path);
  }
  std::string Text() { return ReadBack(File); }
};

// Code addresses inside the versioned fixture DLL (a module with exports and
// a version resource).
struct Fixture {
  HMODULE Module = LoadLibraryA("versioned_fixture.dll");
  uint32_t Crash = uint32_t(uintptr_t(GetProcAddress(Module, "FixtureCrash")));
  uint32_t Add = uint32_t(uintptr_t(GetProcAddress(Module, "FixtureAdd")));
  // "Name+0xD" for the export that begins closest strictly below code.
  std::string NearestExport(uint32_t code) const {
    bool add = Add < code && (Crash >= code || Add > Crash);
    char text[64];
    wsprintfA(text, "%s+0x%X", add ? "FixtureAdd" : "FixtureCrash", code - (add ? Add : Crash));
    return text;
  }
  std::string Path() const {
    char path[MAX_PATH] = {0};
    GetModuleFileNameA(Module, path, MAX_PATH);
    return path;
  }
};

// 64 KB of committed stack at Low; frames are laid in by offset.
struct FakeStack {
  static const uint32_t Size = 0x10000;
  uint8_t* Memory =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  uint32_t Low = uint32_t(uintptr_t(Memory));
  ~FakeStack() { VirtualFree(Memory, 0, MEM_RELEASE); }
  uint32_t At(uint32_t offset) const { return Low + offset; }
  // The two links of the frame at `offset`.
  void Frame(uint32_t offset, uint32_t savedFrame, uint32_t returnAddress) {
    uint32_t* p = reinterpret_cast<uint32_t*>(Memory + offset);
    p[0] = savedFrame;
    p[1] = returnAddress;
  }
  ThreadStack Limits() const { return ThreadStack{GetCurrentThread(), Low + Size, Low}; }
};

CONTEXT Context(uint32_t eip, uint32_t esp, uint32_t ebp) {
  CONTEXT c;
  memset(&c, 0, sizeof c);
  c.Eip = eip;
  c.Esp = esp;
  c.Ebp = ebp;
  return c;
}

CallStackText Walk(const CONTEXT& context, const ThreadStack& limits, std::string* raw = nullptr) {
  TempReport report;
  WriteFrameChainStackOn(report.File, &context, limits);
  std::string text = report.Text();
  if (raw) *raw = text;
  return ParseCallStack(text);
}

TEST(FrameChain, GoodChainGivesEachFrameItsDumpAndOneVersionBlock) {
  Fixture fixture;
  ASSERT_TRUE(fixture.Module);
  FakeStack stack;
  stack.Frame(0x100, stack.At(0x200), fixture.Add + 3);
  stack.Frame(0x200, stack.At(0x300), fixture.Crash + 0x1A);
  stack.Frame(0x300, 0, fixture.Add + 1);  // not rising: the walk ends after this frame
  CallStackText walk =
      Walk(Context(fixture.Crash + 5, stack.At(0x48), stack.At(0x100)), stack.Limits());
  ASSERT_TRUE(walk.Found);
  EXPECT_EQ(walk.Unexpected, "");
  ASSERT_EQ(walk.Frames.size(), 3u);
  const uint32_t codes[] = {fixture.Crash + 5, fixture.Add + 3, fixture.Crash + 0x1A};
  const uint32_t frames[] = {stack.At(0x100), stack.At(0x200), stack.At(0x300)};
  for (int i = 0; i < 3; ++i) {
    const callstack::FrameBlock& f = walk.Frames[i];
    EXPECT_EQ(f.Code, codes[i]);
    EXPECT_EQ(f.Frame, frames[i]);
    EXPECT_EQ(f.Detail("Filename"), fixture.Path());
    EXPECT_EQ(f.Detail("Logical Address").substr(0, 5), "0001:");
    EXPECT_EQ(f.DetailIndex("Nearest symbol"), std::string::npos);
    EXPECT_TRUE(f.HasDumpHeading);
    EXPECT_FALSE(f.Listing.empty());
  }
  // Distances in hexadecimal without leading zeros, from the export below.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(walk.Frames[i].Detail("Nearest export"), fixture.NearestExport(codes[i])) << i;

  // The first dump runs from ESP (inside block 0x40) to the byte below EBP,
  // each later one from the frame below to the byte below its own frame.
  ASSERT_EQ(walk.Frames[0].Dump.size(), 12u);
  EXPECT_EQ(walk.Frames[0].DumpBlock(0), stack.At(0x40));
  EXPECT_EQ(walk.Frames[0].Dump[0].substr(16, 24), std::string(24, ' '));
  ASSERT_EQ(walk.Frames[1].Dump.size(), 16u);
  EXPECT_EQ(walk.Frames[1].DumpBlock(0), stack.At(0x100));
  EXPECT_EQ(walk.Frames[1].DumpBlock(15), stack.At(0x1F0));
  EXPECT_EQ(walk.Frames[2].Dump.size(), 16u);

  ASSERT_TRUE(walk.VersionHeading);
  ASSERT_EQ(walk.Versions.size(), 1u);
  EXPECT_EQ(walk.Versions[0].Name, fixture.Path());
}

TEST(FrameChain, ZeroEipGivesOnlyTheHeadings) {
  FakeStack stack;
  TempReport report;
  CONTEXT context = Context(0, stack.At(0x40), stack.At(0x100));
  WriteFrameChainStackOn(report.File, &context, stack.Limits());
  EXPECT_EQ(report.Text(), "\r\nCall stack:\r\nAddress   Frame\r\n\r\nFile Version Data:\r\n");
}

// Each broken link ends the walk after the last good frame, its dump included.
TEST(FrameChain, BrokenChainsEndAfterTheLastGoodFrame) {
  Fixture fixture;
  ASSERT_TRUE(fixture.Module);
  uint8_t* unmapped =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
  uint32_t nowhere = uint32_t(uintptr_t(unmapped)) + 0x100;
  struct Case {
    const char* Name;
    uint32_t SavedFrame;  // at EBP = 0x100, as an offset into the stack (or absolute when Absolute)
    bool Absolute;
    uint32_t Return;  // 0: zero; 1: a good one; 2: one in no module
    size_t Frames;
  } cases[] = {
      {"rising chain, as control", 0x200, false, 1, 2},
      {"saved frame pointer equal", 0x100, false, 1, 1},
      {"saved frame pointer below", 0x0F0, false, 1, 1},
      {"saved frame pointer misaligned", 0x202, false, 1, 1},
      {"saved frame pointer low bit", 0x201, false, 1, 1},
      {"zero return address", 0x200, false, 0, 1},
      {"return address in no module", 0x200, false, 2, 1},
      {"saved frame pointer unmapped", nowhere, true, 1, 1},
  };
  for (const Case& c : cases) {
    FakeStack stack;
    uint32_t ret = c.Return == 0 ? 0 : c.Return == 1 ? fixture.Add + 2 : stack.At(0x800);
    stack.Frame(0x100, c.Absolute ? c.SavedFrame : stack.At(c.SavedFrame), ret);
    stack.Frame(0x200, 0, 0);
    CallStackText walk =
        Walk(Context(fixture.Crash + 4, stack.At(0x40), stack.At(0x100)), stack.Limits());
    ASSERT_EQ(walk.Frames.size(), c.Frames) << c.Name;
    EXPECT_EQ(walk.Frames[0].Dump.size(), 12u) << c.Name;
    EXPECT_TRUE(walk.VersionHeading) << c.Name;
    EXPECT_EQ(walk.Versions.size(), 1u) << c.Name;
  }
  VirtualFree(unmapped, 0, MEM_RELEASE);
}

TEST(FrameChain, FirstFrameAddressFromEbpIsTestedBeforeItsLinksAreRead) {
  Fixture fixture;
  FakeStack stack;
  uint8_t* unmapped =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
  const uint32_t ebps[] = {stack.At(0x101), stack.At(0x102), uint32_t(uintptr_t(unmapped)),
                           0xFFFFFFFC};
  for (uint32_t ebp : ebps) {
    stack.Frame(0x100, stack.At(0x200), fixture.Add + 2);
    CallStackText walk = Walk(Context(fixture.Crash + 4, stack.At(0x40), ebp), stack.Limits());
    EXPECT_EQ(walk.Frames.size(), 1u) << std::hex << ebp;
    EXPECT_TRUE(walk.VersionHeading);
  }
  VirtualFree(unmapped, 0, MEM_RELEASE);
}

TEST(FrameChain, EbpNotAboveEspLeavesTheFirstDumpEmptyAndTheNextStartsThere) {
  Fixture fixture;
  for (uint32_t ebp : {0x20u, 0x40u}) {  // below ESP, equal to it
    FakeStack stack;
    stack.Frame(ebp, stack.At(0x200), fixture.Add + 2);
    stack.Frame(0x200, 0, 0);
    CallStackText walk =
        Walk(Context(fixture.Crash + 4, stack.At(0x40), stack.At(ebp)), stack.Limits());
    ASSERT_EQ(walk.Frames.size(), 2u) << ebp;
    EXPECT_TRUE(walk.Frames[0].HasDumpHeading);
    EXPECT_TRUE(walk.Frames[0].Dump.empty()) << ebp;
    ASSERT_EQ(walk.Frames[1].Dump.size(), (0x200 - ebp) / 16) << ebp;
    EXPECT_EQ(walk.Frames[1].DumpBlock(0), stack.At(ebp)) << ebp;
  }
}

// EBP far above the stack: the first dump must end at the top of the stack,
// and it stops at the first byte that cannot be read inside the limits.
TEST(FrameChain, DumpsStayOnTheThreadsStack) {
  Fixture fixture;
  FakeStack stack;
  uint8_t* above = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_TRUE(above);
  const uint32_t ebps[] = {uint32_t(uintptr_t(above)) + 0x8000, 0x7FFE0000, 0xFFFFFF00};
  for (uint32_t ebp : ebps) {
    CallStackText walk = Walk(Context(fixture.Crash + 4, stack.At(0xFF00), ebp), stack.Limits());
    ASSERT_EQ(walk.Frames.size(), 1u) << std::hex << ebp;
    ASSERT_EQ(walk.Frames[0].Dump.size(), 16u) << std::hex << ebp;
    EXPECT_EQ(walk.Frames[0].DumpBlock(15), stack.At(0xFFF0));
  }
  VirtualFree(above, 0, MEM_RELEASE);

  // Limits wider than what is committed: the dump ends at the first
  // unreadable byte, at the end of the committed part.
  uint8_t* part = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x20000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_TRUE(VirtualAlloc(part, 0x1000, MEM_COMMIT, PAGE_READWRITE));
  uint32_t low = uint32_t(uintptr_t(part));
  ThreadStack wide{GetCurrentThread(), low + 0x20000, low};
  CallStackText walk = Walk(Context(fixture.Crash + 4, low + 0xF08, low + 0x18000), wide);
  ASSERT_EQ(walk.Frames.size(), 1u);
  ASSERT_EQ(walk.Frames[0].Dump.size(), 16u);
  EXPECT_EQ(walk.Frames[0].DumpBlock(15), low + 0xFF0);
  VirtualFree(part, 0, MEM_RELEASE);
}

// The public entry bounds the dump by the calling thread's own stack.
TEST(FrameChain, PublicEntryBoundsTheDumpByTheCurrentThread) {
  Fixture fixture;
  uint32_t top = CurrentThreadStack().Base;
  volatile uint32_t here = 0;
  uint32_t esp = uint32_t(uintptr_t(&here)) & ~3u;
  uint8_t* above = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 0x10000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  CONTEXT context = Context(fixture.Crash + 4, esp, 0x7FFE0000);
  if (above) context.Ebp = uint32_t(uintptr_t(above)) + 0x8000;
  TempReport report;
  WriteFrameChainStack(report.File, &context);
  CallStackText walk = ParseCallStack(report.Text());
  ASSERT_EQ(walk.Frames.size(), 1u);
  ASSERT_FALSE(walk.Frames[0].Dump.empty());
  EXPECT_EQ(walk.Frames[0].DumpBlock(0), esp & ~15u);
  EXPECT_EQ(walk.Frames[0].DumpBlock(walk.Frames[0].Dump.size() - 1), (top - 1) & ~15u);
  if (above) VirtualFree(above, 0, MEM_RELEASE);
}

// A frame address on a guard page ends the walk without consuming the guard.
TEST(FrameChain, GuardPageEndsTheWalkAndStaysAGuard) {
  Fixture fixture;
  FakeStack stack;
  DWORD old;
  ASSERT_TRUE(VirtualProtect(stack.Memory + 0x1000, 0x1000, PAGE_READWRITE | PAGE_GUARD, &old));
  stack.Frame(0x100, stack.At(0x1000), fixture.Add + 2);
  CallStackText walk =
      Walk(Context(fixture.Crash + 4, stack.At(0x40), stack.At(0x100)), stack.Limits());
  EXPECT_EQ(walk.Frames.size(), 1u);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_TRUE(VirtualQuery(stack.Memory + 0x1000, &info, sizeof info));
  EXPECT_TRUE(info.Protect & PAGE_GUARD);
}

}  // namespace

namespace {
// The forms of a near call that a return address can follow, and lookalikes
// that are not calls: each placed just before a page's second half, and once
// at the very start of a page whose page before cannot be read.
TEST(FrameChain, ReturnAddressesFollowACallInstruction) {
  struct Case {
    std::vector<uint8_t> Bytes;
    bool Call;
  } cases[] = {
      {{0xE8, 0x10, 0x20, 0x30, 0x40}, true},              // call rel32
      {{0xFF, 0xD0}, true},                                // call eax
      {{0xFF, 0x10}, true},                                // call [eax]
      {{0xFF, 0x14, 0x24}, true},                          // call [esp]
      {{0xFF, 0x50, 0x08}, true},                          // call [eax+8]
      {{0xFF, 0x54, 0x24, 0x08}, true},                    // call [esp+8]
      {{0xFF, 0x15, 0x00, 0x10, 0x40, 0x00}, true},        // call [00401000]
      {{0xFF, 0x90, 0x00, 0x01, 0x00, 0x00}, true},        // call [eax+100]
      {{0xFF, 0x94, 0x24, 0x00, 0x01, 0x00, 0x00}, true},  // call [esp+100]
      {{0xFF, 0x14, 0x25, 0x00, 0x10, 0x40, 0x00}, true},  // call [00401000+0*esp]
      {{0xFF, 0xE0}, false},                               // jmp eax
      {{0xFF, 0x20}, false},                               // jmp [eax]
      {{0xFF, 0x18}, false},                               // call far [eax]
      {{0xE9, 0x10, 0x20, 0x30, 0x40}, false},             // jmp rel32
      {{0x90, 0x90, 0x90, 0x90, 0x90, 0xC3}, false},
      {{0xFF, 0x50}, false},  // call [eax+disp8] cut short: the disp8 is missing
  };
  const uint32_t page = 4096;
  uint8_t* memory =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_TRUE(memory);
  for (const Case& c : cases) {
    memset(memory, 0, 2 * page);
    uint8_t* end = memory + page + page / 2;
    memcpy(end - c.Bytes.size(), c.Bytes.data(), c.Bytes.size());
    EXPECT_EQ(FollowsCall(uint32_t(uintptr_t(end))), c.Call)
        << int(c.Bytes[0]) << " " << int(c.Bytes[1]);
  }
  // The short form at the start of a page, the page before unreadable.
  DWORD old;
  ASSERT_TRUE(VirtualProtect(memory, page, PAGE_NOACCESS, &old));
  memory[page] = 0xFF;
  memory[page + 1] = 0xD0;
  EXPECT_TRUE(FollowsCall(uint32_t(uintptr_t(memory + page + 2))));
  EXPECT_FALSE(FollowsCall(uint32_t(uintptr_t(memory + page + 1))));
  VirtualFree(memory, 0, MEM_RELEASE);
}
}  // namespace

namespace {
// ESP on a stack the thread made for itself, the thread block naming another
// one higher up, and the chain leading from the one into the other: each dump
// stays on the stack that holds ESP (the other would be dumped whole from its
// lowest byte up to the first frame on it).
TEST(FrameChain, DumpsStayOnTheStackThatHoldsEsp) {
  Fixture fixture;
  FakeStack a, b;
  FakeStack& own = a.Low < b.Low ? a : b;
  FakeStack& named = a.Low < b.Low ? b : a;
  own.Frame(0xFF40, named.At(0x8000), fixture.Add + 3);
  named.Frame(0x8000, 0, fixture.Crash + 0x1A);
  CallStackText walk =
      Walk(Context(fixture.Crash + 5, own.At(0xFF00), own.At(0xFF40)), named.Limits());
  ASSERT_EQ(walk.Frames.size(), 2u);
  ASSERT_EQ(walk.Frames[0].Dump.size(), 4u);
  EXPECT_EQ(walk.Frames[0].DumpBlock(0), own.At(0xFF00));
  // From the frame on the own stack up to that stack's top line, no further.
  ASSERT_EQ(walk.Frames[1].Dump.size(), 12u);
  EXPECT_EQ(walk.Frames[1].DumpBlock(0), own.At(0xFF40));
  EXPECT_EQ(walk.Frames[1].DumpBlock(11), own.At(0xFFF0));
}
}  // namespace

namespace {
// The debug-help walker's reads: what can be read, in full or not at all, and
// memory that went away (a module unloaded during the walk) or came back with
// other bytes after a region was remembered as readable: never a fault, never
// the old bytes.
TEST(FrameChain, WalkerReadsNeverAnswerFromMemoryThatWentAway) {
  ForgetReadRegions();
  const uint32_t size = 0x2000;
  uint8_t* memory =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_TRUE(memory);
  uint32_t at = uint32_t(uintptr_t(memory));
  memset(memory, 0x11, size);
  uint32_t word = 0;
  DWORD read = 0;
  EXPECT_TRUE(ReadOwnMemory(GetCurrentProcess(), at + 0x100, &word, 4, &read));
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(word, 0x11111111u);
  // Remembered now: the next read is copied at once, and sees new bytes.
  memset(memory, 0x22, size);
  EXPECT_TRUE(ReadOwnMemory(GetCurrentProcess(), at + 0x200, &word, 4, &read));
  EXPECT_EQ(word, 0x22222222u);
  // Past the end of what is there: not a whole read.
  EXPECT_FALSE(ReadOwnMemory(GetCurrentProcess(), at + size - 2, &word, 4, &read));
  EXPECT_EQ(read, 2u);

  // Gone: the remembered region faults inside the guard, and the answer is "no".
  ASSERT_TRUE(VirtualFree(memory, 0, MEM_RELEASE));
  EXPECT_FALSE(ReadOwnMemory(GetCurrentProcess(), at + 0x100, &word, 4, &read));
  EXPECT_EQ(read, 0u);
  // Back at the same place with other bytes: those are what a read gives.
  uint8_t* again =
      static_cast<uint8_t*>(VirtualAlloc(memory, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (again == memory) {
    memset(again, 0x33, size);
    EXPECT_TRUE(ReadOwnMemory(GetCurrentProcess(), at + 0x100, &word, 4, &read));
    EXPECT_EQ(word, 0x33333333u);
    VirtualFree(again, 0, MEM_RELEASE);
  }
  ForgetReadRegions();
}
}  // namespace

namespace {
// A report whose time is up walks no further than the frame in hand: the
// frames written so far, then the version section.
TEST(FrameChain, TheReportsTimeBoundEndsTheWalk) {
  Fixture fixture;
  FakeStack stack;
  stack.Frame(0x100, stack.At(0x200), fixture.Add + 3);
  stack.Frame(0x200, stack.At(0x300), fixture.Crash + 0x1A);
  stack.Frame(0x300, 0, fixture.Add + 1);
  CONTEXT context = Context(fixture.Crash + 5, stack.At(0x48), stack.At(0x100));
  EXPECT_EQ(Walk(context, stack.Limits()).Frames.size(), 3u);
  StartReportClock(1);
  Sleep(20);
  CallStackText walk = Walk(context, stack.Limits());
  StopReportClock();
  EXPECT_EQ(walk.Frames.size(), 1u);
  EXPECT_TRUE(walk.VersionHeading);
}
}  // namespace

namespace {
// An address inside a module's code: its entry point.
uint32_t EntryOf(HMODULE module) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  uint32_t nt = pe::Get32(base + pe::DosHeader::e_lfanew);
  return uint32_t(uintptr_t(base)) +
         pe::Get32(base + nt + pe::NtOptionalField(pe::OptionalHeader::AddressOfEntryPoint));
}

// A walk's lookup remembers the module met last, but a module unloaded during
// the walk, or another mapped in its place, is never answered from that.
TEST(FrameChain, AWalksModuleLookupNeverAnswersForAModuleThatWentAway) {
  ModuleLookup lookup;
  char name[PathSize], expected[PathSize];
  uint32_t section = 0, offset = 0, wantSection = 0, wantOffset = 0;
  HMODULE plain = LoadLibraryA("plain_fixture.dll");
  ASSERT_TRUE(plain);
  uint32_t code = EntryOf(plain);
  ASSERT_TRUE(LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(code)), expected,
                                   sizeof expected, &wantSection, &wantOffset));
  for (int i = 0; i < 2; ++i) {  // the first asks in full, the second is remembered
    ASSERT_TRUE(lookup.Find(code, name, sizeof name, &section, &offset)) << i;
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(section, wantSection);
    EXPECT_EQ(offset, wantOffset);
  }
  ASSERT_TRUE(FreeLibrary(plain));
  EXPECT_FALSE(lookup.Find(code, name, sizeof name, &section, &offset));

  // Another module, wherever it lands: its own name, even at the same place.
  HMODULE other = LoadLibraryA("notranslation_fixture.dll");
  ASSERT_TRUE(other);
  uint32_t otherCode = EntryOf(other);
  ASSERT_TRUE(LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(otherCode)), expected,
                                   sizeof expected, &wantSection, &wantOffset));
  ASSERT_TRUE(lookup.Find(otherCode, name, sizeof name, &section, &offset));
  EXPECT_STREQ(name, expected);
  EXPECT_EQ(offset, wantOffset);
  if (other == plain) {
    // Same base as the module remembered before it went away.
    EXPECT_EQ(std::string(name).find("plain_fixture"), std::string::npos) << name;
  }
  FreeLibrary(other);
  // An address in no module at all.
  EXPECT_FALSE(lookup.Find(0x00030000, name, sizeof name, &section, &offset));
}
}  // namespace

namespace {
// Two images at one base, one after the other: the walk's module record
// tells them apart by the header's time stamp and by the image's size, each
// on its own (the fixtures ask for one fixed base, so the case always runs).
TEST(FrameChain, AWalksModuleLookupTellsImagesAtOneBaseApart) {
  struct Case {
    const char* First;
    const char* Second;  // differs from First in its time stamp, or in its size
  } cases[] = {{"samebase_a.dll", "samebase_b.dll"}, {"samebase_a.dll", "samebase_c.dll"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Second);
    ModuleLookup lookup;
    char name[PathSize], expected[PathSize];
    uint32_t section = 0, offset = 0, wantSection = 0, wantOffset = 0;
    HMODULE first = LoadLibraryA(c.First);
    ASSERT_TRUE(first);
    const uint32_t code = EntryOf(first);
    ASSERT_TRUE(lookup.Find(code, name, sizeof name, &section, &offset));
    ASSERT_TRUE(FreeLibrary(first));
    HMODULE second = LoadLibraryA(c.Second);
    ASSERT_TRUE(second);
    ASSERT_EQ(second, first) << "the fixtures' fixed base was not kept";
    const uint32_t otherCode = EntryOf(second);
    ASSERT_TRUE(LookupLogicalAddress(reinterpret_cast<const void*>(uintptr_t(otherCode)), expected,
                                     sizeof expected, &wantSection, &wantOffset));
    ASSERT_TRUE(lookup.Find(otherCode, name, sizeof name, &section, &offset));
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(section, wantSection);
    EXPECT_EQ(offset, wantOffset);
    FreeLibrary(second);
  }
}
}  // namespace
