// PE views over real files and loaded modules under Wine, and the nearest
// export in real DLLs checked against their export tables read here.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkerMap.h"
#include "image/PeBuilder.h"
#include "image/PeImage.h"
#include "image/ResourceWalk.h"
#include "testkit/E2e.h"

using namespace pebuild;

namespace {

// The system's temp path already ends in a backslash, so the name is appended directly. Nothing is
// created here, which is what the missing-path case needs. The fixed prefix gives the same path on
// every run.
std::string TempPath(const char* name) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + "pelorin_image_" + name;
}

// Gives the path of a file holding exactly these bytes, replacing one left by an earlier run. The
// caller deletes it.
std::string WriteTemp(const char* name, const Bytes& bytes) {
  std::string path = TempPath(name);
  // Share mode 0 shuts out other opens while this handle lives, so it must be closed before a
  // PeImage opens the path.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // With no bytes the write is skipped, and the file stays at length zero for the empty-file case.
  if (!bytes.empty()) WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

TEST(PeImageFile, MissingPathEmptyFileAndShortFile) {
  {
    PeImage image(TempPath("does_not_exist.dll").c_str());
    EXPECT_EQ(image.status, MappingStatus::NotOpen);
    EXPECT_EQ(image.headerStatus, HeaderStatus::NotOpen);
    EXPECT_EQ(image.file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(image.GetNtHeaders(), nullptr);
    EXPECT_EQ(image.GetDataDirectory(0), nullptr);
    // Failure is all ones because 0 is itself a valid file offset.
    EXPECT_EQ(image.RvaToFileOffset(0), 0xFFFFFFFFu);
  }
  {
    // An empty file cannot be mapped.
    std::string path = WriteTemp("empty.dll", Bytes());
    // Windows refuses a mapping of a zero-length file, so the open succeeds and the next step
    // fails. The file handle must then be given up as well, as the checks below require.
    PeImage image(path.c_str());
    EXPECT_EQ(image.status, MappingStatus::MappingFailed);
    EXPECT_EQ(image.file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(image.mapping, nullptr);
    EXPECT_EQ(image.GetNtHeaders(), nullptr);
    DeleteFileA(path.c_str());
  }
  {
    // One byte short of the 64-byte DOS header: the signature is there, but e_lfanew in bytes 60
    // to 63 is cut off. The file still maps, so status and headerStatus have to differ.
    Bytes tiny(63, 0);
    tiny[0] = 'M';
    tiny[1] = 'Z';
    std::string path = WriteTemp("tiny.dll", tiny);
    PeImage image(path.c_str());
    EXPECT_EQ(image.status, MappingStatus::Open);
    EXPECT_EQ(image.size, 63u);
    EXPECT_EQ(image.headerStatus, HeaderStatus::NotExecutable);
    EXPECT_EQ(image.GetNtHeaders(), nullptr);
    DeleteFileA(path.c_str());
  }
}

TEST(PeImageFile, OpensMapsAndReleasesAFile) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x300, 0x11));
  // Directory 15 is the last of the 16 slots. Its RVA 0x1040 lies 0x40 into the section at 0x1000,
  // so in the file it is found at the section's raw data plus 0x40.
  b.SetDirectory(15, 0x1040, 8);
  Bytes file = b.BuildFile();
  std::string path = WriteTemp("valid.dll", file);
  {
    // The inner scope ends the view's life before the last delete, which succeeds only if the
    // destructor has let go of everything.
    PeImage image(path.c_str());
    ASSERT_EQ(image.status, MappingStatus::Open);
    EXPECT_NE(image.file, INVALID_HANDLE_VALUE);
    EXPECT_NE(image.mapping, nullptr);
    EXPECT_EQ(image.size, file.size());
    ASSERT_NE(image.GetNtHeaders(), nullptr);
    EXPECT_EQ(image.GetNtHeaders(), image.GetBase() + PeBuilder::NtOffset);
    EXPECT_EQ(image.GetDataDirectory(15), image.GetBase() + b.sections[0].PointerToRawData + 0x40);
    // The view holds the file open for reading only: it cannot be deleted meanwhile.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
  }
  // Released: view, mapping and file are gone.
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(PeImageModule, NullBaseAndLoadedModule) {
  {
    // The cast selects the constructor for an image in memory; a bare nullptr would fit the one
    // taking a path too.
    PeImage image(static_cast<const void*>(nullptr));
    EXPECT_EQ(image.status, MappingStatus::NoView);
    EXPECT_EQ(image.headerStatus, HeaderStatus::NotOpen);
    EXPECT_EQ(image.GetNtHeaders(), nullptr);
  }
  // kernel32 is loaded in every Win32 process, so no LoadLibrary is needed and no reference has to
  // be released.
  HMODULE module = GetModuleHandleA("kernel32.dll");
  ASSERT_NE(module, nullptr);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
      reinterpret_cast<const uint8_t*>(module) + dos->e_lfanew);
  // A module in memory has no file length, so the view's size must come from this header field.
  const uint32_t sizeOfImage = nt->OptionalHeader.SizeOfImage;
  PeImage image(static_cast<const void*>(module));
  ASSERT_EQ(image.status, MappingStatus::Open);
  ASSERT_EQ(image.GetNtHeaders(), reinterpret_cast<const uint8_t*>(nt));
  EXPECT_EQ(image.size, sizeOfImage);
  EXPECT_EQ(image.mapping, nullptr);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  // The limit is exclusive: the last byte of the image has a pointer, the first one past it gives
  // null.
  EXPECT_EQ(image.RvaToPointer(sizeOfImage - 1), base + sizeOfImage - 1);
  EXPECT_EQ(image.RvaToPointer(sizeOfImage), nullptr);
}

