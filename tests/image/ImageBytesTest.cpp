// The PE view, nearest export and resource walk over synthetic images in
// memory: the same tests run natively (sanitised) and under Wine.
#include <gtest/gtest.h>

#include "image/PeBuilder.h"
#include "image/PeFormat.h"
#include "image/PeImage.h"
#include "image/ResourceWalk.h"

using namespace pebuild;

namespace {

// Baseline for the header cases: one section of 0x100 filler bytes at RVA 0x1000 and no data
// directories set. The resource tests reuse it as an image without resources.
Bytes MinimalImage() {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x100, 0x90));
  return b.BuildFile();
}

// Each case damages one thing in a copy of the valid image, then checks how far header parsing
// gets: MZ accepted, new header located, PE signature seen, full NT headers present. These stages
// fail separately, so a case can be PE and still have no NT headers.
TEST(PeImageHeaders, StatusAndSignatureCases) {
  struct Case {
    const char* what;
    Bytes bytes;
    // 2 stands for a file not accepted as an executable at all; 0 means the DOS header passed,
    // even if what follows it is not PE.
    int32_t headerStatus;  // as HeaderStatus
    // Stays at -1 unless a four-byte signature fits at e_lfanew. The NE case shows that the offset
    // is kept even when the signature found there is not PE.
    int32_t newHeaderOffset;
    bool isPe;
    bool hasNtHeaders;
  };
  Bytes full = MinimalImage();
  // One byte short of a DOS header, so the MZ letters alone must not be enough to accept it.
  Bytes tiny(pe::DosHeader::Size - 1, 0);
  tiny[0] = 'M';
  tiny[1] = 'Z';
  Bytes noMz = full;
  noMz[0] = 'Z';
  Bytes dos = full;
  // With e_lfarlc below 0x40 the DOS header is still accepted, but e_lfanew is not followed,
  // although this copy holds a valid one. Hence status 0 with offset -1.
  Put16(dos, pe::DosHeader::e_lfarlc, 0x3F);
  Bytes ne = full;
  ne[PeBuilder::NtOffset] = 'N';
  ne[PeBuilder::NtOffset + 1] = 'E';
  Bytes farOut = full;
  // A signature at size - 3 would need one byte more than the file has, so the offset is refused.
  // The next case moves it back by one byte and is accepted.
  Put32(farOut, pe::DosHeader::e_lfanew, uint32_t(full.size()) - 3);
  Bytes atEnd = full;  // the signature fits, the headers after it do not
  Put32(atEnd, pe::DosHeader::e_lfanew, uint32_t(full.size()) - 4);
  Put32(atEnd, full.size() - 4, pe::NtHeaders::PeSignature);
  Bytes huge = full;
  // Adding the signature's 4 bytes to 0xFFFFFFFE wraps to 2 in 32 bits. A bounds check written as
  // offset + 4 <= size would pass here and read far outside the buffer.
  Put32(huge, pe::DosHeader::e_lfanew, 0xFFFFFFFEu);
  // Cutting at the import slot keeps the signature, the file header and directory slot 0. The
  // image still counts as PE, but GetNtHeaders must want the whole directory table before it
  // returns a pointer.
  Bytes truncated(full.begin(), full.begin() + PeBuilder::NtOffset +
                                    pe::NtDirectorySlot(pe::DataDirectory::Import));

  const Case cases[] = {
      {"63 bytes with MZ", tiny, 2, -1, false, false},
      {"no MZ", noMz, 2, -1, false, false},
      {"e_lfarlc 0x3F: plain DOS program", dos, 0, -1, false, false},
      {"NE signature", ne, 0, int32_t(PeBuilder::NtOffset), false, false},
      {"e_lfanew past size - 4", farOut, 0, -1, false, false},
      {"e_lfanew at size - 4", atEnd, 0, int32_t(full.size() - 4), true, false},
      {"e_lfanew near 4 GiB", huge, 0, -1, false, false},
      {"headers cut off after the first directory slot", truncated, 0, int32_t(PeBuilder::NtOffset),
       true, false},
      {"valid", full, 0, int32_t(PeBuilder::NtOffset), true, true},
  };
  for (const Case& c : cases) {
    // Both layouts run over the same bytes because the header checks must give the same answer for
    // each of these cases.
    for (PeLayout how : {PeLayout::File, PeLayout::Module}) {
      SCOPED_TRACE(c.what);
      PeImage image(c.bytes.data(), uint32_t(c.bytes.size()), how);
      EXPECT_EQ(image.status, MappingStatus::Open);
      EXPECT_EQ(image.headerStatus, HeaderStatus(c.headerStatus));
      EXPECT_EQ(image.newHeaderOffset, c.newHeaderOffset);
      EXPECT_EQ(image.isPe, c.isPe);
      EXPECT_EQ(image.GetNtHeaders() != nullptr, c.hasNtHeaders);
      // Without NT headers there is no directory table or section table to consult, so lookups
      // give null, and 0xFFFFFFFF where the result is a file offset. Zero could not mark failure,
      // since it is a valid offset.
      if (!c.hasNtHeaders) {
        EXPECT_EQ(image.GetDataDirectory(0), nullptr);
        EXPECT_EQ(image.RvaToPointer(0x1000), nullptr);
        EXPECT_EQ(image.RvaToFileOffset(0x1000), 0xFFFFFFFFu);
      }
    }
  }
}

