// The PE format's names (image/PeFormat.h) against real files: every field
// read through a name must hold what llvm-readobj, or objdump for the few
// fields llvm-readobj does not print, says of Wine's DLLs (PE32 and PE32+) and
// of DLLs and object files that clang and lld-link build here. The synthetic
// builder's tests and the hostile files write through the same names, so this
// is where a wrong one shows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image/PeFormat.h"

namespace {

using namespace pe;
typedef std::vector<uint8_t> Bytes;

// Root of the 32-bit Wine tree. The tests add "i386-windows/" or "x86_64-windows/" to it, so PE32
// and PE32+ DLLs are both looked up below this one directory.
const std::string Wine = "/usr/lib/i386-linux-gnu/wine/";
const std::string Samples = PEFORMAT_SAMPLES "/";

// Binary mode keeps the bytes as they are on disk, which the offset checks need. On a failed open
// it returns false and leaves *out alone; an empty file is a success with no bytes.
bool ReadAll(const std::string& path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Hands the command to the shell and collects its standard output. The exit status is not looked
// at: a tool that could not start gives empty text, which shows later as fields the tool did not
// print.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[65536];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  pclose(p);
  return out;
}

// The number a tool prints: "0x1A", "26", or the one in the last parentheses
// ("IMAGE_FILE_MACHINE_I386 (0x14C)", ".text (1)", "VERSIONINFO (ID 16)").
int64_t Number(const std::string& value) {
  // Traced for "VERSIONINFO (ID 16)": the text after the last '(' is "ID 16)", dropping the ')'
  // and then "ID " leaves "16", so the result is 16. A value without closing parentheses goes to
  // strtoll whole.
  std::string v = value;
  if (!v.empty() && v.back() == ')') {
    v = v.substr(v.rfind('(') + 1);
    v.pop_back();
    if (v.compare(0, 3, "ID ") == 0) v = v.substr(3);
  }
  // Base 0 lets the prefix decide: "0x1A" is read as hex and gives 26, "26" as decimal. Text that
  // starts with no number gives 0.
  return strtoll(v.c_str(), nullptr, 0);
}

// The text before a value's parentheses (".text (2E 74 ...)" -> ".text").
std::string Text(const std::string& value) {
  size_t at = value.find(" (");
  return at == std::string::npos ? value : value.substr(0, at);
}

// llvm-readobj's output as (path, value) pairs in their order:
// "ImageFileHeader/TimeDateStamp" -> "2026-12-24 01:32:57 (0x6B2C7649)". A
// line that opens a block ("Section {", "Type: VERSIONINFO (ID 16) [",
// "Characteristics [ (0x2106)") is a field too, and adds its name to the
// path of the lines inside.
struct ReadObj {
  // Paths repeat, once per section, symbol or DLL, and the printed order is kept. The n-th value
  // of one path can therefore be matched with the n-th value of a sibling path.
  std::vector<std::pair<std::string, std::string>> Fields;

  ReadObj() = default;
  explicit ReadObj(const std::string& text) {
    std::string path;
    // A stack of the lengths path had before the open blocks. Inside "Sections/" (9 characters),
    // "Section {" pushes 9 and makes the path "Sections/Section/"; its "}" cuts the path back to 9
    // characters.
    std::vector<size_t> depth;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      size_t b = line.find_first_not_of(' ');
      if (b == std::string::npos) continue;
      line = line.substr(b);
      if (line == "}" || line == "]" || line == ")") {
        // A closing line with no block open is ignored, so back() is not called on an empty
        // vector.
        if (!depth.empty()) {
          path.resize(depth.back());
          depth.pop_back();
        }
        continue;
      }
      std::string key = line, value;
      bool opens = false;
      // This form ends in ')' and not in an opening bracket, so the test below would miss it.
      // "Characteristics [ (0x2106)" gives the key "Characteristics" and the value "(0x2106)",
      // which Number can read.
      size_t flags = line.find(" [ (");
      if (flags != std::string::npos) {
        key = line.substr(0, flags);
        value = line.substr(flags + 3);
        opens = true;
      } else if (line.size() > 2 && line[line.size() - 2] == ' ' &&
                 strchr("{[(", line.back()) != nullptr) {
        // Drops the space and the bracket. "Type: VERSIONINFO (ID 16) [" becomes "Type:
        // VERSIONINFO (ID 16)", which the colon split below parts into key and value; "Sections ["
        // has no colon and keeps an empty value.
        key = line.substr(0, line.size() - 2);
        opens = true;
      }
      // Splits at the first ": ", so later colons, as in a time of day, stay in the value. A key
      // that merely ends in ':' is a field with an empty value and is still recorded, which keeps
      // parallel lists the same length.
      size_t colon = key.find(": ");
      if (colon != std::string::npos) {
        value = key.substr(colon + 2);
        key = key.substr(0, colon);
      } else if (!key.empty() && key.back() == ':') {
        key.pop_back();
      }
      // Recorded before path grows, so the opening line belongs to the outer block:
      // "Resources/Type" is the entry itself and "Resources/Type/..." what lies inside it.
      Fields.push_back({path + key, value});
      if (opens) {
        depth.push_back(path.size());
        path += key + "/";
      }
    }
  }

