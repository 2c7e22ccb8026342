// Version reading under Wine: our reader against VerQueryValueA on real files,
// the records and the cache, and the "File Version Data" block.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/PeBuilder.h"
#include "image/PeImage.h"
#include "image/ResourceWalk.h"
#include "version/FileVersionData.h"
#include "version/VersionFormat.h"
#include "version/VersionInfo.h"

using namespace pebuild;

namespace {

const char kWineDir[] = "Z:\\usr\\lib\\i386-linux-gnu\\wine\\i386-windows\\";

std::string BinPath(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  return dir.substr(0, dir.find_last_of('\\') + 1) + name;
}

// The directory has a fixed name and outlives the run, so the call may fail because it already
// exists. Files from an earlier run can still be there, which is why the tests overwrite what they
// use.
std::string TempDir() {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  std::string d = std::string(dir) + "PelorinVersionTest\\";
  CreateDirectoryA(d.c_str(), nullptr);
  return d;
}

// A file that cannot be opened and an empty file both give an empty vector. The last resize cuts
// the buffer to the bytes really read, so a short read leaves no tail of zeros.
Bytes ReadAll(const std::string& path) {
  Bytes out;
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  out.resize(GetFileSize(h, nullptr));
  DWORD got = 0;
  if (!out.empty()) ReadFile(h, out.data(), DWORD(out.size()), &got, nullptr);
  CloseHandle(h);
  out.resize(got);
  return out;
}

std::string WriteTemp(const std::string& name, const Bytes& bytes) {
  std::string path = TempDir() + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // ASSERT_NE would not compile in a function that returns a value, so a failed open is recorded
  // here and the path is returned all the same.
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  if (!bytes.empty()) WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

// The first version resource of a file, through our own view and walk.
Bytes OurResource(const std::string& path) {
  PeImage image(path.c_str());
  ResourceRoot root(&image);
  Bytes out;
  // Type 16 is RT_VERSION. The objects that FindSubdirectory and NextItem return belong to the
  // caller, hence the two deletes below.
  ResourceSubdirectory* type = root.FindSubdirectory(16);
  if (!type) return out;
  ResourceItem* item = type->NextItem(nullptr);
  // The bytes are copied because the image and its root go out of scope on return, before the
  // caller looks at the data.
  if (item && item->GetData()) out.assign(item->GetData(), item->GetData() + item->GetSize());
  delete item;
  delete type;
  return out;
}

// The platform's reading of the same resource: the loader finds the first
// version entry and its first language (as the record does; files may carry
// several languages), and VerQueryValueA reads a copy of it with room after it
// for the narrow text, as GetFileVersionInfoA would give.
BOOL CALLBACK FirstName(HMODULE, LPCSTR, LPSTR name, LONG_PTR out) {
  *reinterpret_cast<LPSTR*>(out) = IS_INTRESOURCE(name) ? name : nullptr;
  // Returning FALSE ends the enumeration, so the first name is the one kept. A name that is a
  // string rather than a number is stored as null, and Load then reports no version data.
  return FALSE;
}
BOOL CALLBACK FirstLanguage(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR out) {
  *reinterpret_cast<WORD*>(out) = language;
  return FALSE;
}
// Load fills the block and Query reads from it. The pointers Query hands out lead into that block,
// so they hold only while this object lives and its block is not assigned again.
struct Platform {
  std::vector<char> block;
  bool Load(const std::string& path) {
    HMODULE data = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!data) return false;
    LPSTR name = nullptr;
    // Language 0 is a valid, neutral language, so 0xFFFF stands for "none found".
    WORD language = 0xFFFF;
    EnumResourceNamesA(data, MAKEINTRESOURCEA(16), FirstName, LONG_PTR(&name));
    if (name)
      EnumResourceLanguagesA(data, MAKEINTRESOURCEA(16), name, FirstLanguage, LONG_PTR(&language));
    HRSRC found = name && language != 0xFFFF
                      ? FindResourceExA(data, MAKEINTRESOURCEA(16), name, language)
                      : nullptr;
    HGLOBAL loaded = found ? LoadResource(data, found) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(LockResource(loaded)) : nullptr;
    if (bytes) {
      DWORD size = SizeofResource(data, found);
      // The copy has to be made before FreeLibrary, which takes the locked resource bytes away.
      // Below that call the old pointer is compared with null but no longer followed.
      block.assign(size + 65536, 0);
      memcpy(block.data(), bytes, size);
    }
    FreeLibrary(data);
    return bytes != nullptr;
  }
  bool Query(const std::string& path, void** value, UINT* length) {
    return VerQueryValueA(block.data(), path.c_str(), value, length) != 0;
  }
};

// The two fixtures cover the cases with and without a translation entry; the system DLLs add
// resources that were not laid out for these tests.
std::vector<std::string> RealFiles() {
  std::vector<std::string> files = {BinPath("versioned_fixture.dll"),
                                    BinPath("notranslation_fixture.dll")};
  for (const char* name : {"kernel32.dll", "user32.dll", "version.dll", "ntdll.dll", "shell32.dll",
                           "comctl32.dll", "msvcrt.dll", "ole32.dll", "gdi32.dll", "advapi32.dll"})
    files.push_back(std::string(kWineDir) + name);
  return files;
}

TEST(VersionReader, MatchesVerQueryValueAOnRealFiles) {
  int files = 0, strings = 0;
  for (const std::string& path : RealFiles()) {
    SCOPED_TRACE(path);
    Platform platform;
    if (!platform.Load(path)) {
      // A file the platform cannot read is a failure, but the loop goes on so that the other files
      // are still compared. The ASSERT lines further down end the whole test instead.
      ADD_FAILURE() << "the platform reads no version data";
      continue;
    }
    Bytes ours = OurResource(path);
    ASSERT_FALSE(ours.empty());
    ++files;
    // "\": the fixed file information.
    void* value = nullptr;
    UINT length = 0;
    uint32_t words[13];
    ASSERT_TRUE(platform.Query("\\", &value, &length));
    ASSERT_TRUE(ReadVersionFixedInfo(ours.data(), uint32_t(ours.size()), words));
    // The 13 words of four bytes are the 52 bytes of VS_FIXEDFILEINFO, compared in one piece.
    EXPECT_EQ(memcmp(words, value, 52), 0);
    // "\VarFileInfo\Translation".
    uint16_t language = 0, codePage = 1252;
    // A translation is two 16-bit words, so fewer than 4 bytes count as none. The defaults then
    // stay: language 0 and code page 1252, which is 0x04E4, so the strings are looked up in table
    // 000004e4.
    bool haveTranslation =
        platform.Query("\\VarFileInfo\\Translation", &value, &length) && length >= 4;
    uint16_t l, cp;
    EXPECT_EQ(ReadVersionTranslation(ours.data(), uint32_t(ours.size()), &l, &cp), haveTranslation);
    if (haveTranslation) {
      language = static_cast<uint16_t*>(value)[0];
      codePage = static_cast<uint16_t*>(value)[1];
      EXPECT_EQ(l, language);
      EXPECT_EQ(cp, codePage);
    }
    // "\StringFileInfo\<lang><cp>\<name>", through the block the records use.
    VersionBlock block;
    EXPECT_TRUE(block.Load(ours.data(), uint32_t(ours.size())));
    // The block has to arrive at the same table by itself, including the fallback to language 0
    // and code page 1252, or the string comparisons below would read different tables.
    EXPECT_EQ(block.Language, language);
    EXPECT_EQ(block.CodePage, codePage);
    char prefix[64];
    // The width of 4 keeps the leading zeros: 0x0409 and 0x04B0 give "040904b0", the eight digits
    // that name a string table.
    wsprintfA(prefix, "\\StringFileInfo\\%04x%04x\\", language, codePage);
    for (const char* name : VersionKeyNames) {
      SCOPED_TRACE(name);
      bool platformHas = platform.Query(std::string(prefix) + name, &value, &length);
      // The starting text is a marker. When the key is missing, QueryString must return false and
      // leave the string as it was, which the else branch below checks.
      SharedString text("unchanged");
      bool found = block.QueryString(name, &text);
      // An empty value: the platform may answer it either way; ours is a pair.
      if (platformHas && length == 0) continue;
      ASSERT_EQ(found, platformHas);
      if (platformHas) {
        EXPECT_STREQ(text.NarrowText(), static_cast<const char*>(value));
        ++strings;
      } else {
        EXPECT_STREQ(text.NarrowText(), "unchanged");
      }
    }
  }
  // These minimums keep the test from passing on almost nothing, for instance when nearly all
  // strings were skipped as empty or missing on both sides.
  EXPECT_GE(files, 10);
  EXPECT_GE(strings, 30);
}

// A string whose stored value length is shorter or longer than its text: the
// record's text is what VerQueryValueA gives over the same bytes.
TEST(VersionReader, ValueLengthBoundsTheTextAsThePlatformReadsIt) {
  const uint32_t fixed[13] = {0xFEEF04BD, 0x00010000, 0, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0};
  const Bytes base = VersionResource(fixed, "040904b0", {{"CompanyName", u"ABCDEF"}}, true);
  size_t at = 0;
  // A block starts with three 16-bit words, so its key lies 6 bytes in and a key found at i means
  // a block at i - 6. The 22 bytes are the 11 characters of "CompanyName" in UTF-16 without the
  // terminator. An offset of 0 serves as "not found", since the root block lies there.
  for (size_t i = 6; i + 22 <= base.size() && at == 0; i += 2)
    if (memcmp(&base[i], u"CompanyName", 22) == 0) at = i - 6;
  ASSERT_NE(at, 0u);
  // "ABCDEF" has 6 characters, 7 with its terminator. So 0, 1 and 3 cut the text, 6 leaves out
  // just the terminator, 7 is exact and 40 runs past the end of the text.
  for (uint16_t length : {0, 1, 3, 6, 7, 40}) {
    SCOPED_TRACE(length);
    Bytes r = base;
    // The second word of the block header, 2 bytes in, is the value length. The block's own length
    // stays as it was, so the two disagree on purpose.
    Put16(r, uint32_t(at + 2), length);
    Platform platform;
    // The platform's buffer is built afresh for each length, so converted text from the previous
    // round cannot be taken for this round's answer.
    platform.block.assign(r.size() + 65536, 0);
    memcpy(platform.block.data(), r.data(), r.size());
    void* value = nullptr;
    UINT got = 0;
    ASSERT_TRUE(platform.Query("\\StringFileInfo\\040904b0\\CompanyName", &value, &got));
    VersionBlock block;
    ASSERT_TRUE(block.Load(r.data(), uint32_t(r.size())));
    SharedString text;
    // The key must be found for length 0 too: a value cut to nothing is an empty string, not a
    // missing one.
    ASSERT_TRUE(block.QueryString("CompanyName", &text));
    EXPECT_STREQ(text.NarrowText(), static_cast<const char*>(value));
  }
}

TEST(VersionRecords, FreshRecordsHave24SlotsAndPairsInKeyOrder) {
  Bytes resource = OurResource(BinPath("versioned_fixture.dll"));
  VersionInfo* record = nullptr;
  ASSERT_TRUE(BuildVersionInfo(&record, resource.data(), uint32_t(resource.size())));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->PairSlots, 24);
  ASSERT_EQ(record->PairCount, 24);  // all twelve, "Unlisted" not among them
  // Names and values alternate in one array: key i has its name at 2 * i and its value at 2 * i +
  // 1. Twelve keys therefore fill all 24 slots.
  for (int i = 0; i < VersionKeyCount; ++i)
    EXPECT_STREQ(record->Pairs[2 * i].NarrowText(), VersionKeyNames[i]);
  EXPECT_STREQ(record->Pairs[1].NarrowText(), "Pelorin Test Company");
  EXPECT_STREQ(record->Pairs[2 * 10 + 1].NarrowText(), "");  // PrivateBuild: empty, still a pair
  EXPECT_EQ(record->HasFixedInfo, 1);
  EXPECT_EQ(record->FixedInfo.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(record->FixedInfo.dwFileVersionMS, 0x00050001u);
  // 0x21 is 0x01 for debug plus 0x20 for special build, the two flags that show as "Yes" in this
  // fixture's full block further down.
  EXPECT_EQ(record->FixedInfo.dwFileFlags, 0x21u);
  EXPECT_EQ(record->HasDllVersion, 0);
  delete record;

  // A copy has exactly PairCount elements, sharing the bodies.
  Bytes two = OurResource(BinPath("notranslation_fixture.dll"));
  ASSERT_TRUE(BuildVersionInfo(&record, two.data(), uint32_t(two.size())));
  EXPECT_EQ(record->PairSlots, 24);
  // Two keys were found, which makes four strings. The record still has its 24 slots, and that
  // difference is what shows the copy below to be sized by count.
  ASSERT_EQ(record->PairCount, 4);
  EXPECT_STREQ(record->Pairs[1].NarrowText(), "Default Table Company");  // looked up under 000004e4
  VersionInfo copy;
  copy.CopyFrom(*record);
  EXPECT_EQ(copy.PairSlots, 4);
  EXPECT_EQ(copy.PairCount, 4);
  // EXPECT_EQ on two char pointers compares addresses, so this shows that the body is shared and
  // not merely equal. The count of 2 is the record and its copy.
  EXPECT_EQ(copy.Pairs[1].NarrowText(), record->Pairs[1].NarrowText());
  EXPECT_EQ(copy.Pairs[1].ShareCount(), 2);
  // A copy that first let go of its own strings would lose the source here, so assigning a record
  // to itself needs care. An extra reference would show as a count of 3.
  copy.CopyFrom(copy);  // onto itself: nothing changes
  EXPECT_EQ(copy.Pairs[1].ShareCount(), 2);
  delete record;

  // No data at all: a record without fixed information or pairs.
  ASSERT_TRUE(BuildVersionInfo(&record, nullptr, 0));
  EXPECT_EQ(record->HasFixedInfo, 0);
  EXPECT_EQ(record->PairCount, 0);
  delete record;
}

const uint32_t kFixed[13] = {0xFEEF04BD, 0x00010000, 0x00050001, 0x001A0000, 0x00050001,
                             0x00000007, 0x3F,       0x01,       0x00040004, 2,
                             0,          0,          0};

// A PE file whose type-16 directory holds the given resources.
Bytes VersionFile(const std::vector<Bytes>& resources) {
  // Ids rise from 1 in the order of the vector, each with a single language, so the last resource
  // passed in is also the last entry of the directory.
  std::vector<ResourceNode> names;
  for (size_t i = 0; i < resources.size(); ++i)
    names.push_back(
        ResourceNode::WithId(uint32_t(i + 1), {ResourceNode::Language(0x409, resources[i])}));
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x100, 0));
  // Resource data entries hold addresses relative to the image, so the tree is laid out for
  // 0x2000. The section and directory entry 2, the resource directory, must name that same
  // address.
  Bytes section =
      ResourceSection(0x2000, ResourceNode::WithId(0, {ResourceNode::WithId(16, names)}));
  b.AddSection(0x2000, section);
  b.SetDirectory(2, 0x2000, uint32_t(section.size()));
  return b.BuildFile();
}

