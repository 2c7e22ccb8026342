#pragma once
// Lays out small synthetic PE images for tests: DOS and NT headers, a section
// table, and helpers for an export directory, a resource tree and a version
// resource. Build() gives the file's bytes or the image as the loader would
// place it. Offsets of the header fields are public, so that a test can damage
// exactly the byte it means to.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "image/PeFormat.h"

namespace pebuild {

typedef std::vector<uint8_t> Bytes;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}
inline void Align(Bytes& b, size_t to) {
  while (b.size() % to) b.push_back(0);
}

struct Section {
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t SizeOfRawData;     // bytes of raw data in the file
  uint32_t PointerToRawData;  // filled by Build when 0
  Bytes Data;                 // raw data (SizeOfRawData bytes are written)
};

class PeBuilder {
 public:
  static const uint32_t NtOffset = 0x80;
  static const uint32_t DirectoryOffset = NtOffset + pe::NtDirectorySlot(0);
  static const uint32_t SectionTableOffset = NtOffset + pe::NtHeadersSize;

  // A section at `rva` whose data is `data`; virtualSize 0 means data's size.
  Section& AddSection(uint32_t rva, const Bytes& data, uint32_t virtualSize = 0) {
    Section s;
    s.VirtualAddress = rva;
    s.Data = data;
    s.VirtualSize = virtualSize ? virtualSize : uint32_t(data.size());
    s.SizeOfRawData = uint32_t((data.size() + 0x1FF) & ~size_t(0x1FF));
    s.PointerToRawData = 0;
    sections.push_back(s);
    return sections.back();
  }
  void SetDirectory(int index, uint32_t rva, uint32_t size) {
    directories[index][0] = rva;
    directories[index][1] = size;
  }

  // The file's bytes: headers, then each section's raw data at 0x200 steps.
  Bytes BuildFile() {
    Bytes out = Headers();
    for (size_t i = 0; i < sections.size(); ++i) {
      Section& s = sections[i];
      if (s.PointerToRawData == 0) {
        Align(out, 0x200);
        s.PointerToRawData = uint32_t(out.size());
      }
      WriteSectionHeader(out, i);
      if (out.size() < s.PointerToRawData + s.SizeOfRawData)
        out.resize(s.PointerToRawData + s.SizeOfRawData);
      size_t n = s.Data.size() < s.SizeOfRawData ? s.Data.size() : s.SizeOfRawData;
      if (n) memcpy(&out[s.PointerToRawData], s.Data.data(), n);
    }
    return out;
  }

  // The image as a loader lays it out: headers at 0, each section at its RVA.
  Bytes BuildModule() {
    Bytes file = BuildFile();
    Bytes out(SizeOfImage(), 0);
    memcpy(out.data(), file.data(), SectionTableOffset + pe::SectionHeader::Size * sections.size());
    for (const Section& s : sections) {
      size_t n = s.Data.size() < s.VirtualSize ? s.Data.size() : s.VirtualSize;
      if (n && s.VirtualAddress + n <= out.size()) memcpy(&out[s.VirtualAddress], s.Data.data(), n);
    }
    return out;
  }

  uint32_t SizeOfImage() const {
    if (sizeOfImage) return sizeOfImage;
    uint32_t end = 0x1000;
    for (const Section& s : sections) {
      uint32_t e = (s.VirtualAddress + s.VirtualSize + 0xFFF) & ~0xFFFu;
      if (e > end) end = e;
    }
    return end;
  }

  std::vector<Section> sections;
  uint32_t directories[16][2] = {};
  uint32_t sizeOfImage = 0;  // 0: from the sections