TEST(PeImageHeaders, NullBytesAreNotOpen) {
  // The size of 100 is deliberately not zero: a null pointer has to be caught by itself, before
  // anything trusts the length.
  PeImage image(nullptr, 100, PeLayout::File);
  EXPECT_EQ(image.status, MappingStatus::NoView);
  // The header check did not run, which is told apart from a header that was examined and
  // rejected.
  EXPECT_EQ(image.headerStatus, HeaderStatus::NotOpen);
  EXPECT_EQ(image.GetNtHeaders(), nullptr);
}

TEST(PeImageDirectories, SlotsZeroToFifteenOnly) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x400, 0xAB));
  // Slot 15 is the last of the sixteen. Its RVA 0x1010 lies 0x10 into the section at 0x1000, so
  // the expected pointer is that section's raw data plus 0x10.
  b.SetDirectory(15, 0x1010, 8);
  b.SetDirectory(1, 0, 0x100);  // size without address: absent
  Bytes file = b.BuildFile();
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  ASSERT_NE(image.GetNtHeaders(), nullptr);
  EXPECT_EQ(image.GetNtHeaders(), file.data() + PeBuilder::NtOffset);
  EXPECT_EQ(image.GetDataDirectory(15), file.data() + b.sections[0].PointerToRawData + 0x10);
  // One past the last slot. An index used unchecked would read whatever follows the directory
  // table, which is where the section headers begin.
  EXPECT_EQ(image.GetDataDirectory(16), nullptr);
  // The largest index checks that scaling it by the slot size cannot wrap round to an address
  // inside the table.
  EXPECT_EQ(image.GetDataDirectory(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(image.GetDataDirectory(1), nullptr);
  EXPECT_EQ(image.GetDataDirectory(0), nullptr);
}

// A section covers min(VirtualSize, raw size) bytes when an RVA is turned into a file offset. The
// sections here let each of the two sizes be the limit in turn, and also be zero.
TEST(PeImageRva, SectionSpanIsTheSmallerSize) {
  PeBuilder b;
  // VirtualSize 0x300 but only 0x200 bytes of raw data: the tail is not in the file.
  Section& a = b.AddSection(0x1000, Bytes(0x200, 1), 0x300);
  (void)a;
  // A later section that holds the RVA right after the first one's raw data.
  b.AddSection(0x1200, Bytes(0x200, 2), 0x100);
  b.AddSection(0x2000, Bytes(), 0x800);  // no raw data: uninitialised
  // The section gets 0x200 bytes of raw data, so only the zeroed VirtualSize can be the reason RVA
  // 0x3000 finds nothing. It must be cleared before BuildFile writes the section table.
  Section& z = b.AddSection(0x3000, Bytes(0x200, 3));
  z.VirtualSize = 0;  // VirtualSize 0 never matches
  Bytes file = b.BuildFile();
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  ASSERT_NE(image.GetNtHeaders(), nullptr);
  const uint32_t p0 = b.sections[0].PointerToRawData, p1 = b.sections[1].PointerToRawData;
  EXPECT_EQ(image.RvaToFileOffset(0x1000), p0);
  // Last byte backed by the first section's raw data: 0x1000 + 0x200 - 1.
  EXPECT_EQ(image.RvaToFileOffset(0x11FF), p0 + 0x1FF);
  EXPECT_EQ(image.RvaToFileOffset(0x1200), p1);  // only because the later section holds it
  EXPECT_EQ(image.RvaToFileOffset(0x12FF), p1 + 0xFF);
  // Neither section reaches this RVA. The first stops at 0x1200 for lack of raw data; the second
  // has raw data up to 0x1400, but its VirtualSize of 0x100 ends it at 0x1300.
  EXPECT_EQ(image.RvaToFileOffset(0x1300), 0xFFFFFFFFu);
  EXPECT_EQ(image.RvaToFileOffset(0x2000), 0xFFFFFFFFu);
  EXPECT_EQ(image.RvaToFileOffset(0x3000), 0xFFFFFFFFu);
  EXPECT_EQ(image.RvaToPointer(0x11FF), file.data() + p0 + 0x1FF);
  EXPECT_EQ(image.RvaToPointer(0x3000), nullptr);
}

// A module view uses the RVA directly as an offset from its base, while a file view has to go
// through the section table. The same builder makes both images so the two answers can be
// compared.
TEST(PeImageRva, ModuleAndFileViewsTranslateDifferently) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x80, 1));
  b.AddSection(0x2000, Bytes(0x80, 2));
  Bytes file = b.BuildFile();
  Bytes module = b.BuildModule();
  // The second section's 0x80 bytes at 0x2000 are rounded up to a full 0x1000, giving 0x3000.
  ASSERT_EQ(module.size(), 0x3000u);
  PeImage fileView(file.data(), uint32_t(file.size()), PeLayout::File);
  PeImage moduleView(module.data(), uint32_t(module.size()), PeLayout::Module);
  ASSERT_NE(moduleView.GetNtHeaders(), nullptr);
  EXPECT_EQ(moduleView.size, b.SizeOfImage());
  EXPECT_EQ(moduleView.RvaToPointer(0x2010), module.data() + 0x2010);
  EXPECT_EQ(fileView.RvaToPointer(0x2010), file.data() + b.sections[1].PointerToRawData + 0x10);
  // This is well past the section's 0x80 bytes, yet it translates, since a module view is limited
  // by the image size and not by section spans. The next address, 0x3000, is the first one
  // outside.
  EXPECT_EQ(moduleView.RvaToPointer(0x2FFF), module.data() + 0x2FFF);
  EXPECT_EQ(moduleView.RvaToPointer(0x3000), nullptr);
  // The file offset does not depend on the layout.
  EXPECT_EQ(moduleView.RvaToFileOffset(0x2010), b.sections[1].PointerToRawData + 0x10);
}