  // No match gives an empty list and no test failure; callers compare the size with the count they
  // expect before they index.
  std::vector<std::string> All(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& f : Fields)
      if (f.first == path) out.push_back(f.second);
    return out;
  }
  // Takes the first match in printed order. A missing field fails the test without stopping it,
  // and the empty string returned reads as 0 through Num.
  std::string First(const std::string& path) const {
    for (const auto& f : Fields)
      if (f.first == path) return f.second;
    ADD_FAILURE() << "llvm-readobj printed no " << path;
    return "";
  }
  int64_t Num(const std::string& path) const { return Number(First(path)); }
};

// A field objdump -p prints as "Name\t\thex".
uint32_t ObjdumpField(const std::string& text, const std::string& name) {
  // The name must start the line and be followed at once by a tab, so a longer name with the same
  // beginning does not match. strtoul skips any further tabs before the hex digits.
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, name.size() + 1, name + "\t") == 0)
      return uint32_t(strtoul(line.c_str() + name.size(), nullptr, 16));
  ADD_FAILURE() << "objdump printed no " << name;
  return 0;
}

// The import directory rows objdump -p prints: Hint Table (OriginalFirstThunk),
// Time Stamp, Forwarder Chain, DLL Name, First Thunk, after the row's vma.
std::vector<std::vector<uint32_t>> ObjdumpImportRows(const std::string& text) {
  std::vector<std::vector<uint32_t>> rows;
  std::istringstream in(text);
  // Rows of hex numbers occur in other tables too, so they are taken only between the import
  // heading and the next heading.
  bool inImports = false;
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 17, "The Import Tables") == 0)
      inImports = true;
    else if (line.compare(0, 4, "The ") == 0 || line.compare(0, 8, "There is") == 0 ||
             line.compare(0, 7, "PE File") == 0)
      inImports = false;
    // The extra %c is there to fail: a result of exactly 6 means that nothing follows the sixth
    // number, while 7 means more text and a lower count means another kind of line. v[0], the
    // row's own address, is dropped.
    unsigned v[6];
    char end;
    if (inImports && sscanf(line.c_str(), " %8x\t%8x %8x %8x %8x %8x%c", &v[0], &v[1], &v[2], &v[3],
                            &v[4], &v[5], &end) == 6)
      rows.push_back({v[1], v[2], v[3], v[4], v[5]});
  }
  return rows;
}

// One file seen three ways: its raw bytes, llvm-readobj's fields and objdump's text. The checks
// read Data through the names under test and compare with the other two.
struct Examined {
  Bytes Data;
  ReadObj Tool;
  std::string Objdump;
  // No range check of its own; Holds is the question to ask first.
  const uint8_t* At(uint64_t offset) const { return Data.data() + offset; }
  // Offsets are 64 bits wide, so a 32-bit field taken from the file plus a structure size cannot
  // wrap round and look small.
  bool Holds(uint64_t offset, uint64_t n) const { return offset + n <= Data.size(); }

  // The file offset of an RVA by llvm-readobj's section table.
  uint64_t FileOffset(uint32_t rva) const {
    // The tool's section table is used, not the bytes, so that finding a structure does not depend
    // on the SectionHeader names being tested.
    std::vector<std::string> va = Tool.All("Sections/Section/VirtualAddress"),
                             raw = Tool.All("Sections/Section/RawDataSize"),
                             pointer = Tool.All("Sections/Section/PointerToRawData");
    for (size_t i = 0; i < va.size() && i < raw.size() && i < pointer.size(); ++i) {
      // The bound is the raw size, since bytes beyond it are not in the file. With address 0x1000,
      // raw size 0x200 and pointer 0x400, RVA 0x1010 maps to 0x410 and 0x1200 is outside. Testing
      // start <= rva first keeps the subtraction from wrapping.
      const uint64_t start = uint64_t(Number(va[i])), size = uint64_t(Number(raw[i]));
      if (start <= rva && rva - start < size) return uint64_t(Number(pointer[i])) + (rva - start);
    }
    ADD_FAILURE() << "no section holds RVA " << rva;
    // The end of the data is a result that fails cleanly: Holds refuses any non-zero length there
    // and String returns an empty string.
    return Data.size();
  }
  // Stops at a zero byte or at the end of the data, whichever comes first; an offset past the end
  // gives an empty string.
  std::string String(uint64_t offset) const {
    std::string s;
    while (offset < Data.size() && Data[offset] != 0) s += char(Data[offset++]);
    return s;
  }
};

