#include "support/LoaderList.h"

#include "support/Limits.h"
#include "support/SafeMemory.h"

namespace {
// Offsets in the process block and the loader's records (32-bit layout).
const uint32_t PebLdrOffset = 0x0C;         // PEB.Ldr
const uint32_t LdrLoadOrderOffset = 0x0C;   // PEB_LDR_DATA.InLoadOrderModuleList
const uint32_t EntryDllBaseOffset = 0x18;   // LDR_DATA_TABLE_ENTRY.DllBase
const uint32_t EntryFullNameOffset = 0x24;  // LDR_DATA_TABLE_ENTRY.FullDllName
const int MaxModules = 8192;                // a list that loops is left there

bool ReadWord(uint32_t address, uint32_t* value) { return SafeRead(address, value, 4) == 4; }

uint32_t ProcessBlock() {
  uint32_t peb;
  __asm__("movl %%fs:0x30, %0" : "=r"(peb));
  return peb;
}
}  // namespace

uint32_t LoadedModuleFileName(HMODULE base, char* name, uint32_t size) {
  if (!name || size == 0) return 0;
  name[0] = 0;
  uint32_t ldr;
  if (!ReadWord(ProcessBlock() + PebLdrOffset, &ldr) || !ldr) return 0;
  uint32_t head = ldr + LdrLoadOrderOffset;
  uint32_t link;
  if (!ReadWord(head, &link)) return 0;
  for (int i = 0; i < MaxModules && link && link != head; ++i) {
    uint32_t dllBase;
    if (!ReadWord(link + EntryDllBaseOffset, &dllBase)) return 0;
    if (dllBase == uint32_t(uintptr_t(base))) {
      struct {
        uint16_t Length, MaximumLength;
        uint32_t Buffer;
      } fullName;
      if (SafeRead(link + EntryFullNameOffset, &fullName, sizeof fullName) != sizeof fullName)
        return 0;
      WCHAR wide[PathSize];
      uint32_t chars = fullName.Length / 2;
      if (chars > PathSize - 1) chars = PathSize - 1;
      if (chars == 0 || SafeRead(fullName.Buffer, wide, chars * 2) != chars * 2) return 0;
      UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
      int n =
          WideCharToMultiByte(codePage, 0, wide, int(chars), name, int(size - 1), nullptr, nullptr);
      if (n <= 0) {
        // Too long for the buffer: the conversion of a shorter piece fits.
        while (chars > 0 && n <= 0) {
          --chars;
          n = WideCharToMultiByte(codePage, 0, wide, int(chars), name, int(size - 1), nullptr,
                                  nullptr);
        }
        if (n <= 0) n = 0;
      }
      name[n] = 0;
      return uint32_t(n);
    }
    if (!ReadWord(link, &link)) return 0;
  }
  return 0;
}

namespace {
// The thread id that owns the loader lock now, 0 when free (or unreadable).
uint32_t LoaderLockOwner() {
  const uint32_t PebLoaderLockOffset = 0xA0;  // PEB.LoaderLock: the loader's critical section
  const uint32_t OwningThreadOffset = 0x0C;   // RTL_CRITICAL_SECTION.OwningThread (a thread id)
  uint32_t lock, owner;
  if (!ReadWord(ProcessBlock() + PebLoaderLockOffset, &lock) || !lock) return 0;
  if (!ReadWord(lock + OwningThreadOffset, &owner)) return 0;
  return owner;
}
}  // namespace

bool LoaderLockHeldByOther() {
  uint32_t owner = LoaderLockOwner();
  return owner != 0 && owner != GetCurrentThreadId();
}

bool LoaderLockHeldByCaller() { return LoaderLockOwner() == GetCurrentThreadId(); }