TEST(PeImageModule, FileAndModuleViewsOfTheFixtureAgreeWithObjdump) {
  // The export directory is at the start of .edata; objdump gives its RVA and
  // the section's file offset.
  const std::string headers = e2e::BinDir() + "versioned_fixture.dll.headers";
  const uint32_t exportRva = linkermap::DirectoryRva(headers, 0);
  const uint32_t offset = linkermap::SectionFileOffset(headers, ".edata");
  ASSERT_NE(exportRva, 0u) << headers;
  ASSERT_NE(offset, ~0u);
  HMODULE module = LoadLibraryA("versioned_fixture.dll");
  ASSERT_NE(module, nullptr);
  char path[MAX_PATH];
  // Taking the path from the loader makes both views show the same file, whichever directory the
  // DLL was found in.
  ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
  PeImage image(static_cast<const void*>(module));
  PeImage fileView(path);
  ASSERT_NE(fileView.GetNtHeaders(), nullptr);
  // The file view has to translate the RVA through the section table, while the module view just
  // adds it to the base.
  EXPECT_EQ(fileView.RvaToFileOffset(exportRva), offset);
  EXPECT_EQ(fileView.RvaToPointer(exportRva), fileView.GetBase() + offset);
  EXPECT_EQ(image.RvaToPointer(exportRva), reinterpret_cast<const uint8_t*>(module) + exportRva);
  // 40 bytes is the size of an export directory. It holds RVAs and no absolute addresses, so
  // relocation leaves it the same in both views.
  EXPECT_EQ(memcmp(fileView.RvaToPointer(exportRva), image.RvaToPointer(exportRva), 40), 0);
}

// The nearest named export below `target`, straight from the export table.
struct Expected {
  // Stays false when no named export starts below the target.
  bool found = false;
  std::string name;
  // An absolute address in this process, not an RVA.
  uint32_t start = 0;
};
// Scans every name and keeps the smallest distance, as a plain reference for the library's search.
// With exports at 0x1100 and 0x1200 and a target of 0x1210, the distances are 0x110 and 0x10, so
// the second wins. The module must have an export directory, since its headers are used unchecked.
Expected NearestFromTable(HMODULE module, uint32_t target) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
  const IMAGE_EXPORT_DIRECTORY* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      base + nt->OptionalHeader.DataDirectory[0].VirtualAddress);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
  const DWORD* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
  Expected best;
  uint32_t bestDistance = 0xFFFFFFFF;
  for (DWORD j = 0; j < dir->NumberOfNames; ++j) {
    // The name's ordinal entry indexes the function table; one beyond its end has no address to
    // compare.
    if (ordinals[j] >= dir->NumberOfFunctions) continue;
    uint32_t start = uint32_t(uintptr_t(base)) + functions[ordinals[j]];
    // An export starting exactly at the target does not count as below it. Of several names for
    // one address the first in the table stays, because an equal distance does not replace it.
    if (start >= target || target - start >= bestDistance) continue;
    bestDistance = target - start;
    best.found = true;
    best.name = reinterpret_cast<const char*>(base + names[j]);
    best.start = start;
  }
  return best;
}

