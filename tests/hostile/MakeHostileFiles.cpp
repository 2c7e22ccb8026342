// Writes the damaged module files of a fixture DLL:
//   hostile_files FIXTURE.dll OUTDIR [COUNT]
// One line per file on stdout: its name and the damage.
//   hostile_files --version-seeds OUTDIR FILE...
// writes the version resource of each damaged file and of each FILE given
// (fuzz seeds for the version reader).
#include <stdio.h>
#include <stdlib.h>

#include "hostile/HostileFiles.h"

namespace {
bool ReadAll(const char* path, hostile::Bytes* out) {
  FILE* in = fopen(path, "rb");
  if (!in) return false;
  int c;
  while ((c = fgetc(in)) != EOF) out->push_back(uint8_t(c));
  fclose(in);
  return true;
}

void WriteAll(const std::string& path, const hostile::Bytes& bytes) {
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) return;
  fwrite(bytes.data(), 1, bytes.size(), out);
  fclose(out);
}

// The fixture's damaged files first (argv[3]), then the other files as they are.
int VersionSeeds(int argc, char** argv) {
  int written = 0;
  for (int i = 3; i < argc; ++i) {
    hostile::Bytes file;
    if (!ReadAll(argv[i], &file)) continue;
    std::vector<hostile::Bytes> sources = {file};
    if (i == 3)
      for (const hostile::HostileFile& f : hostile::MakeHostileFiles(file))
        sources.push_back(f.Data);
    for (size_t k = 0; k < sources.size(); ++k) {
      hostile::Bytes version = hostile::VersionResourceOf(sources[k]);
      if (version.empty()) continue;
      char name[64];
      snprintf(name, sizeof name, "/version_%02d_%03u.bin", i, unsigned(k));
      WriteAll(argv[2] + std::string(name), version);
      ++written;
    }
  }
  printf("%d version resources\n", written);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--version-seeds") return VersionSeeds(argc, argv);
  if (argc < 3) {
    fprintf(stderr, "usage: %s FIXTURE.dll OUTDIR [COUNT]\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) return 1;
  hostile::Bytes fixture;
  int c;
  while ((c = fgetc(in)) != EOF) fixture.push_back(uint8_t(c));
  fclose(in);
  std::vector<hostile::HostileFile> files =
      hostile::MakeHostileFiles(fixture, argc > 3 ? size_t(strtoul(argv[3], nullptr, 10)) : 240);
  for (const hostile::HostileFile& f : files) {
    std::string path = std::string(argv[2]) + "/" + f.Name;
    FILE* out = fopen(path.c_str(), "wb");
    if (!out) return 1;
    fwrite(f.Data.data(), 1, f.Data.size(), out);
    fclose(out);
    printf("%s %s\n", f.Name.c_str(), f.What.c_str());
  }
  return files.empty() ? 1 : 0;
}
