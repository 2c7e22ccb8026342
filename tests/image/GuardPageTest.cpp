// Reads of code that lies on a guard page: the listing and the safe read must
// leave the guard in place (touching it would consume it, and raise).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "disasm/CodeListing.h"
#include "support/ReportText.h"
#include "support/SafeMemory.h"

namespace {

bool IsGuarded(const void* page) {
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(page, &info, sizeof info) != 0 && (info.Protect & PAGE_GUARD) != 0;
}

std::string ListingAt(uint32_t address) {
  char dir[MAX_PATH], path[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  GetTempFileNameA(dir, "grd", 0, path);
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  {
    ReportText out(file);
    WriteCodeListing(out, address);
  }
  std::string text(GetFileSize(file, nullptr), '\0');
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  DWORD read = 0;
  if (!text.empty()) ReadFile(file, &text[0], DWORD(text.size()), &read, nullptr);
  CloseHandle(file);
  DeleteFileA(path);
  return text;
}

TEST(GuardPage, ListingAndSafeReadLeaveTheGuard) {
  // Three pages of code; the middle one is a guard page.
  uint8_t* code = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 0x3000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(code, nullptr);
  memset(code, 0x90, 0x3000);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(code, 0x3000, PAGE_EXECUTE_READ, &old));
  ASSERT_TRUE(VirtualProtect(code + 0x1000, 0x1000, PAGE_EXECUTE_READ | PAGE_GUARD, &old));
  ASSERT_TRUE(IsGuarded(code + 0x1000));

  uint8_t bytes[32];
  EXPECT_EQ(SafeRead(uint32_t(uintptr_t(code + 0x1000)), bytes, 16), 0u);
  EXPECT_EQ(SafeRead(uint32_t(uintptr_t(code + 0xFF8)), bytes, 16), 8u);
  EXPECT_TRUE(IsGuarded(code + 0x1000));

  // On the guard page, and just before it (the listing reaches into it).
  for (uint32_t at : {0x1800u, 0x1000u, 0xFF0u}) {
    SCOPED_TRACE(at);
    std::string listing = ListingAt(uint32_t(uintptr_t(code + at)));
    EXPECT_TRUE(IsGuarded(code + 0x1000));
    if (at < 0x1000) {
      EXPECT_NE(listing.find("nop"), std::string::npos) << listing;
    }
  }
  VirtualFree(code, 0, MEM_RELEASE);
}

}  // namespace
