// pelorin-symbolize [--json | --signature] [--symbols DIR]... REPORT.ZRL
//
// Adds function, source line and inlined frames to every frame of the crash
// reports in a .ZRL file ("-" reads standard input), from binaries and debug
// files in the symbol directories. Exit status: 0 when every line was read,
// 1 when some lines could not be read (the output is complete otherwise),
// 2 for a usage error or an input that cannot be opened.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Output.h"
#include "ReportParser.h"
#include "Symbolizer.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: pelorin-symbolize [--json | --signature] [--symbols DIR]... REPORT.ZRL\n"
          "       (REPORT.ZRL \"-\" reads standard input)\n");
  return 2;
}

void ReportProblems(const std::string& input, const std::vector<zrl::Problem>& problems) {
  for (const zrl::Problem& p : problems) {
    std::string text = p.Text.size() > 100 ? p.Text.substr(0, 100) + "..." : p.Text;
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    fprintf(stderr, "pelorin-symbolize: %s:%zu: cannot read this line (%s): %s\n", input.c_str(),
            p.Line, p.Why.c_str(), text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  enum { Text, Json, Signatures } mode = Text;
  std::vector<std::string> dirs;
  std::string input;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" || a == "--signature") {
      if (mode != Text) return Usage();
      mode = a == "--json" ? Json : Signatures;
    } else if (a == "--symbols") {
      if (++i >= argc) return Usage();
      dirs.push_back(argv[i]);
    } else if (a.compare(0, 10, "--symbols=") == 0) {
      dirs.push_back(a.substr(10));
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      fprintf(stderr, "pelorin-symbolize: unknown option %s\n", a.c_str());
      return Usage();
    } else {
      if (haveInput) return Usage();
      input = a;
      haveInput = true;
    }
  }
  if (!haveInput) return Usage();

  std::string bytes;
  if (input == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      fprintf(stderr, "pelorin-symbolize: cannot open %s\n", input.c_str());
      return 2;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  zrl::File file = zrl::Parse(bytes);
  std::string name = input == "-" ? "<stdin>" : input;
  ReportProblems(name, file.Problems);
  for (const zrl::Report& r : file.Reports) ReportProblems(name, r.Problems);

  Symbolizer symbolizer(dirs);
  std::vector<ReportResult> results;
  for (const zrl::Report& r : file.Reports) {
    ReportResult result;
    result.Report = &r;
    if (r.HasSummary && r.HasLogical)
      result.Fault = symbolizer.Resolve(r, r.Module, r.Section, r.Offset, false);
    for (size_t k = 0; k < r.Frames.size(); ++k) {
      const zrl::Frame& f = r.Frames[k];
      // Every frame but the first is a return address.
      result.Frames.push_back(
          f.HasLogical ? symbolizer.Resolve(r, f.Module, f.Section, f.Offset, k > 0) : Lookup());
    }
    results.push_back(std::move(result));
  }

  std::ostringstream out;
  if (mode == Json)
    WriteJson(out, results);
  else if (mode == Signatures)
    WriteSignatures(out, results);
  else
    WriteText(out, file, results);
  std::string text = out.str();
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
  return file.ProblemCount() == 0 ? 0 : 1;
}