TEST(VersionCacheTest, CaseOfTheNameDoesNotMatter) {
  std::string dir = TempDir() + "App\\";
  CreateDirectoryA(dir.c_str(), nullptr);
  std::string lower = dir + "app.dll";
  // The first lookup fills the cache from this copy, and the copy is then deleted. The test
  // depends on that order, and on a file of its own that it may delete.
  ASSERT_TRUE(CopyFileA(BinPath("versioned_fixture.dll").c_str(), lower.c_str(), FALSE));
  VersionInfo* first = nullptr;
  ASSERT_TRUE(GetVersionInfo(lower.c_str(), &first));
  ASSERT_NE(first, nullptr);
  delete first;
  ASSERT_TRUE(DeleteFileA(lower.c_str()));
  // Gone from disk: the answer can only come from the cache.
  std::string upper = lower;
  CharUpperBuffA(&upper[0], DWORD(upper.size()));
  VersionInfo* second = nullptr;
  ASSERT_TRUE(GetVersionInfo(upper.c_str(), &second));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->PairSlots, second->PairCount);
  ASSERT_EQ(second->PairCount, 24);
  EXPECT_STREQ(second->Pairs[1].NarrowText(), "Pelorin Test Company");
  // The first record was deleted, which gave back its share. What remains is the cache's reference
  // and this record's, hence 2.
  EXPECT_EQ(second->Pairs[1].ShareCount(), 2);  // with the cache's copy, not copied
  EXPECT_EQ(second->HasFixedInfo, 1);
  delete second;
  EXPECT_NE(ProcessVersionCache().Find(upper.c_str()), nullptr);
}

