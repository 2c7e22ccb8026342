// What the report uses instead of calls that take the loader lock or the
// process heap: module names from the loader's list, files opened through
// the system's own path form.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <string>

#include "support/FileOpen.h"
#include "support/LoaderList.h"

namespace {

// Walks the modules the system enumerates and expects LoadedModuleFileName to give the same text
// as GetModuleFileNameA, with the length returned not counting the terminator. It then checks
// truncation, an unknown address and an idle loader lock.
TEST(LoaderList, NamesEveryLoadedModuleAsTheLoaderDoes) {
  HMODULE modules[512];
  DWORD needed = 0;
  ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &needed));
  DWORD count = needed / sizeof modules[0];
  ASSERT_GT(count, 3u);
  // K32EnumProcessModules reports the bytes it would need, which can exceed the array, so the loop
  // also stops at 512.
  for (DWORD i = 0; i < count && i < 512; ++i) {
    char expected[MAX_PATH] = {}, got[MAX_PATH] = {};
    GetModuleFileNameA(modules[i], expected, MAX_PATH);
    EXPECT_EQ(LoadedModuleFileName(modules[i], got, MAX_PATH), uint32_t(lstrlenA(expected)));
    EXPECT_STREQ(got, expected);
  }
  // Cut to the buffer, always terminated; nothing for an address that starts no module.
  char small[8];
  // Eight bytes hold seven characters and the terminator, and the return value is the length after
  // the cut.
  EXPECT_EQ(LoadedModuleFileName(modules[0], small, sizeof small), 7u);
  EXPECT_EQ(small[7], 0);
  char none[MAX_PATH] = "x";
  // An address 0x1000 into a module is not its base, so nothing matches. The "x" put in beforehand
  // shows that the buffer is emptied.
  EXPECT_EQ(LoadedModuleFileName(reinterpret_cast<HMODULE>(uintptr_t(modules[0]) + 0x1000), none,
                                 MAX_PATH),
            0u);
  EXPECT_STREQ(none, "");
  EXPECT_EQ(WhoHoldsLoaderLock(), LoaderLockState::Free);
}

// Shared by the test and its worker thread. It lives on the test's stack, so the worker must end
// before the test returns.
struct HeldLoaderLock {
  LONG(WINAPI* Lock)(ULONG, ULONG*, ULONG_PTR*);
  LONG(WINAPI* Unlock)(ULONG, ULONG_PTR);
  HANDLE Held, Release;
};

// The loader lock belongs to a thread, so the worker that takes it must also release it, with the
// cookie it was given. Held is set only once the lock is owned, and the wait's ten-second limit
// keeps the lock from staying held if Release never comes.
DWORD WINAPI HoldLoaderLockFor(void* parameter) {
  HeldLoaderLock* h = static_cast<HeldLoaderLock*>(parameter);
  ULONG_PTR cookie = 0;
  h->Lock(0, nullptr, &cookie);
  SetEvent(h->Held);
  WaitForSingleObject(h->Release, 10000);
  h->Unlock(0, cookie);
  return 0;
}

TEST(LoaderList, WhoHoldsTheLoaderLock) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // The two ntdll functions are looked up at run time. Both events are manual-reset and start
  // unset.
  HeldLoaderLock h = {reinterpret_cast<LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*)>(
                          reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock"))),
                      reinterpret_cast<LONG(WINAPI*)(ULONG, ULONG_PTR)>(
                          reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock"))),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  ASSERT_TRUE(h.Lock && h.Unlock);
  ULONG_PTR cookie = 0;
  ASSERT_EQ(h.Lock(0, nullptr, &cookie), 0);
  EXPECT_EQ(WhoHoldsLoaderLock(), LoaderLockState::HeldByCaller);
  h.Unlock(0, cookie);
  DWORD holder = 0;
  HANDLE thread = CreateThread(nullptr, 0, HoldLoaderLockFor, &h, 0, &holder);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(h.Held, 10000), WAIT_OBJECT_0);
  // The same lock state gives two answers: by default the calling thread is compared with the
  // owner, while passing the worker's id makes that thread count as the caller.
  EXPECT_EQ(WhoHoldsLoaderLock(), LoaderLockState::HeldByOther);
  // The faulting thread that waits for the worker counts as the worker's own.
  EXPECT_EQ(WhoHoldsLoaderLock(holder), LoaderLockState::HeldByCaller);
  SetEvent(h.Release);
  // Release only wakes the worker. Waiting for the thread to end ensures that it has unlocked
  // before the state is read again.
  WaitForSingleObject(thread, 10000);
  EXPECT_EQ(WhoHoldsLoaderLock(), LoaderLockState::Free);
  CloseHandle(thread);
  CloseHandle(h.Held);
  CloseHandle(h.Release);
}

// GetTempPathA ends its result with a backslash, so a file name can be appended directly.
std::string TempDirectory() {
  char path[MAX_PATH];
  GetTempPathA(MAX_PATH, path);
  return path;
}

TEST(FileOpen, PathFormsAndAppendOnlyWrites) {
  PrepareFileOpen();
  std::string dir = TempDirectory();
  std::string name = dir + "pelorin-open-test.txt";
  // A file left by an earlier run would add to the text compared below.
  DeleteFileA(name.c_str());
  std::string slashed = name;
  for (char& c : slashed)
    if (c == '\\') c = '/';
  std::string dotted = dir + ".\\pelorin-open-test.txt";
  // All three spellings must reach one file: the first open creates it, the later ones append to
  // it.
  for (const std::string& path : {name, slashed, dotted}) {
    SCOPED_TRACE(path);
    HANDLE file = OpenFileWithoutHeapA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Wherever the position is, an append-only handle writes at the end.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    DWORD written;
    WriteFile(file, "ab", 2, &written, nullptr);
    CloseHandle(file);
  }
  HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char text[16] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - 1, &read, nullptr);
  // Three rounds of two bytes. Had a write followed the rewound position, the file would hold just
  // "ab".
  EXPECT_STREQ(text, "ababab");
  CloseHandle(file);

  // Held without sharing: the open fails and says so.
  bool busy = false;
  HANDLE held = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenFileWithoutHeapA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 OPEN_ALWAYS, &busy),
            INVALID_HANDLE_VALUE);
  EXPECT_TRUE(busy);
  CloseHandle(held);
  // A missing file with OPEN_EXISTING: no file, not busy.
  DeleteFileA(name.c_str());
  // busy is still true from the failed open above, so this call has to clear it.
  EXPECT_EQ(OpenFileWithoutHeapA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, &busy),
            INVALID_HANDLE_VALUE);
  EXPECT_FALSE(busy);
}

}  // namespace