 private:
  Bytes Headers() {
    Bytes out(SectionTableOffset + pe::SectionHeader::Size * sections.size(), 0);
    out[0] = 'M';
    out[1] = 'Z';
    using pe::NtFileHeaderField;
    using pe::NtOptionalField;
    namespace opt = pe::OptionalHeader;
    Put16(out, pe::DosHeader::e_lfarlc, pe::DosHeader::Size);
    Put32(out, pe::DosHeader::e_lfanew, NtOffset);
    Put32(out, NtOffset + pe::NtHeaders::Signature, pe::NtHeaders::PeSignature);
    Put16(out, NtOffset + NtFileHeaderField(pe::FileHeader::Machine), pe::FileHeader::MachineI386);
    Put16(out, NtOffset + NtFileHeaderField(pe::FileHeader::NumberOfSections),
          uint32_t(sections.size()));
    Put16(out, NtOffset + NtFileHeaderField(pe::FileHeader::SizeOfOptionalHeader), opt::Size);
    // An executable 32-bit DLL.
    Put16(out, NtOffset + NtFileHeaderField(pe::FileHeader::Characteristics), 0x2102);
    Put16(out, NtOffset + NtOptionalField(opt::Magic), opt::MagicPe32);
    Put32(out, NtOffset + NtOptionalField(opt::ImageBase), 0x10000000);
    Put32(out, NtOffset + NtOptionalField(opt::SectionAlignment), 0x1000);
    Put32(out, NtOffset + NtOptionalField(opt::FileAlignment), 0x200);
    Put32(out, NtOffset + NtOptionalField(opt::SizeOfImage), SizeOfImage());
    Put32(out, NtOffset + NtOptionalField(opt::SizeOfHeaders), 0x400);
    Put32(out, NtOffset + NtOptionalField(opt::NumberOfRvaAndSizes), opt::NumberOfDirectoryEntries);
    for (uint32_t i = 0; i < opt::NumberOfDirectoryEntries; ++i) {
      Put32(out, NtOffset + pe::NtDirectorySlot(i) + pe::DataDirectory::VirtualAddress,
            directories[i][0]);
      Put32(out, NtOffset + pe::NtDirectorySlot(i) + pe::DataDirectory::Size, directories[i][1]);
    }
    return out;
  }
  void WriteSectionHeader(Bytes& out, size_t i) {
    const Section& s = sections[i];
    namespace sh = pe::SectionHeader;
    size_t at = SectionTableOffset + sh::Size * i;
    char name[8] = {'.', 's', char('0' + i % 10), 0, 0, 0, 0, 0};
    memcpy(&out[at + sh::Name], name, 8);
    Put32(out, at + sh::VirtualSize, s.VirtualSize);
    Put32(out, at + sh::VirtualAddress, s.VirtualAddress);
    Put32(out, at + sh::SizeOfRawData, s.SizeOfRawData);
    Put32(out, at + sh::PointerToRawData, s.PointerToRawData);
  }
};

// An export directory laid out for a section at `rva`: functions (entry-point
// RVAs), then named entries (name, ordinal index into the functions). Names
// are written in the order given; give them sorted as a linker would.
struct ExportName {
  std::string Name;  // empty: the name-table entry is 0
  uint16_t Ordinal;
};
inline Bytes ExportSection(uint32_t rva, const std::vector<uint32_t>& functions,
                           const std::vector<ExportName>& names) {
  namespace ed = pe::ExportDirectory;
  Bytes b(ed::Size, 0);
  uint32_t functionsAt = ed::Size;
  uint32_t namesAt = functionsAt + 4 * uint32_t(functions.size());
  uint32_t ordinalsAt = namesAt + 4 * uint32_t(names.size());
  uint32_t textAt = ordinalsAt + 2 * uint32_t(names.size());
  Put32(b, ed::Base, 1);
  Put32(b, ed::NumberOfFunctions, uint32_t(functions.size()));
  Put32(b, ed::NumberOfNames, uint32_t(names.size()));
  Put32(b, ed::AddressOfFunctions, rva + functionsAt);
  Put32(b, ed::AddressOfNames, rva + namesAt);
  Put32(b, ed::AddressOfNameOrdinals, rva + ordinalsAt);
  for (size_t i = 0; i < functions.size(); ++i) Put32(b, functionsAt + 4 * i, functions[i]);
  uint32_t text = textAt;
  for (size_t i = 0; i < names.size(); ++i) {
    Put16(b, ordinalsAt + 2 * i, names[i].Ordinal);
    if (names[i].Name.empty()) {
      Put32(b, namesAt + 4 * i, 0);
      continue;
    }
    Put32(b, namesAt + 4 * i, rva + text);
    if (b.size() < text + names[i].Name.size() + 1) b.resize(text + names[i].Name.size() + 1);
    memcpy(&b[text], names[i].Name.c_str(), names[i].Name.size() + 1);
    text += uint32_t(names[i].Name.size()) + 1;
  }
  return b;
}