// A file without version data gives false, a null record and no cache entry. If that miss were
// remembered, the versioned fixture copied over the same path would go unnoticed.
TEST(VersionCacheTest, FileWithoutVersionDataIsReadAgain) {
  std::string path = TempDir() + "later.dll";
  ASSERT_TRUE(CopyFileA(BinPath("plain_fixture.dll").c_str(), path.c_str(), FALSE));
  VersionInfo* record = nullptr;
  EXPECT_FALSE(GetVersionInfo(path.c_str(), &record));
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(ProcessVersionCache().Find(path.c_str()), nullptr);
  ASSERT_TRUE(CopyFileA(BinPath("versioned_fixture.dll").c_str(), path.c_str(), FALSE));
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->HasFixedInfo, 1);
  delete record;
  EXPECT_FALSE(GetVersionInfo((TempDir() + "missing.dll").c_str(), &record));
}

TEST(VersionCacheTest, WrongSignatureIsCachedEmpty) {
  uint32_t fixed[13];
  memcpy(fixed, kFixed, sizeof fixed);
  // The signature is one off from 0xFEEF04BD while the rest of the resource is intact, so the
  // check of the signature alone decides the outcome.
  fixed[0] = 0xFEEF04BE;
  std::string path =
      WriteTemp("badsig.dll",
                VersionFile({VersionResource(fixed, "040904b0", {{"CompanyName", u"X"}}, true)}));
  VersionInfo* record = nullptr;
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->HasFixedInfo, 0);
  EXPECT_EQ(record->PairCount, 0);  // the intact string table is not read
  delete record;
  // A wrong signature counts as an answer, unlike missing data: the call succeeds, and it still
  // does once the file has gone.
  ASSERT_TRUE(DeleteFileA(path.c_str()));
  record = nullptr;
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));  // the empty record came from the cache
  EXPECT_EQ(record->HasFixedInfo, 0);
  delete record;
}

