// Writes the damaged module files of a fixture DLL:
//   hostile_files FIXTURE.dll OUTDIR [COUNT]
// One line per file on stdout: its name and the damage.
#include <stdio.h>
#include <stdlib.h>

#include "hostile/HostileFiles.h"

int main(int argc, char** argv) {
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