// The section count is raised to 0xFFFF, so a scan that believed it would run off the buffer. The
// scan has to stop at the end of the view while still using the headers that are really there.
TEST(PeImageRva, DamagedSectionTableStaysInsideTheView) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x80, 1));
  Bytes file = b.BuildFile();
  // Sections far past the file's end.
  Put16(file, PeBuilder::NtOffset + pe::NtFileHeaderField(pe::FileHeader::NumberOfSections),
        0xFFFF);
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  ASSERT_NE(image.GetNtHeaders(), nullptr);
  // The genuine section is first in the table, so it is found before the scan reaches the bytes
  // that are no section headers.
  EXPECT_EQ(image.RvaToFileOffset(0x1000), b.sections[0].PointerToRawData);
  // No section holds this RVA, which forces the scan through everything the false count allows and
  // not just to the first match.
  EXPECT_EQ(image.RvaToFileOffset(0x50000), 0xFFFFFFFFu);
  // Raw data beyond the end of the file translates to nothing.
  Bytes cut(file.begin(), file.begin() + b.sections[0].PointerToRawData);
  // The cut file keeps its section header, but ends exactly where the raw data would begin.
  // Finding a section is therefore not enough: the resulting offset must also lie inside the view.
  PeImage short_(cut.data(), uint32_t(cut.size()), PeLayout::File);
  EXPECT_EQ(short_.RvaToPointer(0x1000), nullptr);
}

// A module view takes its size from SizeOfImage and not from the length passed in, so an RVA below
// `size` may still have no bytes behind it. Reads have to fail there without touching memory
// outside the buffer.
TEST(PeImageRva, ModuleSizeOfImageBeyondTheBytesIsNotRead) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x80, 1));
  b.sizeOfImage = 0x100000;
  // An export directory past the bytes we have.
  b.SetDirectory(pe::DataDirectory::Export, 0x80000, pe::ExportDirectory::Size);
  Bytes module = b.BuildFile();  // only the headers' and first section's bytes
  PeImage image(module.data(), uint32_t(module.size()), PeLayout::Module);
  ASSERT_NE(image.GetNtHeaders(), nullptr);
  // The claimed 1 MiB is reported even though the buffer is much smaller, so `size` alone does not
  // prove that an address can be read.
  EXPECT_EQ(image.size, 0x100000u);
  uint8_t byte;
  EXPECT_FALSE(image.Read(0x80000, &byte, 1));
  // The export directory's RVA passes the check against SizeOfImage but its bytes cannot be read,
  // so the search ends with false.
  EXPECT_EQ(FindNearestExport(image, module.data() + 0x80100, nullptr, nullptr), false);
}