// Compares the library's answer with the table scan at a sample of the module's named exports, a
// few bytes around each entry.
void CheckModule(HMODULE module) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
  const IMAGE_NT_HEADERS32* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(
      base + reinterpret_cast<const IMAGE_DOS_HEADER*>(module)->e_lfanew);
  const IMAGE_EXPORT_DIRECTORY* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(
      base + nt->OptionalHeader.DataDirectory[0].VirtualAddress);
  const DWORD* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
  const WORD* ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
  ASSERT_GT(dir->NumberOfNames, 0u);
  int checked = 0;
  // The step keeps the sample below about a hundred names, as each one costs full scans. 1000
  // names give a step of 1 + 10 = 11 and so 91 samples; fewer than 97 names are all taken.
  for (DWORD j = 0; j < dir->NumberOfNames; j += 1 + dir->NumberOfNames / 97) {
    uint32_t entry = uint32_t(uintptr_t(base)) + functions[ordinals[j]];
    // Offset 0 must give the export before this one, offset 1 this address itself, and 0x10 may
    // already lie past a short neighbour.
    for (uint32_t delta : {0u, 1u, 0x10u}) {
      uint32_t target = entry + delta;
      Expected want = NearestFromTable(module, target);
      const char* name = "untouched";
      uint32_t start = 0;
      bool result = FindModuleNearestExport(module, target, &name, &start);
      ASSERT_EQ(result, want.found) << target;
      // Both sides agree that nothing lies below, as at the lowest export with offset 0, so there
      // is no name to compare.
      if (!result) continue;
      ASSERT_NE(name, nullptr);
      // want.name is a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(name, want.name) << target;
      EXPECT_EQ(start, want.start) << target;
      ++checked;
    }
  }
  // Keeps the test from passing when nearly every lookup finds nothing.
  EXPECT_GT(checked, 10);
}

TEST(NearestExportModule, RealDllsMatchTheirExportTables) {
  CheckModule(GetModuleHandleA("kernel32.dll"));
  HMODULE user32 = LoadLibraryA("user32.dll");
  ASSERT_NE(user32, nullptr);
  CheckModule(user32);
}

TEST(NearestExportModule, FixtureCrashByName) {
  HMODULE fixture = LoadLibraryA("versioned_fixture.dll");
  ASSERT_NE(fixture, nullptr);
  FARPROC crash = GetProcAddress(fixture, "FixtureCrash");
  ASSERT_NE(crash, nullptr);
  const char* name = nullptr;
  uint32_t start = 0;
  // Three bytes in, because an address equal to the export's start would be given to the export
  // before it.
  uint32_t address = uint32_t(uintptr_t(crash)) + 3;
  ASSERT_TRUE(FindModuleNearestExport(fixture, address, &name, &start));
  EXPECT_STREQ(name, "FixtureCrash");
  EXPECT_EQ(address - start, 3u);
}