// Fills all three views of e. False means the file could not be opened; a tool that printed
// nothing does not count as failure here. The quotes round the path keep spaces in it from
// splitting the argument.
bool Examine(const std::string& path, Examined* e) {
  if (!ReadAll(path, &e->Data)) return false;
  e->Tool = ReadObj(Run(std::string(PEFORMAT_READOBJ) +
                        " --file-headers --sections --symbols --coff-debug-directory"
                        " --coff-imports --coff-resources '" +
                        path + "'"));
  e->Objdump = Run(std::string(PEFORMAT_OBJDUMP) + " -p '" + path + "'");
  return true;
}

// The file header, section table and COFF symbols: the same in images and objects.
void CheckCoff(const Examined& e, uint64_t fh, uint64_t sectionTable) {
  // fh and sectionTable are file offsets: an image has its PE signature and optional header around
  // them, an object file starts with the header at 0. A failed ASSERT leaves this function only,
  // and the caller carries on.
  const ReadObj& r = e.Tool;
  ASSERT_TRUE(e.Holds(fh, FileHeader::Size));
  const uint8_t* f = e.At(fh);
  EXPECT_EQ(Get16(f + FileHeader::Machine), r.Num("ImageFileHeader/Machine"));
  EXPECT_EQ(Get16(f + FileHeader::NumberOfSections), r.Num("ImageFileHeader/SectionCount"));
  EXPECT_EQ(Get32(f + FileHeader::TimeDateStamp), r.Num("ImageFileHeader/TimeDateStamp"));
  EXPECT_EQ(Get32(f + FileHeader::PointerToSymbolTable),
            r.Num("ImageFileHeader/PointerToSymbolTable"));
  EXPECT_EQ(Get32(f + FileHeader::NumberOfSymbols), r.Num("ImageFileHeader/SymbolCount"));
  EXPECT_EQ(Get16(f + FileHeader::SizeOfOptionalHeader),
            r.Num("ImageFileHeader/OptionalHeaderSize"));
  EXPECT_EQ(Get16(f + FileHeader::Characteristics), r.Num("ImageFileHeader/Characteristics"));

  const uint32_t symbols = Get32(f + FileHeader::PointerToSymbolTable);
  // The string table starts right after the symbol records, auxiliary ones included in the count.
  // With the symbols at 0x600 and 10 records of 18 bytes it starts at 0x6B4, and the name "/4" is
  // read at 0x6B8. The cast makes the product 64 bits wide.
  const uint64_t strings =
      symbols + uint64_t(Symbol::Size) * Get32(f + FileHeader::NumberOfSymbols);
  auto longName = [&](uint32_t at) { return e.String(strings + at); };

  // Sections, with long names ("/4") from the string table.
  const uint32_t count = Get16(f + FileHeader::NumberOfSections);
  const char* const fields[] = {"VirtualSize",      "VirtualAddress",       "RawDataSize",
                                "PointerToRawData", "PointerToRelocations", "PointerToLineNumbers",
                                "RelocationCount",  "LineNumberCount",      "Characteristics"};
  // Parallel to fields: offsets[k] must be the place of the value llvm-readobj prints as
  // fields[k], although the two spell several names differently. Add to both in the same position
  // and raise the loop's bound of 9.
  const uint32_t offsets[] = {
      SectionHeader::VirtualSize,          SectionHeader::VirtualAddress,
      SectionHeader::SizeOfRawData,        SectionHeader::PointerToRawData,
      SectionHeader::PointerToRelocations, SectionHeader::PointerToLinenumbers,
      SectionHeader::NumberOfRelocations,  SectionHeader::NumberOfLinenumbers,
      SectionHeader::Characteristics};
  std::vector<std::string> names = r.All("Sections/Section/Name");
  // The sizes must agree before names[i] and values[i] may be indexed, hence ASSERT and not
  // EXPECT.
  ASSERT_EQ(names.size(), count);
  ASSERT_TRUE(e.Holds(sectionTable, uint64_t(SectionHeader::Size) * count));
  for (size_t k = 0; k < 9; ++k) {
    std::vector<std::string> values = r.All(std::string("Sections/Section/") + fields[k]);
    ASSERT_EQ(values.size(), count) << fields[k];
    // These two counts are 16 bits wide and stand next to each other. A 32-bit read of the first
    // would take in the second as its upper half.
    const bool narrow = offsets[k] == SectionHeader::NumberOfRelocations ||
                        offsets[k] == SectionHeader::NumberOfLinenumbers;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* h = e.At(sectionTable + SectionHeader::Size * i);
      EXPECT_EQ(narrow ? Get16(h + offsets[k]) : Get32(h + offsets[k]), Number(values[i]))
          << fields[k] << " of section " << i;
      // The name does not depend on k, so it is compared in the first pass alone.
      if (k == 0) {
        // The name field has 8 bytes and no terminator when all are used, so the length is capped
        // at 8. A leading '/' then means a decimal offset into the string table: "/4" becomes
        // longName(4).
        std::string name(reinterpret_cast<const char*>(h + SectionHeader::Name),
                         strnlen(reinterpret_cast<const char*>(h + SectionHeader::Name), 8));
        if (name[0] == '/') name = longName(uint32_t(atoi(name.c_str() + 1)));
        // llvm-readobj puts the name's bytes in parentheses after it, and Text cuts them off.
        EXPECT_EQ(name, Text(names[i]));
      }
    }
  }

  // The symbol records, each with its auxiliary records after it.
  std::vector<std::string> symbolNames = r.All("Symbols/Symbol/Name"),
                           sections = r.All("Symbols/Symbol/Section"),
                           aux = r.All("Symbols/Symbol/AuxSymbolCount");
  ASSERT_EQ(sections.size(), symbolNames.size());
  ASSERT_EQ(aux.size(), symbolNames.size());
  // i counts records and k counts printed symbols. They drift apart because auxiliary records take
  // a slot in the table but no entry of their own in the tool's list: a symbol with one auxiliary
  // record moves i by 2 and k by 1.
  size_t k = 0;
  for (uint32_t i = 0; i < Get32(f + FileHeader::NumberOfSymbols); ++k) {
    const uint64_t at = symbols + uint64_t(Symbol::Size) * i;
    ASSERT_TRUE(e.Holds(at, Symbol::Size));
    ASSERT_LT(k, symbolNames.size());
    const uint8_t* s = e.At(at);
    // Four zero bytes at the start mean that the name is in the string table, at the offset in
    // NameLong. Otherwise the name stands in the record itself, up to 8 bytes and perhaps without
    // a terminator.
    std::string name = Get32(s + Symbol::NameShort) == 0
                           ? longName(Get32(s + Symbol::NameLong))
                           : std::string(reinterpret_cast<const char*>(s + Symbol::NameShort),
                                         strnlen(reinterpret_cast<const char*>(s), 8));
    EXPECT_EQ(name, symbolNames[k]) << "symbol " << i;
    // Section numbers are signed, with negative values for symbols that belong to no section:
    // 0xFFFF has to compare as -1, not 65535.
    EXPECT_EQ(int16_t(Get16(s + Symbol::SectionNumber)), Number(sections[k])) << name;
    EXPECT_EQ(s[Symbol::NumberOfAuxSymbols], Number(aux[k])) << name;
    i += 1 + s[Symbol::NumberOfAuxSymbols];
  }
  // Catches symbols the tool printed that the walk did not reach.
  EXPECT_EQ(k, symbolNames.size());
}