TEST(PeImageRva, ModuleSizeOfImageMustHoldTheHeaders) {
  // The NT headers at 0x80 run to 0x80 + 0xF8 = 0x178 (the end of the data
  // directory table): a module whose SizeOfImage stops short of that has none.
  const uint32_t headersEnd = PeBuilder::NtOffset + pe::NtHeadersSize;
  // The bounds are 0x177 (one byte short), 0x100 (inside the NT headers), 0x178 (exactly enough)
  // and 0x1000 (room to spare).
  const struct {
    uint32_t sizeOfImage;
    bool hasNtHeaders;
  } cases[] = {{headersEnd - 1, false}, {0x100, false}, {headersEnd, true}, {0x1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizeOfImage);
    PeBuilder b;
    b.AddSection(0x1000, Bytes(0x80, 1));
    b.sizeOfImage = c.sizeOfImage;
    Bytes module = b.BuildFile();  // the headers are all there, whatever SizeOfImage says
    PeImage image(module.data(), uint32_t(module.size()), PeLayout::Module);
    EXPECT_EQ(image.GetNtHeaders() != nullptr, c.hasNtHeaders);
    if (c.hasNtHeaders) {
      // Even when SizeOfImage is smaller than the buffer it is the limit: at 0x178 the view ends
      // right after the directory table, though the section's bytes follow in memory.
      EXPECT_EQ(image.size, c.sizeOfImage);
    }
    // A file view does not look at SizeOfImage.
    PeImage file(module.data(), uint32_t(module.size()), PeLayout::File);
    EXPECT_NE(file.GetNtHeaders(), nullptr);
  }
}

// Exports: functions at 0x1100, 0x1200 (two names), 0x1300, and one by ordinal
// only at 0x1010.
struct ExportImage {
  // Laid out as a module, so an RVA is also an index into this buffer. Addresses from base() hold
  // only while the buffer is neither resized nor destroyed.
  Bytes bytes;
  const uint8_t* base() const { return bytes.data(); }
};

// The first section spans 0x1000 to 0x13FF and is plain filler standing in for code; the function
// RVAs used by the tests point into it. The second starts with the export directory, so the
// directory's RVA is the section's own.
ExportImage MakeExports(const std::vector<uint32_t>& functions,
                        const std::vector<ExportName>& names) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x400, 0xCC));
  b.AddSection(0x2000, ExportSection(0x2000, functions, names));
  b.SetDirectory(pe::DataDirectory::Export, 0x2000, pe::ExportDirectory::Size);
  return ExportImage{b.BuildModule()};
}

TEST(NearestExport, Cases) {
  // Indexes 1 and 2 share 0x1200 to give one address two names. Index 4 has no entry in `names`,
  // so 0x1010 is exported by ordinal only and must not be reported, even where it is the one start
  // below the target.
  const std::vector<uint32_t> functions = {0x1100, 0x1200, 0x1200, 0x1300, 0x1010};
  const std::vector<ExportName> names = {{"Alpha", 0}, {"Beta", 1}, {"Bravo", 2}, {"Delta", 3}};
  ExportImage ex = MakeExports(functions, names);
  PeImage image(ex.base(), uint32_t(ex.bytes.size()), PeLayout::Module);
  ASSERT_NE(image.GetNtHeaders(), nullptr);
  struct Case {
    uint32_t rva;
    bool result;
    const char* name;
    uint32_t start;
  };
  // An export must start strictly below the target, and the smallest distance wins. For 0x1201,
  // Beta and Bravo are both 1 away and Alpha is 0x101 away; Beta comes first in the name table and
  // is kept.
  const Case cases[] = {
      {0x1101, true, "Alpha", 0x1100},
      {0x1200, 1, "Alpha", 0x1100},  // exactly at Beta's entry: the export below answers
      {0x1201, 1, "Beta", 0x1200},   // Beta and Bravo share it: the first name wins
      {0x1350, 1, "Delta", 0x1300},
      {0x1100, 0, nullptr, 0},  // below every named export, with one by ordinal below it
      {0x1050, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rva);
    const char* name = "untouched";
    const void* start = nullptr;
    EXPECT_EQ(FindNearestExport(image, ex.base() + c.rva, &name, &start), c.result != 0);
    // The outputs are compared only on success; what a failed search leaves in them is covered by
    // the next two tests.
    if (c.result) {
      EXPECT_STREQ(name, c.name);
      EXPECT_EQ(start, ex.base() + c.start);
    }
  }
  // Both outputs are optional.
  EXPECT_EQ(FindNearestExport(image, ex.base() + 0x1201, nullptr, nullptr), true);
}