// The entries get the ids 1 and 2, and the later one wins. OurResource and Platform take the first
// entry instead, so they are no measure for a file like this one.
TEST(VersionCacheTest, SeveralVersionEntriesKeepTheLast) {
  Bytes a = VersionResource(kFixed, "040904b0", {{"CompanyName", u"First"}}, true);
  Bytes b = VersionResource(kFixed, "040904b0", {{"CompanyName", u"Second"}}, true);
  std::string path = WriteTemp("twice.dll", VersionFile({a, b}));
  VersionInfo* record = nullptr;
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));
  EXPECT_STREQ(record->Pairs[1].NarrowText(), "Second");
  delete record;
  DeleteFileA(path.c_str());
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));
  EXPECT_STREQ(record->Pairs[1].NarrowText(), "Second");
  delete record;
}

TEST(VersionCacheTest, DamagedFilesNeverFault) {
  Bytes good = ReadAll(BinPath("versioned_fixture.dll"));
  ASSERT_FALSE(good.empty());
  // Cuts through the headers, the sections and the resource data: no fault,
  // and a cut that leaves no headers has no data.
  for (size_t n : {size_t(0), size_t(63), size_t(64), size_t(0x100), size_t(0x400), good.size() / 3,
                   good.size() / 2, good.size() - 0x300, good.size() - 0x80, good.size() - 1}) {
    SCOPED_TRACE(n);
    // The size is part of the name so that each cut has its own cache key. With one shared name a
    // cached record could answer for a later cut, and that file would not be parsed.
    std::string path =
        WriteTemp("cut_" + std::to_string(n) + ".dll", Bytes(good.begin(), good.begin() + n));
    // Starting from null in every round keeps the delete below harmless when the call fails and
    // sets no record.
    VersionInfo* record = nullptr;
    bool result = GetVersionInfo(path.c_str(), &record);
    if (n <= 0x100) {
      EXPECT_FALSE(result);
    }
    delete record;
  }
  // A version resource whose lengths lie: a partial answer.
  Bytes lying =
      VersionResource(kFixed, "040904b0", {{"CompanyName", u"Kept"}, {"FileVersion", u"1"}}, true);
  // Offset 0 holds the length of the root block, which now claims 65535 bytes, more than the
  // resource has. The fixed information and at least one pair must still come through.
  Put16(lying, 0, 0xFFFF);
  std::string path = WriteTemp("lying.dll", VersionFile({lying}));
  VersionInfo* record = nullptr;
  ASSERT_TRUE(GetVersionInfo(path.c_str(), &record));
  EXPECT_EQ(record->HasFixedInfo, 1);
  EXPECT_GE(record->PairCount, 2);
  delete record;
}