// The debug directory's entries and their CodeView records.
void CheckDebug(const Examined& e, uint32_t rva, uint32_t size) {
  const ReadObj& r = e.Tool;
  std::vector<std::string> type = r.All("DebugDirectory/DebugEntry/Type"),
                           sizeOfData = r.All("DebugDirectory/DebugEntry/SizeOfData"),
                           address = r.All("DebugDirectory/DebugEntry/AddressOfRawData"),
                           pointer = r.All("DebugDirectory/DebugEntry/PointerToRawData");
  // These lists have an entry per CodeView record, not per directory entry, so they are indexed by
  // codeView and not by i.
  std::vector<std::string> signature = r.All("DebugDirectory/DebugEntry/PDBInfo/PDBSignature"),
                           guid = r.All("DebugDirectory/DebugEntry/PDBInfo/PDBGUID"),
                           age = r.All("DebugDirectory/DebugEntry/PDBInfo/PDBAge"),
                           pdb = r.All("DebugDirectory/DebugEntry/PDBInfo/PDBFileName");
  // Without a directory the count is 0, and the tool must then have printed no entries either. A
  // size of 56 means two entries of 28 bytes.
  const uint32_t count = rva == 0 ? 0 : size / DebugDirectory::Size;
  ASSERT_EQ(type.size(), count);
  // Not looked up when there is nothing to read: FileOffset would report RVA 0 as a failure.
  const uint64_t dir = count ? e.FileOffset(rva) : 0;
  size_t codeView = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = dir + uint64_t(DebugDirectory::Size) * i;
    ASSERT_TRUE(e.Holds(at, DebugDirectory::Size));
    const uint8_t* d = e.At(at);
    EXPECT_EQ(Get32(d + DebugDirectory::Type), Number(type[i]));
    EXPECT_EQ(Get32(d + DebugDirectory::SizeOfData), Number(sizeOfData[i]));
    EXPECT_EQ(Get32(d + DebugDirectory::AddressOfRawData), Number(address[i]));
    EXPECT_EQ(Get32(d + DebugDirectory::PointerToRawData), Number(pointer[i]));
    if (Get32(d + DebugDirectory::Type) != DebugDirectory::TypeCodeView) continue;
    ASSERT_LT(codeView, signature.size());
    // PointerToRawData is already a file offset, so unlike the directory's RVA it does not go
    // through FileOffset.
    const uint64_t cv = Get32(d + DebugDirectory::PointerToRawData);
    // Covers the fixed part up to the file name; String checks the end of the data for the name
    // itself.
    ASSERT_TRUE(e.Holds(cv, CvInfoPdb70::PdbFileName));
    EXPECT_EQ(Get32(e.At(cv + CvInfoPdb70::CvSignature)), Number(signature[codeView]));
    // Builds the tool's form of the 16 bytes, in file order: "(", two hex digits per byte with
    // spaces between, ")". hex has room for exactly a space, two digits and the terminator.
    std::string text = "(";
    const uint8_t* g = e.At(cv + CvInfoPdb70::Signature);
    for (int j = 0; j < 16; ++j) {
      char hex[4];
      snprintf(hex, sizeof hex, j ? " %02X" : "%02X", g[j]);
      text += hex;
    }
    EXPECT_EQ(text + ")", guid[codeView]);
    EXPECT_EQ(Get32(e.At(cv + CvInfoPdb70::Age)), Number(age[codeView]));
    EXPECT_EQ(e.String(cv + CvInfoPdb70::PdbFileName), pdb[codeView]);
    ++codeView;
  }
  EXPECT_EQ(codeView, signature.size());
}