// With no export directory at all the function returns before it writes its outputs. That differs
// from a directory without a match, where they are cleared.
TEST(NearestExport, NoExportsLeavesOutputsUntouched) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x100, 0));
  Bytes module = b.BuildModule();
  PeImage image(module.data(), uint32_t(module.size()), PeLayout::Module);
  const char* name = "untouched";
  // Any non-null address would do as a marker; this one lets the last check show that `start` was
  // not overwritten.
  const void* start = &name;
  EXPECT_EQ(FindNearestExport(image, module.data() + 0x1050, &name, &start), false);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(start, &name);
}

TEST(NearestExport, OrdinalOnlyAndOddPairings) {
  {
    // Two functions and an empty name table: both lie below the target 0x1300, but neither can be
    // reached through a name.
    ExportImage ex = MakeExports({0x1100, 0x1200}, {});
    PeImage image(ex.base(), uint32_t(ex.bytes.size()), PeLayout::Module);
    const char* name = "untouched";
    EXPECT_EQ(FindNearestExport(image, ex.base() + 0x1300, &name, nullptr), false);
    EXPECT_EQ(name, nullptr);  // the directory was there: outputs were cleared
  }
  {
    // Ordinal entries 0 and 1 hold 1 and 0: "A" is placed at 0x1200, "B" at 0x1100.
    ExportImage ex = MakeExports({0x1100, 0x1200}, {{"A", 1}, {"B", 0}});
    PeImage image(ex.base(), uint32_t(ex.bytes.size()), PeLayout::Module);
    const char* name = nullptr;
    // B starts at 0x1100, 0x50 below the target; A at 0x1200 is above it. Pairing names with
    // functions by position, without the ordinal table, would answer A here.
    ASSERT_EQ(FindNearestExport(image, ex.base() + 0x1150, &name, nullptr), true);
    EXPECT_STREQ(name, "B");
    ASSERT_EQ(FindNearestExport(image, ex.base() + 0x1250, &name, nullptr), true);
    EXPECT_STREQ(name, "A");
  }
  {
    // An ordinal not below NumberOfFunctions is passed over; a zero name entry
    // still places its export.
    ExportImage ex = MakeExports({0x1100, 0x1200}, {{"Far", 7}, {"", 1}, {"Low", 0}});
    PeImage image(ex.base(), uint32_t(ex.bytes.size()), PeLayout::Module);
    const char* name = "untouched";
    const void* start = nullptr;
    // "Far" has ordinal 7 with only two functions and is skipped without ending the scan. The
    // nearest start, 0x1200, is 0x10 below the target, so the search succeeds with a null name:
    // callers must test the name as well as the result.
    ASSERT_EQ(FindNearestExport(image, ex.base() + 0x1210, &name, &start), true);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(start, ex.base() + 0x1200);
    ASSERT_EQ(FindNearestExport(image, ex.base() + 0x1110, &name, &start), true);
    EXPECT_STREQ(name, "Low");
  }
}

// In a file view the target is an address in the file's bytes, so function RVAs have to be
// translated through the section table before distances are taken.
TEST(NearestExport, FileViewPlacesFileAddresses) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x400, 0xCC));
  b.AddSection(0x2000, ExportSection(0x2000, {0x1100, 0x1200}, {{"One", 0}, {"Two", 1}}));
  b.SetDirectory(pe::DataDirectory::Export, 0x2000, pe::ExportDirectory::Size);
  Bytes file = b.BuildFile();
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  // Where RVA 0x1000 lies in the file. Function 0x1200 is therefore at code + 0x200, and the
  // target at code + 0x208 is 8 bytes past it.
  const uint8_t* code = file.data() + b.sections[0].PointerToRawData;
  const char* name = nullptr;
  const void* start = nullptr;
  ASSERT_EQ(FindNearestExport(image, code + 0x208, &name, &start), true);
  EXPECT_STREQ(name, "Two");
  EXPECT_EQ(start, code + 0x200);
}