// A resource tree node: a directory (children) or, below a language entry,
// the data itself. A named entry carries `Name`, else `Id`.
struct ResourceNode {
  std::u16string Name;
  uint32_t Id = 0;
  std::vector<ResourceNode> Children;
  Bytes Data;
  bool IsData = false;

  static ResourceNode WithId(uint32_t id, std::vector<ResourceNode> children = {}) {
    ResourceNode n;
    n.Id = id;
    n.Children = std::move(children);
    return n;
  }
  static ResourceNode Named(const std::u16string& name, std::vector<ResourceNode> children = {}) {
    ResourceNode n = WithId(0, std::move(children));
    n.Name = name;
    return n;
  }
  static ResourceNode Language(uint32_t id, const Bytes& data) {
    ResourceNode n;
    n.Id = id;
    n.Data = data;
    n.IsData = true;
    return n;
  }
};

// Lays out a resource tree (the root's children are the type entries) for a
// section at `rva`: directories, then name strings, data entries and data.
inline Bytes ResourceSection(uint32_t rva, const ResourceNode& root) {
  // Pass 1: directory offsets, breadth first.
  std::vector<const ResourceNode*> queue{&root};
  namespace rd = pe::ResourceDirectory;
  namespace re = pe::ResourceDirectoryEntry;
  namespace rdata = pe::ResourceDataEntry;
  std::vector<uint32_t> dirOffset;
  uint32_t at = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    dirOffset.push_back(at);
    at += rd::Size + re::Size * uint32_t(queue[i]->Children.size());
    for (const ResourceNode& c : queue[i]->Children)
      if (!c.IsData) queue.push_back(&c);
  }
  Bytes out(at, 0);
  // Name strings and data entries after the directories.
  size_t next = 1;
  for (size_t i = 0; i < queue.size(); ++i) {
    const ResourceNode* d = queue[i];
    std::vector<const ResourceNode*> order;
    for (const ResourceNode& c : d->Children)
      if (!c.Name.empty()) order.push_back(&c);
    uint32_t namedCount = uint32_t(order.size());
    for (const ResourceNode& c : d->Children)
      if (c.Name.empty()) order.push_back(&c);
    Put16(out, dirOffset[i] + rd::NumberOfNamedEntries, namedCount);
    Put16(out, dirOffset[i] + rd::NumberOfIdEntries, uint32_t(order.size()) - namedCount);
    // Children that are directories were queued in declaration order.
    std::vector<uint32_t> childDir;
    for (const ResourceNode& c : d->Children)
      if (!c.IsData) childDir.push_back(dirOffset[next++]);
    for (size_t e = 0; e < order.size(); ++e) {
      const ResourceNode* c = order[e];
      uint32_t entry = dirOffset[i] + rd::Size + re::Size * uint32_t(e);
      if (!c->Name.empty()) {
        Align(out, 2);
        uint32_t nameAt = uint32_t(out.size());
        Put16(out, nameAt, uint32_t(c->Name.size()));
        for (size_t k = 0; k < c->Name.size(); ++k) Put16(out, nameAt + 2 + 2 * k, c->Name[k]);
        Put32(out, entry + re::Name, re::DataIsDirectory | nameAt);  // the name-is-string bit
      } else {
        Put32(out, entry + re::Name, c->Id);
      }
      if (c->IsData) {
        Align(out, 4);
        uint32_t dataEntry = uint32_t(out.size());
        out.resize(dataEntry + rdata::EntrySize, 0);
        Align(out, 4);
        uint32_t dataAt = uint32_t(out.size());
        out.insert(out.end(), c->Data.begin(), c->Data.end());
        Put32(out, dataEntry + rdata::OffsetToData, rva + dataAt);
        Put32(out, dataEntry + rdata::Size, uint32_t(c->Data.size()));
        Put32(out, entry + re::OffsetToData, dataEntry);
      } else {
        size_t k = 0;
        for (const ResourceNode& cc : d->Children) {
          if (&cc == c) break;
          if (!cc.IsData) ++k;
        }
        Put32(out, entry + re::OffsetToData, re::DataIsDirectory | childDir[k]);
      }
    }
  }
  return out;
}