// The import descriptors (against objdump) and, for PE32, each name's hint.
void CheckImports(const Examined& e, uint32_t rva, bool plus) {
  if (rva == 0) return;
  // The number of descriptors comes from objdump's rows. At least one is required, because with
  // none the loop below would compare nothing and pass.
  std::vector<std::vector<uint32_t>> rows = ObjdumpImportRows(e.Objdump);
  ASSERT_FALSE(rows.empty());
  const uint64_t first = e.FileOffset(rva);
  for (size_t d = 0; d < rows.size(); ++d) {
    const uint64_t at = first + uint64_t(ImportDescriptor::Size) * d;
    ASSERT_TRUE(e.Holds(at, ImportDescriptor::Size));
    const uint8_t* desc = e.At(at);
    // Columns of a row: 0 lookup table, 1 time stamp (not compared), 2 forwarder chain, 3 name, 4
    // address table.
    EXPECT_EQ(Get32(desc + ImportDescriptor::OriginalFirstThunk), rows[d][0]) << d;
    EXPECT_EQ(Get32(desc + ImportDescriptor::ForwarderChain), rows[d][2]) << d;
    EXPECT_EQ(Get32(desc + ImportDescriptor::Name), rows[d][3]) << d;
    EXPECT_EQ(Get32(desc + ImportDescriptor::FirstThunk), rows[d][4]) << d;
  }
  // llvm-readobj: per DLL its name, lookup and address tables, and
  // "Symbol: name (hint)" in the lookup table's order.
  size_t d = 0, j = 0;
  // Set by an "Import/Name" line and used by the lines after it, so this relies on the tool
  // printing a DLL's name ahead of its tables and symbols.
  const uint8_t* desc = nullptr;
  for (const auto& f : e.Tool.Fields) {
    if (f.first == "Import/Name") {
      ASSERT_LT(d, rows.size());
      // d moves on to the next descriptor here, while desc stays on the current one; j restarts
      // because every DLL has a lookup table of its own.
      desc = e.At(first + uint64_t(ImportDescriptor::Size) * d++);
      j = 0;
      EXPECT_EQ(e.String(e.FileOffset(Get32(desc + ImportDescriptor::Name))), f.second);
    } else if (f.first == "Import/ImportLookupTableRVA") {
      EXPECT_EQ(Get32(desc + ImportDescriptor::OriginalFirstThunk), Number(f.second));
    } else if (f.first == "Import/ImportAddressTableRVA") {
      EXPECT_EQ(Get32(desc + ImportDescriptor::FirstThunk), Number(f.second));
    } else if (f.first == "Import/Symbol" && !plus) {
      // Reached for PE32 alone: the lookup entries are read as 32-bit values here, and PE32+ has
      // 64-bit ones.
      const uint64_t lookup = e.FileOffset(Get32(desc + ImportDescriptor::OriginalFirstThunk));
      const uint32_t thunk = Get32(e.At(lookup + ThunkData::Size * j++));
      // With the top bit set the import is by ordinal, held in the low 16 bits: 0x80000010 is
      // ordinal 16. There is no hint or name to follow then, and j has already moved past the
      // entry.
      if (thunk & ThunkData::OrdinalFlag) {
        EXPECT_EQ(thunk & 0xFFFF, Number(f.second));
        continue;
      }
      // Otherwise the entry is the RVA of a 16-bit hint followed by the name.
      const uint64_t hint = e.FileOffset(thunk);
      EXPECT_EQ(Get16(e.At(hint + ImportByName::Hint)), Number(f.second));
      EXPECT_EQ(e.String(hint + ImportByName::Name), Text(f.second));
    }
  }
  // Had the tool printed no import block, the loop above would have checked nothing; this makes
  // that a failure.
  EXPECT_GT(d, 0u);
}