// One field of the export directory is overwritten per case. The scan must end at the first entry
// it cannot read and keep the best export found up to then.
TEST(NearestExport, DamagedTablesEndTheScan) {
  const std::vector<uint32_t> functions = {0x1100, 0x1200};
  const std::vector<ExportName> names = {{"A", 0}, {"B", 1}};
  ExportImage base = MakeExports(functions, names);
  namespace ExportDirectory = pe::ExportDirectory;
  // An RVA that is also the offset in the buffer, because the image is in module layout.
  const uint32_t dir = 0x2000;
  struct Case {
    const char* what;
    uint32_t field;
    uint32_t value;
    int result;
    const char* name;
  };
  // Counts with the top bit set are taken as negative and give no scan. A function table at 0x2FFC
  // has room for one 4-byte entry before the view ends at 0x3000: function 0 is read, function 1
  // is not, so A remains. The name table is not needed to place an export, so losing it costs only
  // the name.
  const Case cases[] = {
      // NumberOfNames far beyond the table: the scan stops at the view's end.
      {"huge name count", ExportDirectory::NumberOfNames, 0x7FFFFFFF, 1, "B"},
      {"negative name count", ExportDirectory::NumberOfNames, 0x80000000u, 0, nullptr},
      {"negative function count", ExportDirectory::NumberOfFunctions, 0xFFFFFFFFu, 0, nullptr},
      {"ordinal table outside", ExportDirectory::AddressOfNameOrdinals, 0x7FFFFF00, 0, nullptr},
      {"function table outside", ExportDirectory::AddressOfFunctions, 0x7FFFFF00, 0, nullptr},
      {"function table at the view's end", ExportDirectory::AddressOfFunctions, 0x2FFC, 1, "A"},
      {"name table outside", ExportDirectory::AddressOfNames, 0xFFFFFFF0u, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so the damage does not add up.
    Bytes bytes = base.bytes;
    Put32(bytes, dir + c.field, c.value);
    PeImage image(bytes.data(), uint32_t(bytes.size()), PeLayout::Module);
    const char* name = "untouched";
    // In the undamaged image this target gives B, 0x50 past its start at 0x1200. Any other
    // expected result comes from the changed field.
    bool result = FindNearestExport(image, bytes.data() + 0x1250, &name, nullptr);
    EXPECT_EQ(result, c.result != 0);
    if (result && c.name) {
      EXPECT_STREQ(name, c.name);
    }
    if (result && !c.name) {
      EXPECT_EQ(name, nullptr);
    }
  }
}

TEST(NearestExport, NameThatRunsOffTheViewIsAbsent) {
  ExportImage ex = MakeExports({0x1100}, {{"Unterminated", 0}});
  // Move the name to the last bytes of the image and drop its terminator.
  Bytes& bytes = ex.bytes;
  const uint32_t end = uint32_t(bytes.size());
  // Four characters fill the image up to its last byte, leaving no room for a terminator inside
  // the view.
  memcpy(&bytes[end - 4], "Abcd", 4);
  // The module view: the name table's RVA is its offset.
  Put32(bytes, pe::Get32(&bytes[0x2000 + pe::ExportDirectory::AddressOfNames]), end - 4);
  PeImage image(bytes.data(), end, PeLayout::Module);
  const char* name = "untouched";
  const void* start = nullptr;
  // The export is still placed at 0x1100; only its name is dropped. Returning a pointer to the
  // unterminated text would send a caller's string functions past the end of the view.
  ASSERT_EQ(FindNearestExport(image, bytes.data() + 0x1110, &name, &start), true);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(start, bytes.data() + 0x1100);
}

// Resources over a file view.
struct ResourceImage {
  Bytes file;
  // Links inside the resource tree are relative to the root directory, so the damage tests add
  // this offset to reach a field in the file.
  uint32_t rawOffset;  // where the resource section lies in the file
};

// Section 0x3000 holds nothing but the resource tree, with the root directory at its start. The
// tree is built first because the directory entry needs its size, and with the section's RVA
// because data entries store RVAs and not offsets.
ResourceImage MakeResources(const ResourceNode& root) {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x100, 0));
  Bytes section = ResourceSection(0x3000, root);
  b.AddSection(0x3000, section);
  b.SetDirectory(pe::DataDirectory::Resource, 0x3000, uint32_t(section.size()));
  ResourceImage r;
  r.file = b.BuildFile();
  r.rawOffset = b.sections[1].PointerToRawData;
  return r;
}

// The terminator is left out, so an item's size equals the length of its text.
Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// Turns missing data into a visible marker, so lists of items can be compared as strings and an
// item without data is not confused with one of size zero. The item itself must not be null.
std::string DataOf(const ResourceItem* item) {
  const uint8_t* data = item->GetData();
  return data ? std::string(reinterpret_cast<const char*>(data), item->GetSize())
              : std::string("<null>");
}

TEST(ResourceWalk, NoResourceDirectory) {
  Bytes file = MinimalImage();
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  ResourceRoot root(&image);
  EXPECT_FALSE(root.HasResources());
  EXPECT_EQ(root.FindSubdirectory(16), nullptr);
  EXPECT_EQ(root.NextSubdirectory(nullptr), nullptr);
  // A root may be built over no image at all and then simply has no resources.
  ResourceRoot none(nullptr);
  EXPECT_FALSE(none.HasResources());
}