TEST(NearestExportModule, DamagedModuleInMemoryDoesNotFault) {
  // An image whose headers claim 1 MiB and an export directory in a page that
  // cannot be read, then tables that run into it.
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x100, 0xCC));
  // Two functions at RVAs 0x1100 and 0x1200, named One and Two through function indexes 0 and 1.
  b.AddSection(0x2000, ExportSection(0x2000, {0x1100, 0x1200}, {{"One", 0}, {"Two", 1}}));
  b.SetDirectory(0, 0x2000, 40);
  // Built before the size is raised; only the headers built afterwards carry the 1 MiB claim.
  Bytes module = b.BuildModule();
  b.sizeOfImage = 0x100000;
  Bytes headers = b.BuildFile();
  // Four pages, far less than the headers claim, so a range check against the claimed size alone
  // does not show that an address is readable.
  uint8_t* region = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 0x4000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(region, nullptr);
  memcpy(region, module.data(), module.size());
  memcpy(region, headers.data(), 0x400);  // SizeOfImage 1 MiB
  DWORD old;
  {
    PeImage image(static_cast<const void*>(region));
    ASSERT_NE(image.GetNtHeaders(), nullptr);
    EXPECT_EQ(image.size, 0x100000u);
    const char* name = nullptr;
    // 0x1210 is 0x10 past Two and 0x110 past One. The start is not wanted here, and null is
    // accepted for it.
    EXPECT_EQ(FindNearestExport(image, region + 0x1210, &name, nullptr), true);
    EXPECT_STREQ(name, "Two");
  }
  // The export directory's page becomes unreadable.
  ASSERT_TRUE(VirtualProtect(region + 0x2000, 0x1000, PAGE_NOACCESS, &old));
  {
    // The headers' page is still readable, so the view can be built; the search then has to fail
    // on the directory without raising.
    PeImage image(static_cast<const void*>(region));
    EXPECT_EQ(FindNearestExport(image, region + 0x1210, nullptr, nullptr), false);
  }
  // Readable again, but the name table now points into a page that is not.
  ASSERT_TRUE(VirtualProtect(region + 0x2000, 0x1000, PAGE_READWRITE, &old));
  // Offset 0x20 of the export directory is AddressOfNames. The function and ordinal tables keep
  // their places in the readable page.
  Put32(module, 0x2000 + 0x20, 0x3000);
  // Only the export page is copied again, so the headers with the raised size stay.
  memcpy(region + 0x2000, module.data() + 0x2000, 0x1000);
  ASSERT_TRUE(VirtualProtect(region + 0x3000, 0x1000, PAGE_NOACCESS, &old));
  {
    PeImage image(static_cast<const void*>(region));
    // A value other than null shows that the search itself clears the name when it cannot be read.
    // The export still counts as found, with its start.
    const char* name = "untouched";
    const void* start = nullptr;
    EXPECT_EQ(FindNearestExport(image, region + 0x1210, &name, &start), true);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(start, region + 0x1200);
  }
  VirtualFree(region, 0, MEM_RELEASE);
}

// The same resource through kernel32's loaded image (laid out by RVA) as
// through its file: the version reader takes it from there when the file
// cannot be mapped.
TEST(ResourceWalkModule, VersionResourceOfALoadedModuleIsTheFilesOwn) {
  HMODULE module = GetModuleHandleA("kernel32.dll");
  char path[MAX_PATH];
  GetModuleFileNameA(module, path, sizeof path);
  MODULEINFO info = {};
  ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info));
  PeImage file(path);
  // The size comes from the loader's module information here, not from the image's own header.
  PeImage memory(module, info.SizeOfImage);
  // These pointers are compared after the loop, when each pass's root is gone; both images are
  // declared outside it so that the bytes they view still exist.
  const uint8_t* data[2] = {};
  uint32_t size[2] = {};
  const PeImage* images[2] = {&file, &memory};
  for (int i = 0; i < 2; ++i) {
    ResourceRoot root(images[i]);
    ASSERT_TRUE(root.HasResources()) << i;
    // 16 is the resource type RT_VERSION.
    ResourceSubdirectory* type = root.FindSubdirectory(16);
    ASSERT_NE(type, nullptr) << i;
    ResourceItem* item = type->NextItem(nullptr);
    ASSERT_NE(item, nullptr) << i;
    data[i] = item->GetData();
    size[i] = item->GetSize();
    ASSERT_NE(data[i], nullptr) << i;
    // The data and size are taken before the walk moves past this type. delete accepts null, so it
    // does not matter whether another type follows.
    delete root.NextSubdirectory(type);
  }
  // Fatal when unequal, because the comparison below reads size[0] bytes from both.
  ASSERT_EQ(size[0], size[1]);
  EXPECT_EQ(memcmp(data[0], data[1], size[0]), 0);
}

TEST(ResourceWalkFile, VersionResourceOfARealFile) {
  char path[MAX_PATH];
  GetModuleFileNameA(GetModuleHandleA("kernel32.dll"), path, sizeof path);
  PeImage image(path);
  ResourceRoot root(&image);
  ASSERT_TRUE(root.HasResources());
  ResourceSubdirectory* type = root.FindSubdirectory(16);
  ASSERT_NE(type, nullptr);
  ResourceItem* item = type->NextItem(nullptr);
  ASSERT_NE(item, nullptr);
  ASSERT_NE(item->GetData(), nullptr);
  // 52 bytes is the fixed version information alone; the root block also holds its own header and
  // key, so it must be larger.
  EXPECT_GT(item->GetSize(), 52u);
  // "VS_VERSION_INFO" as the root block's key.
  EXPECT_EQ(memcmp(item->GetData() + 6, L"VS_VERSION_INFO", 30), 0);
  // Passing the item asks for the one after it: the file has a single version resource.
  EXPECT_EQ(type->NextItem(item), nullptr);
  delete root.NextSubdirectory(type);
}

}  // namespace