// The root directory's counts, and the data entry reached through the
// first entry of each level (llvm-readobj prints the tree in table order).
void CheckResources(const Examined& e, uint32_t rva) {
  if (rva == 0) return;
  const ReadObj& r = e.Tool;
  const uint64_t root = e.FileOffset(rva);
  ASSERT_TRUE(e.Holds(root, ResourceDirectory::Size + ResourceDirectoryEntry::Size));
  EXPECT_EQ(Get16(e.At(root + ResourceDirectory::NumberOfNamedEntries)),
            r.Num("Resources/Number of String Entries"));
  EXPECT_EQ(Get16(e.At(root + ResourceDirectory::NumberOfIdEntries)),
            r.Num("Resources/Number of ID Entries"));
  const uint8_t* entry = e.At(root + ResourceDirectory::Size);
  // For an entry identified by number the Name field holds that number, so 16 matches the printed
  // "VERSIONINFO (ID 16)".
  EXPECT_EQ(Get32(entry + ResourceDirectoryEntry::Name), r.Num("Resources/Type"));
  // Two steps down, from type to name and from name to language. Afterwards entry is the first
  // language entry, which must point to data and not to another directory.
  for (int level = 0; level < 2; ++level) {
    const uint32_t to = Get32(entry + ResourceDirectoryEntry::OffsetToData);
    ASSERT_TRUE(to & ResourceDirectoryEntry::DataIsDirectory);
    // Offsets in the tree count from the root directory, not from the file or the current level,
    // and the flag bit has to be cleared first: 0x80000018 means root + 0x18.
    const uint64_t below = root + (to & ~ResourceDirectoryEntry::DataIsDirectory);
    ASSERT_TRUE(e.Holds(below, ResourceDirectory::Size + ResourceDirectoryEntry::Size));
    entry = e.At(below + ResourceDirectory::Size);
  }
  const uint32_t to = Get32(entry + ResourceDirectoryEntry::OffsetToData);
  ASSERT_FALSE(to & ResourceDirectoryEntry::DataIsDirectory);
  ASSERT_TRUE(e.Holds(root + to, ResourceDataEntry::EntrySize));
  const uint8_t* data = e.At(root + to);
  const std::string leaf = "Resources/Type/Name/Language/Data/";
  // This OffsetToData is an RVA, unlike the field of the same name in a directory entry, so it is
  // compared with DataRVA as it stands.
  EXPECT_EQ(Get32(data + ResourceDataEntry::OffsetToData), r.Num(leaf + "DataRVA"));
  EXPECT_EQ(Get32(data + ResourceDataEntry::Size), r.Num(leaf + "DataSize"));
  EXPECT_EQ(Get32(data + ResourceDataEntry::CodePage), r.Num(leaf + "Codepage"));
  EXPECT_EQ(Get32(data + ResourceDataEntry::Reserved), r.Num(leaf + "Reserved"));
}