// The nodes are given out of order on purpose. Named entries come before those with an ID in each
// directory, so the root becomes "16", 3, 16 and type 16 becomes FIRST, 7, 2. The IDs keep the
// order given here and are not sorted by the walk.
TEST(ResourceWalk, ItemsNamedFirstThenIdsWithTheFirstLanguage) {
  ResourceNode types = ResourceNode::WithId(
      0, {
             ResourceNode::WithId(
                 3, {ResourceNode::WithId(1, {ResourceNode::Language(0x409, Text("icon"))})}),
             ResourceNode::Named(u"16", {ResourceNode::WithId(
                                            1, {ResourceNode::Language(0x409, Text("named16"))})}),
             ResourceNode::WithId(
                 16,
                 {
                     ResourceNode::WithId(7, {ResourceNode::Language(0x409, Text("seven"))}),
                     ResourceNode::WithId(2, {ResourceNode::Language(0x407, Text("two-de")),
                                              ResourceNode::Language(0x409, Text("two-en")),
                                              ResourceNode::Language(0x40C, Text("two-fr"))}),
                     ResourceNode::Named(u"FIRST", {ResourceNode::Language(0x409, Text("named"))}),
                 }),
         });
  ResourceImage r = MakeResources(types);
  PeImage image(r.file.data(), uint32_t(r.file.size()), PeLayout::File);
  ResourceRoot root(&image);
  ASSERT_TRUE(root.HasResources());
  EXPECT_EQ(root.header, r.file.data() + r.rawOffset);
  EXPECT_EQ(root.entryCount, 3u);

  ResourceSubdirectory* type = root.FindSubdirectory(16);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->index, 2u);  // after the named "16" entry, which is never matched
  std::vector<std::string> seen;
  std::vector<uint32_t> indexes;
  // The item just used is passed back to get the next one, so its data and index are taken before
  // that step.
  for (ResourceItem* item = type->NextItem(nullptr); item; item = type->NextItem(item)) {
    seen.push_back(DataOf(item));
    indexes.push_back(item->index);
  }
  // Item 2 has three languages but appears once, with the first of them, 0x407.
  EXPECT_EQ(seen, (std::vector<std::string>{"named", "seven", "two-de"}));
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 2}));
  // Stepping past the type directory disposes of it.
  ResourceSubdirectory* next = root.NextSubdirectory(type);
  // Type 16 is the root's last entry, so there is nothing to step to.
  EXPECT_EQ(next, nullptr);

  // Stepping through all the root's entries frees each one it passes.
  std::vector<uint32_t> entries;
  for (ResourceSubdirectory* d = root.NextSubdirectory(nullptr); d; d = root.NextSubdirectory(d))
    entries.push_back(d->entryCount);
  // The number of items under each type in directory order: one for "16", one for 3 and three for
  // 16.
  EXPECT_EQ(entries, (std::vector<uint32_t>{1, 1, 3}));
  EXPECT_EQ(root.FindSubdirectory(99), nullptr);
}

TEST(ResourceWalk, NextItemOnADirectoryWithoutEntries) {
  ResourceImage r = MakeResources(ResourceNode::WithId(0, {ResourceNode::WithId(16, {})}));
  PeImage image(r.file.data(), uint32_t(r.file.size()), PeLayout::File);
  ResourceRoot root(&image);
  ResourceSubdirectory* type = root.FindSubdirectory(16);
  // A type directory without entries is still found; being empty shows only when its items are
  // asked for.
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->entryCount, 0u);
  EXPECT_EQ(type->NextItem(nullptr), nullptr);
  // The directory was not passed back to NextSubdirectory, so it still belongs to the caller and
  // has to be freed here.
  delete type;
}