// A version resource in the 32-bit layout.
struct VersionNode {
  std::string Key;
  Bytes Value;          // binary value (type 0)
  std::u16string Text;  // text value (type 1), without its terminator
  bool IsText = false;
  bool NoTerminator = false;  // value length counts no terminator
  std::vector<VersionNode> Children;

  static VersionNode String(const std::string& key, const std::u16string& text) {
    VersionNode n;
    n.Key = key;
    n.Text = text;
    n.IsText = true;
    return n;
  }
  static VersionNode Block(const std::string& key, std::vector<VersionNode> children,
                           const Bytes& value = {}) {
    VersionNode n;
    n.Key = key;
    n.Value = value;
    n.Children = std::move(children);
    return n;
  }
};

inline Bytes SerializeVersion(const VersionNode& n) {
  Bytes b(6, 0);
  for (char c : n.Key) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  Align(b, 4);
  uint32_t valueLength = 0;
  if (n.IsText) {
    for (char16_t c : n.Text) {
      b.push_back(uint8_t(c));
      b.push_back(uint8_t(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    valueLength = uint32_t(n.Text.size()) + (n.NoTerminator ? 0 : 1);
  } else {
    b.insert(b.end(), n.Value.begin(), n.Value.end());
    valueLength = uint32_t(n.Value.size());
  }
  for (const VersionNode& c : n.Children) {
    Align(b, 4);
    Bytes child = SerializeVersion(c);
    b.insert(b.end(), child.begin(), child.end());
  }
  Put16(b, 0, uint32_t(b.size()));
  Put16(b, 2, valueLength);
  Put16(b, 4, n.IsText ? 1 : 0);
  return b;
}

// The fixed file information: thirteen words, signature first.
inline Bytes FixedInfo(const uint32_t words[13]) {
  Bytes b(52, 0);
  for (int i = 0; i < 13; ++i) Put32(b, 4 * i, words[i]);
  return b;
}

inline Bytes Translation(uint16_t language, uint16_t codePage) {
  Bytes b(4, 0);
  Put16(b, 0, language);
  Put16(b, 2, codePage);
  return b;
}

// A whole version resource: fixed info, strings under `table` (e.g.
// "040904b0"), and a translation when `withTranslation`.
inline Bytes VersionResource(const uint32_t fixed[13], const std::string& table,
                             const std::vector<std::pair<std::string, std::u16string>>& strings,
                             bool withTranslation, uint16_t language = 0x0409,
                             uint16_t codePage = 0x04B0) {
  std::vector<VersionNode> entries;
  for (const auto& s : strings) entries.push_back(VersionNode::String(s.first, s.second));
  std::vector<VersionNode> top;
  top.push_back(VersionNode::Block("StringFileInfo", {VersionNode::Block(table, entries)}));
  if (withTranslation)
    top.push_back(VersionNode::Block(
        "VarFileInfo", {VersionNode::Block("Translation", {}, Translation(language, codePage))}));
  return SerializeVersion(VersionNode::Block("VS_VERSION_INFO", top, FixedInfo(fixed)));
}

}  // namespace pebuild