// Checks the headers first, then hands the offsets found there to CheckCoff, CheckDebug,
// CheckImports and CheckResources. The trace adds the path to failures reported inside those
// helpers.
void CheckImage(const std::string& path, bool expectPlus) {
  SCOPED_TRACE(path);
  Examined e;
  ASSERT_TRUE(Examine(path, &e));
  const ReadObj& r = e.Tool;
  ASSERT_TRUE(e.Holds(0, DosHeader::Size));
  EXPECT_EQ(Get16(e.At(DosHeader::e_magic)), DosHeader::Signature);
  EXPECT_EQ(Get16(e.At(DosHeader::e_cblp)), r.Num("DOSHeader/UsedBytesInTheLastPage"));
  EXPECT_EQ(Get16(e.At(DosHeader::e_lfarlc)), r.Num("DOSHeader/AddressOfRelocationTable"));
  const uint32_t nt = Get32(e.At(DosHeader::e_lfanew));
  EXPECT_EQ(nt, r.Num("DOSHeader/AddressOfNewExeHeader"));
  // Asks for room for the PE32+ header whichever layout the file has, because the layout is known
  // only after Magic is read.
  ASSERT_TRUE(e.Holds(nt, NtHeaders::OptionalHeader + OptionalHeader64::Size));
  EXPECT_EQ(Get32(e.At(nt + NtHeaders::Signature)), NtHeaders::PeSignature);

  const uint8_t* oh = e.At(nt + NtHeaders::OptionalHeader);
  // Magic is at the same place in both layouts, so it can be read before the layout is known. It
  // then decides which set of names applies below.
  const bool plus = Get16(oh + OptionalHeader::Magic) == OptionalHeader64::MagicPe32Plus;
  EXPECT_EQ(plus, expectPlus);
  EXPECT_EQ(Get16(oh + OptionalHeader::Magic),
            plus ? OptionalHeader64::MagicPe32Plus : OptionalHeader::MagicPe32);
  EXPECT_EQ(Get16(oh + OptionalHeader64::Magic), r.Num("ImageOptionalHeader/Magic"));
  EXPECT_EQ(uint32_t(Get16(e.At(nt + NtFileHeaderField(FileHeader::SizeOfOptionalHeader)))),
            plus ? OptionalHeader64::Size : OptionalHeader::Size);
  // The section table follows an optional header whose length the file states, so its place is
  // worked out from that field and not from a fixed size.
  CheckCoff(
      e, nt + NtHeaders::FileHeader,
      nt + NtSectionTable(Get16(e.At(nt + NtFileHeaderField(FileHeader::SizeOfOptionalHeader)))));

  // 32-bit fields: at the same place in both layouts, then PE32's own.
  struct Field {
    uint32_t offset;
    const char* name;
  };
  // SizeOfImage is listed under both layouts' names on purpose: the two must lead to the same
  // value.
  const Field shared[] = {{OptionalHeader::SizeOfCode, "SizeOfCode"},
                          {OptionalHeader::SizeOfInitializedData, "SizeOfInitializedData"},
                          {OptionalHeader::SizeOfUninitializedData, "SizeOfUninitializedData"},
                          {OptionalHeader::AddressOfEntryPoint, "AddressOfEntryPoint"},
                          {OptionalHeader::BaseOfCode, "BaseOfCode"},
                          {OptionalHeader::SizeOfImage, "SizeOfImage"},
                          {OptionalHeader64::SizeOfImage, "SizeOfImage"},
                          {OptionalHeader::SizeOfHeaders, "SizeOfHeaders"},
                          {OptionalHeader::SectionAlignment, "SectionAlignment"},
                          {OptionalHeader::FileAlignment, "FileAlignment"}};
  // PE32+ drops BaseOfData, widens the image base and the stack and heap sizes to 64 bits, and so
  // moves what follows. These offsets are therefore compared for PE32 alone.
  const Field pe32[] = {{OptionalHeader::BaseOfData, "BaseOfData"},
                        {OptionalHeader::ImageBase, "ImageBase"},
                        {OptionalHeader::SizeOfStackReserve, "SizeOfStackReserve"},
                        {OptionalHeader::SizeOfStackCommit, "SizeOfStackCommit"},
                        {OptionalHeader::SizeOfHeapReserve, "SizeOfHeapReserve"},
                        {OptionalHeader::SizeOfHeapCommit, "SizeOfHeapCommit"},
                        {OptionalHeader::NumberOfRvaAndSizes, "NumberOfRvaAndSize"}};
  const std::string o = "ImageOptionalHeader/";
  for (const Field& f : shared) EXPECT_EQ(Get32(oh + f.offset), r.Num(o + f.name)) << f.name;
  for (const Field& f : pe32)
    if (!plus) EXPECT_EQ(Get32(oh + f.offset), r.Num(o + f.name)) << f.name;
  // The linker version is two single bytes, the minor number directly after the major one.
  EXPECT_EQ(oh[OptionalHeader::MajorLinkerVersion], r.Num(o + "MajorLinkerVersion"));
  EXPECT_EQ(oh[OptionalHeader::MajorLinkerVersion + 1], r.Num(o + "MinorLinkerVersion"));
  EXPECT_EQ(Get16(oh + OptionalHeader::DllCharacteristics), r.Num(o + "Characteristics"));
  EXPECT_EQ(Get32(oh + OptionalHeader::CheckSum), ObjdumpField(e.Objdump, "CheckSum"));

  uint32_t directory;
  if (plus) {
    // Joins two 32-bit halves, low half first. The high half is widened before the shift, or its
    // bits would be lost: halves 0x80000000 and 1 give 0x180000000.
    const uint64_t base = Get32(oh + OptionalHeader64::ImageBase) |
                          uint64_t(Get32(oh + OptionalHeader64::ImageBase + 4)) << 32;
    EXPECT_EQ(base, uint64_t(r.Num(o + "ImageBase")));
    EXPECT_EQ(Get32(oh + OptionalHeader64::NumberOfRvaAndSizes), r.Num(o + "NumberOfRvaAndSize"));
    directory = OptionalHeader64::DataDirectory;
  } else {
    EXPECT_EQ(Get32(oh + OptionalHeader::LoaderFlags), ObjdumpField(e.Objdump, "LoaderFlags"));
    directory = OptionalHeader::DataDirectory;
    // Ties the two helpers together: the directory's start, counted from the NT headers, must be
    // the place of slot 0.
    EXPECT_EQ(NtOptionalField(directory), NtDirectorySlot(0));
  }
  // The tool prints two fields per directory, so "ExportTable" is looked up as "ExportTableRVA"
  // and "ExportTableSize".
  const struct {
    uint32_t slot;
    const char* name;
  } slots[] = {{DataDirectory::Export, "ExportTable"},
               {DataDirectory::Import, "ImportTable"},
               {DataDirectory::Resource, "ResourceTable"},
               {DataDirectory::Exception, "ExceptionTable"},
               {DataDirectory::Security, "CertificateTable"},
               {DataDirectory::Debug, "Debug"},
               {DataDirectory::Architecture, "Architecture"},
               {DataDirectory::GlobalPtr, "GlobalPtr"},
               {DataDirectory::BoundImport, "BoundImport"},
               {DataDirectory::DelayImport, "DelayImportDescriptor"},
               {DataDirectory::ComDescriptor, "CLRRuntimeHeader"}};
  // Reads one 32-bit half of a directory entry. Entries are 8 bytes, so index 6 starts 48 bytes
  // into the directory, in whichever layout was chosen above.
  auto slot = [&](uint32_t index, uint32_t field) {
    return Get32(oh + directory + DataDirectory::EntrySize * index + field);
  };
  for (const auto& s : slots) {
    EXPECT_EQ(slot(s.slot, DataDirectory::VirtualAddress),
              r.Num(o + "DataDirectory/" + s.name + "RVA"))
        << s.name;
    EXPECT_EQ(slot(s.slot, DataDirectory::Size), r.Num(o + "DataDirectory/" + s.name + "Size"))
        << s.name;
  }
  // An absent directory has address 0, which the three checks accept; CheckDebug still requires
  // that the tool listed no entries.
  CheckDebug(e, slot(DataDirectory::Debug, DataDirectory::VirtualAddress),
             slot(DataDirectory::Debug, DataDirectory::Size));
  CheckImports(e, slot(DataDirectory::Import, DataDirectory::VirtualAddress), plus);
  CheckResources(e, slot(DataDirectory::Resource, DataDirectory::VirtualAddress));
}