// A tree with one entry per level has one 32-bit word changed at a time. The walk must give items
// without data, or none at all, and it must end even where links form a loop.
TEST(ResourceWalk, DamagedTreesGiveNoDataAndEnd) {
  ResourceNode tree = ResourceNode::WithId(
      0, {
             ResourceNode::WithId(
                 16, {ResourceNode::WithId(1, {ResourceNode::Language(0x409, Text("data"))})}),
         });
  ResourceImage good = MakeResources(tree);
  const uint32_t root = good.rawOffset;
  struct Case {
    const char* what;
    uint32_t at;  // offset from the root directory
    uint32_t value;
    bool exact;  // the items are exactly these, else they begin with them
    std::vector<std::string> items;
  };
  // The root, the type directory and the name directory, each with one
  // entry, then the data entry.
  const uint32_t one = pe::ResourceDirectory::Size + pe::ResourceDirectoryEntry::Size;
  const uint32_t typeDir = one, nameDir = 2 * one, dataEntry = 3 * one;
  // The OffsetToData of a directory's first entry.
  const uint32_t link = pe::ResourceDirectory::Size + pe::ResourceDirectoryEntry::OffsetToData;
  // This flag marks a link as leading to another directory. Used alone it means a directory at
  // offset 0, which is the root.
  const uint32_t dir = pe::ResourceDirectoryEntry::DataIsDirectory;
  const uint32_t dataRva = dataEntry + pe::ResourceDataEntry::OffsetToData;
  const uint32_t dataSize = dataEntry + pe::ResourceDataEntry::Size;
  // The two counts in one word: no named entries, 0xFFFF by ID.
  const uint32_t counts = pe::ResourceDirectory::NumberOfNamedEntries;
  // In the first case type 16 leads back to the root, whose entry is taken as an item; its
  // language entry is again a directory and not data, so one item comes out with null data. The
  // walk looks only a fixed number of levels down, so a loop cannot hold it.
  const Case cases[] = {
      {"type entry points back at the root", link, dir, true, {"<null>"}},
      {"type entry points outside the file", link, 0x80FFFFF0u, true, {}},
      {"name entry points at its own directory", typeDir + link, dir | typeDir, true, {"<null>"}},
      {"language directory outside", typeDir + link, 0x7FFFFFF0u, true, {}},
      {"data entry outside", nameDir + link, 0x7FFFFFF0u, true, {"<null>"}},
      {"data RVA outside", dataRva, 0x7FFFFFF0u, true, {"<null>"}},
      {"data size past the file", dataSize, 0x00FFFFFFu, true, {"<null>"}},
      {"ID count far past the file", counts, 0xFFFF0000u, true, {"data"}},
      {"type directory counts past the file", typeDir + counts, 0xFFFF0000u, false, {"data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = good.file;
    Put32(file, root + c.at, c.value);
    PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
    ResourceRoot top(&image);
    ResourceSubdirectory* type = top.FindSubdirectory(16);
    // The root's entry for ID 16 is intact in each case, so the type is found even if the
    // directory it leads to is outside the file.
    ASSERT_NE(type, nullptr);
    std::vector<std::string> seen;
    size_t count = 0;
    for (ResourceItem* item = type->NextItem(nullptr); item; item = type->NextItem(item)) {
      // For the case with a false item count, bytes after the real entry are read as further
      // entries. What they give is arbitrary, so only the expected leading items are collected and
      // the rest are just counted.
      if (seen.size() < c.items.size() || c.exact) seen.push_back(DataOf(item));
      ++count;
    }
    // A directory entry is 8 bytes, so a walk that stays inside the file cannot produce more than
    // size / 8 items.
    EXPECT_LE(count, file.size() / 8);  // bounded by the entries that fit in the file
    if (c.exact) {
      EXPECT_EQ(seen, c.items);
    } else {
      EXPECT_EQ(std::vector<std::string>(seen.begin(),
                                         seen.begin() + std::min(seen.size(), c.items.size())),
                c.items);
    }
    // Stepping on disposes of `type`. With the false root count another directory may come back,
    // which then belongs to the test; otherwise this deletes null, which does nothing.
    delete top.NextSubdirectory(type);
  }
}

// The root's section is looked up by VirtualSize only, unlike RvaToFileOffset, which also limits
// the span by the raw size. The two halves clear one size after the other to show which of them
// counts.
TEST(ResourceWalk, RootSectionFoundByVirtualSizeAlone) {
  ResourceNode tree = ResourceNode::WithId(0, {ResourceNode::WithId(16, {})});
  PeBuilder b;
  Bytes section = ResourceSection(0x3000, tree);
  b.AddSection(0x3000, section, 0x80);
  b.SetDirectory(pe::DataDirectory::Resource, 0x3000, 0x80);
  Bytes file = b.BuildFile();
  // No raw data: still the root's section.
  Put32(file, PeBuilder::SectionTableOffset + pe::SectionHeader::SizeOfRawData, 0);
  PeImage image(file.data(), uint32_t(file.size()), PeLayout::File);
  ResourceRoot root(&image);
  EXPECT_TRUE(root.HasResources());
  // VirtualSize 0: no section holds the root.
  Put32(file, PeBuilder::SectionTableOffset + pe::SectionHeader::VirtualSize, 0);
  // The buffer was changed in place, so a new view and root are made to examine the changed
  // header.
  PeImage image2(file.data(), uint32_t(file.size()), PeLayout::File);
  ResourceRoot root2(&image2);
  EXPECT_FALSE(root2.HasResources());
}

}  // namespace
