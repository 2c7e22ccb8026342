// Writes the synthetic seed files of the image and version fuzz corpora.
//   image_fuzz_seeds <image corpus dir> <version corpus dir>
#include <stdio.h>

#include <string>

#include "image/PeBuilder.h"

using namespace pebuild;

namespace {
void Write(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

const uint32_t kFixed[13] = {0xFEEF04BD, 0x00010000, 0x00050001, 0x001A0000, 0x00050001, 7, 0x3F,
                             0x21,       0x40004,    2,          0,          0,          0};

Bytes Version() {
  return VersionResource(
      kFixed, "040904b0",
      {{"CompanyName", u"Seed Co"}, {"FileVersion", u"5.1.26.0"}, {"Comments", u""}}, true);
}

PeBuilder Image() {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x200, 0xCC));
  // Sections close together, so that the module layout stays small too.
  b.AddSection(0x1400, ExportSection(0x1400, {0x1100, 0x1200, 0x1200, 0x1010},
                                     {{"Alpha", 0}, {"Beta", 1}, {"Bravo", 2}}));
  b.SetDirectory(0, 0x1400, 40);
  ResourceNode tree = ResourceNode::WithId(
      0, {
             ResourceNode::WithId(
                 16, {ResourceNode::WithId(1, {ResourceNode::Language(0x409, Version()),
                                               ResourceNode::Language(0x407, Bytes(8, 1))}),
                      ResourceNode::Named(u"NAMED", {ResourceNode::Language(0x409, Bytes(4, 2))})}),
         });
  Bytes resources = ResourceSection(0x1800, tree);
  b.AddSection(0x1800, resources);
  b.SetDirectory(2, 0x1800, uint32_t(resources.size()));
  return b;
}
// An export table of 3,000 names whose tables span several pages, so that an
// unreadable page can lie in the middle of one.
PeBuilder ManyExports() {
  PeBuilder b;
  b.AddSection(0x1000, Bytes(0x2000, 0xC3));
  std::vector<uint32_t> functions;
  std::vector<ExportName> names;
  char name[16];
  for (uint32_t i = 0; i < 3000; ++i) {
    functions.push_back(0x1000 + 2 * i);
    snprintf(name, sizeof name, "F%04u", i);
    names.push_back({name, uint16_t(i)});
  }
  b.AddSection(0x3000, ExportSection(0x3000, functions, names));
  b.SetDirectory(0, 0x3000, 40);
  return b;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <image corpus dir> <version corpus dir>\n", argv[0]);
    return 2;
  }
  std::string image = std::string(argv[1]) + "/", version = std::string(argv[2]) + "/";
  PeBuilder b = Image();
  Bytes file = b.BuildFile();
  Write(image + "synthetic_file.bin", file);
  Write(image + "synthetic_module.bin", Image().BuildModule());
  // Its last byte asks the target for an unreadable page in the middle of the
  // ordinal table.
  Bytes many = ManyExports().BuildModule();
  many.back() = 1;
  Write(image + "exports_many_module.bin", many);
  // The resource tree pointing back at its root, and entry counts past the end.
  Bytes loop = file;
  Put32(loop, b.sections[2].PointerToRawData + 16 + 4, 0x80000000u);
  Write(image + "resource_loop.bin", loop);
  Bytes counts = file;
  Put32(counts, b.sections[2].PointerToRawData + 12, 0xFFFFFFFFu);
  Write(image + "resource_counts.bin", counts);

  Write(version + "full.bin", Version());
  Write(version + "no_translation.bin",
        VersionResource(kFixed, "000004e4", {{"CompanyName", u"Default"}}, false));
  Bytes lying = Version();
  Put16(lying, 0, 0xFFFF);
  Put16(lying, 92, 0x7FFF);
  Write(version + "lying.bin", lying);
  // The 16-bit layout: narrow keys, no type word.
  Bytes old = {0, 0, 52, 0};
  for (char c : std::string("VS_VERSION_INFO")) old.push_back(uint8_t(c));
  old.push_back(0);
  Align(old, 4);
  Bytes fixed = FixedInfo(kFixed);
  old.insert(old.end(), fixed.begin(), fixed.end());
  Put16(old, 0, uint32_t(old.size()));
  Write(version + "sixteen_bit.bin", old);
  return 0;
}