TEST(PeFormatNames, WineDlls) {
  const std::string kernel32 = Wine + "i386-windows/kernel32.dll";
  const std::string zlib64 = Wine + "x86_64-windows/zlib1.dll";
  // Wine's DLLs come from the machine the test runs on, so a missing kernel32.dll skips the test,
  // and the 64-bit DLL is checked only where it exists.
  if (!std::ifstream(kernel32)) GTEST_SKIP() << "no " << kernel32;
  // PE32: imports by name with hints, a version resource, COFF symbols with
  // long names, a checksum.
  CheckImage(kernel32, false);
  if (std::ifstream(zlib64)) CheckImage(zlib64, true);
}

TEST(PeFormatNames, ClangLldDlls) {
  // A debug directory with a CodeView record, in PE32 and PE32+.
  CheckImage(Samples + "sample_i686.dll", false);
  // No skip here: the samples are part of the build, and one that cannot be opened fails the test.
  CheckImage(Samples + "sample_x86_64.dll", true);
}

TEST(PeFormatNames, ClangObjects) {
  // Relocations, section symbols with auxiliary records, a long name.
  for (const char* name : {"sample_i686.obj", "sample_x86_64.obj"}) {
    SCOPED_TRACE(name);
    Examined e;
    ASSERT_TRUE(Examine(Samples + name, &e));
    // An object file has no DOS or PE signature, so the file header is at 0. Its optional header
    // is normally empty, which puts the section table right after the file header; the size is
    // added all the same.
    CheckCoff(e, 0, FileHeader::Size + Get16(e.At(FileHeader::SizeOfOptionalHeader)));
    // Guards the sample itself: with no relocations at all, the relocation counts would be
    // compared as zeros only and a wrong offset could pass.
    bool relocated = false;
    for (const std::string& n : e.Tool.All("Sections/Section/RelocationCount"))
      relocated = relocated || Number(n) > 0;
    EXPECT_TRUE(relocated);
    // A name over 8 characters cannot fit in the record, so finding one shows that CheckCoff's
    // string table branch was taken.
    bool longName = false;
    for (const std::string& n : e.Tool.All("Symbols/Symbol/Name"))
      longName = longName || n.size() > 8;
    EXPECT_TRUE(longName);
  }
}

}  // namespace