TEST(ModuleNames, CompareWithoutCase) {
  EXPECT_EQ(CompareModuleNames("C:\\App\\app.dll", "c:\\app\\APP.DLL"), 0);
  // The raw bytes would give the opposite order, since 'a' is 0x61 and 'B' is 0x42. The result is
  // right only if both letters are folded before they are compared.
  EXPECT_LT(CompareModuleNames("a.dll", "B.dll"), 0);
  EXPECT_GT(CompareModuleNames("b.dll", "A.dll"), 0);
  EXPECT_LT(CompareModuleNames("a", "ab"), 0);
  EXPECT_GT(CompareModuleNames("_", "a"), 0);  // letters fold to upper case, which sorts before '_'
}

// The block WriteFileVersionData writes for `path`.
std::string Block(const std::string& path) {
  std::string report = TempDir() + "report.txt";
  HANDLE h = CreateFileA(report.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0,
                         nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  WriteFileVersionData(h, path.c_str());
  // The report was opened without sharing, so it must be closed before ReadAll can open it.
  // CREATE_ALWAYS empties it each time, so nothing from an earlier block remains.
  CloseHandle(h);
  Bytes text = ReadAll(report);
  return std::string(text.begin(), text.end());
}

TEST(FileVersionData, FullBlockOfTheFixture) {
  std::string path = BinPath("versioned_fixture.dll");
  // The order is fixed: the path, the strings in key order, the two numeric versions, the flags,
  // the system and the type. "FileVersion" comes from the string table, while "File Version" is
  // worked out from the fixed information, so the two could differ.
  std::string want = "  " + path + "\r\n" +
                     "    CompanyName: Pelorin Test Company\r\n"
                     "    FileDescription: Version resource fixture\r\n"
                     "    FileVersion: 5.1.26.0\r\n"
                     "    InternalName: versioned_fixture\r\n"
                     "    LegalCopyright: Copyright (C) Pelorin tests\r\n"
                     "    LegalTrademarks: Fixture(TM)\r\n"
                     "    OriginalFilename: versioned_fixture.dll\r\n"
                     "    ProductName: Pelorin Fixture\r\n"
                     "    ProductVersion: 5.1.0.7\r\n"
                     "    Comments: Built by windres\r\n"
                     "    PrivateBuild: \r\n"
                     "    SpecialBuild: special-7\r\n"
                     "    File Version 5.1.26.0\r\n"
                     "    Product Version 5.1.0.7\r\n"
                     "    Debug Info: Yes\r\n"
                     "    Dynamically Created: No\r\n"
                     "    Patched File: No\r\n"
                     "    Pre-release build: No\r\n"
                     "    Private Build: No\r\n"
                     "    Special Build: Yes\r\n"
                     "    Destination OS: Win32 API running on Windows NT\r\n"
                     "    File Type: DLL\r\n";
  EXPECT_EQ(Block(path), want);
  // Again, now from the cache: the same block.
  EXPECT_EQ(Block(path), want);
}

// No record means no output at all, not even the path. A bad signature does give a record, though
// an empty one, and so the path line is written and nothing after it.
TEST(FileVersionData, NoDataWritesNothingAndBadFixedInfoOnlyTheName) {
  EXPECT_EQ(Block(BinPath("plain_fixture.dll")), "");
  EXPECT_EQ(Block(TempDir() + "nowhere.dll"), "");
  uint32_t fixed[13];
  memcpy(fixed, kFixed, sizeof fixed);
  fixed[0] = 0;
  std::string path =
      WriteTemp("nofixed.dll", VersionFile({VersionResource(fixed, "040904b0", {}, true)}));
  EXPECT_EQ(Block(path), "  " + path + "\r\n");
}

TEST(FileVersionData, FlagLinesFollowTheMask) {
  struct Case {
    uint32_t mask, flags;
    const char* lines;
  };
  // The mask decides which lines appear, the flags only whether they say Yes or No. Mask 0 hides
  // all six although every flag is set; mask 0x06 shows the lines for 0x04 and 0x02, in the order
  // of the report and not of the bits.
  const Case cases[] = {
      {0x3F, 0x01,
       "    Debug Info: Yes\r\n    Dynamically Created: No\r\n    Patched File: No\r\n"
       "    Pre-release build: No\r\n    Private Build: No\r\n    Special Build: No\r\n"},
      {0x00, 0x3F, ""},
      {0x06, 0x3F, "    Patched File: Yes\r\n    Pre-release build: Yes\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    uint32_t fixed[13];
    memcpy(fixed, kFixed, sizeof fixed);
    fixed[6] = c.mask;
    fixed[7] = c.flags;
    fixed[8] = 0x00040001;  // no masking: not "Windows NT"
    fixed[9] = 6;
    // The number in the name gives each case its own cache entry; otherwise the second case would
    // be answered with the record of the first.
    std::string path = WriteTemp("flags" + std::to_string(n++) + ".dll",
                                 VersionFile({VersionResource(fixed, "040904b0", {}, true)}));
    std::string want = "  " + path +
                       "\r\n    File Version 5.1.26.0\r\n    Product Version 5.1.0.7\r\n" +
                       c.lines + "    Destination OS: Unknown\r\n    File Type: Unknown\r\n";
    EXPECT_EQ(Block(path), want);
  }
}

TEST(FileVersionData, SystemAndTypeTables) {
  const std::pair<uint32_t, const char*> systems[] = {
      {0x00000001, "16-bit Windows"},
      {0x00000004, "Win32 API"},
      {0x00010001, "16-bit Windows running on MS-DO"},
      {0x00030003, "2-bit Presentation Manager running on 32-bit OS/2"},
      {0x00040000, "Windows NT"},
      {0x00040004, "Win32 API running on Windows NT"},
      {0x00040001, "Unknown"},
      {0, "Unknown"},
  };
  // The system value is looked up whole, not as two halves: 0x00040000 and 0x00000001 are both
  // known, yet 0x00040001 gives "Unknown".
  for (const auto& s : systems)
    EXPECT_EQ(std::string(DestinationSystemLine(s.first)),
              std::string("    Destination OS: ") + s.second + "\r\n");
  struct Type {
    uint32_t type, subtype;
    const char* text;
  };
  // The subtype matters for types 3 and 4 alone, so type 1 with subtype 9 is still an application.
  // Drivers show the upper edge, where 10 is known and 11 is not, and type 6 is a gap between 5
  // and 7.
  const Type types[] = {
      {1, 9, "Application"},
      {2, 0, "DLL"},
      {3, 1, "Printer Device Driver"},
      {3, 10, "Communications Device Driver"},
      {3, 11, "Unknown driver type"},
      {3, 0, "Unknown driver type"},
      {4, 3, "TrueType Font"},
      {4, 4, "Unknown font type"},
      {5, 0, "Virtual Device"},
      {7, 0, "Static-Link Library"},
      {6, 0, "Unknown"},
      {0, 0, "Unknown"},
  };
  for (const Type& t : types)
    EXPECT_EQ(std::string(FileTypeLine(t.type, t.subtype)),
              std::string("    File Type: ") + t.text + "\r\n");
}

// The expected block is put together from the platform's answers. The system and type lines are
// the exception: they use the writer's own tables, so here they show only that the right fields
// are passed on.
TEST(FileVersionData, RealWineDllsMatchThePlatform) {
  for (const char* name : {"kernel32.dll", "user32.dll", "comctl32.dll"}) {
    std::string path = std::string(kWineDir) + name;
    SCOPED_TRACE(path);
    Platform platform;
    ASSERT_TRUE(platform.Load(path));
    void* value;
    UINT length;
    std::string want = "  " + path + "\r\n";
    ASSERT_TRUE(platform.Query("\\VarFileInfo\\Translation", &value, &length));
    char prefix[64];
    wsprintfA(prefix, "\\StringFileInfo\\%04x%04x\\", static_cast<uint16_t*>(value)[0],
              static_cast<uint16_t*>(value)[1]);
    // Each value is appended before the next query, and a key the platform does not have adds no
    // line.
    for (const char* key : VersionKeyNames)
      if (platform.Query(std::string(prefix) + key, &value, &length))
        want += std::string("    ") + key + ": " + static_cast<const char*>(value) + "\r\n";
    ASSERT_TRUE(platform.Query("\\", &value, &length));
    const VS_FIXEDFILEINFO* f = static_cast<const VS_FIXEDFILEINFO*>(value);
    char line[256];
    wsprintfA(line, "    File Version %u.%u.%u.%u\r\n    Product Version %u.%u.%u.%u\r\n",
              HIWORD(f->dwFileVersionMS), LOWORD(f->dwFileVersionMS), HIWORD(f->dwFileVersionLS),
              LOWORD(f->dwFileVersionLS), HIWORD(f->dwProductVersionMS),
              LOWORD(f->dwProductVersionMS), HIWORD(f->dwProductVersionLS),
              LOWORD(f->dwProductVersionLS));
    want += line;
    // The rows follow the order of the lines in the report, not the bit values: 0x10 comes before
    // 0x04, and 0x04 before 0x02. Sorting them would break the comparison.
    const std::pair<DWORD, const char*> flags[] = {
        {0x01, "Debug Info"},        {0x10, "Dynamically Created"}, {0x04, "Patched File"},
        {0x02, "Pre-release build"}, {0x08, "Private Build"},       {0x20, "Special Build"}};
    for (const auto& flag : flags)
      if (f->dwFileFlagsMask & flag.first)
        want += std::string("    ") + flag.second + ": " +
                ((f->dwFileFlags & flag.first) ? "Yes" : "No") + "\r\n";
    want += DestinationSystemLine(f->dwFileOS);
    want += FileTypeLine(f->dwFileType, f->dwFileSubtype);
    EXPECT_EQ(Block(path), want);
  }
}

}  // namespace
