#include "support/LoaderList.h"

#include "support/Limits.h"
#include "support/SafeMemory.h"

namespace {
// Offsets in the process block and the loader's records (32-bit layout).
const uint32_t PebLdrOffset = 0x0C;         // PEB.Ldr
const uint32_t PebLoaderLockOffset = 0xA0;  // PEB.LoaderLock: the loader's critical section
const uint32_t LdrLoadOrderOffset = 0x0C;   // PEB_LDR_DATA.InLoadOrderModuleList
const uint32_t EntryDllBaseOffset = 0x18;   // LDR_DATA_TABLE_ENTRY.DllBase
const uint32_t EntrySizeOffset = 0x20;      // LDR_DATA_TABLE_ENTRY.SizeOfImage
const uint32_t EntryFullNameOffset = 0x24;  // LDR_DATA_TABLE_ENTRY.FullDllName
const uint32_t EntryReadSize = 0x30;        // the record up to and with FullDllName
const uint32_t OwningThreadOffset = 0x0C;   // RTL_CRITICAL_SECTION.OwningThread (a thread id)
const uint32_t MaxModules = 8192;           // a list that loops is left there

// A partial read counts as failure, so a half-filled value is not used.
bool ReadWord(uint32_t address, uint32_t* value) { return SafeRead(address, value, 4) == 4; }

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

uint32_t ProcessBlock() {
  uint32_t peb;
  // On 32-bit Windows the thread block holds the process block's address at FS:[0x30].
  __asm__("movl %%fs:0x30, %0" : "=r"(peb));
  return peb;
}
}  // namespace

bool StartLoaderWalk(LoaderWalk* walk) {
  uint32_t ldr;
  walk->Count = 0;
  if (!ReadWord(ProcessBlock() + PebLdrOffset, &ldr) || !ldr) return false;
  walk->Head = ldr + LdrLoadOrderOffset;
  // In an empty list the head points to itself: the start succeeds and the first step ends the
  // walk.
  return ReadWord(walk->Head, &walk->Link);
}

bool NextLoaderEntry(LoaderWalk* walk, uint32_t limit, LoaderEntry* entry) {
  if (walk->Count >= limit || !walk->Link || walk->Link == walk->Head) return false;
  uint8_t record[EntryReadSize];
  if (SafeRead(walk->Link, record, sizeof record) != sizeof record) return false;
  entry->Base = Get32(record + EntryDllBaseOffset);
  entry->Size = Get32(record + EntrySizeOffset);
  entry->NameBytes = record[EntryFullNameOffset] | record[EntryFullNameOffset + 1] << 8;
  entry->NameBuffer = Get32(record + EntryFullNameOffset + 4);
  // The links are the record's first field, so a link's address is also its record's address.
  walk->Link = Get32(record);  // InLoadOrderLinks.Flink
  ++walk->Count;
  return true;
}

uint32_t LoadedModuleFileName(HMODULE base, char* name, uint32_t size) {
  if (!name || size == 0) return 0;
  name[0] = 0;
  LoaderWalk walk;
  if (!StartLoaderWalk(&walk)) return 0;
  LoaderEntry entry;
  while (NextLoaderEntry(&walk, MaxModules, &entry)) {
    if (entry.Base != uint32_t(uintptr_t(base))) continue;
    WCHAR wide[PathSize];
    uint32_t chars = entry.NameBytes / 2;
    if (chars > PathSize - 1) chars = PathSize - 1;
    if (chars == 0 || SafeRead(entry.NameBuffer, wide, chars * 2) != chars * 2) return 0;
    // The name uses the code page that the ANSI file functions currently expect.
    UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    int n =
        WideCharToMultiByte(codePage, 0, wide, int(chars), name, int(size - 1), nullptr, nullptr);
    if (n <= 0) {
      // Too long for the buffer: the conversion of a shorter piece fits.
      while (chars > 0 && n <= 0) {
        // Drops one wide character per try: ten single-byte characters with size 8 fail at 10, 9
        // and 8, then fit at 7, and the terminator goes to name[7].
        --chars;
        n = WideCharToMultiByte(codePage, 0, wide, int(chars), name, int(size - 1), nullptr,
                                nullptr);
      }
      if (n <= 0) n = 0;
    }
    name[n] = 0;
    return uint32_t(n);
  }
  return 0;
}

uint32_t LoaderLockOwner() {
  uint32_t lock, owner;
  if (!ReadWord(ProcessBlock() + PebLoaderLockOffset, &lock) || !lock) return 0;
  if (!ReadWord(lock + OwningThreadOffset, &owner)) return 0;
  return owner;
}

LoaderLockState WhoHoldsLoaderLock(uint32_t besides) {
  uint32_t owner = LoaderLockOwner();
  if (owner == 0) return LoaderLockState::Free;
  if (owner == GetCurrentThreadId() || (besides != 0 && owner == besides))
    return LoaderLockState::HeldByCaller;
  return LoaderLockState::HeldByOther;
}
