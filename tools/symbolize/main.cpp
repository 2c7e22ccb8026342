// pelorin-symbolize [--json | --signature] [--symbols DIR]... [--code-page NAME] REPORT.ZRL
//
// Adds function, source line and inlined frames to every frame of the crash
// reports in a .ZRL file ("-" reads standard input), from binaries and debug
// files in the symbol directories. Exit status: 0 when every line was read,
// 1 when some lines could not be read (the output is complete otherwise),
// 2 for a usage error or an input that cannot be opened.
//
// The input is read one report at a time: memory stays that of the largest
// report, however many the file holds.
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ReportEngine.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: pelorin-symbolize [--json | --signature] [--symbols DIR]... [--code-page NAME]\n"
          "                         REPORT.ZRL\n"
          "       (REPORT.ZRL \"-\" reads standard input; the reports' text is taken in\n"
          "       code page 1252 unless --code-page names another, e.g. 1251, 932, utf-8)\n");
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

void Write(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int main(int argc, char** argv) {
  enum { Text, Json, Signatures } mode = Text;
  pelorin::EngineOptions options;
  std::string input;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json" || a == "--signature") {
      if (mode != Text) return Usage();
      mode = a == "--json" ? Json : Signatures;
    } else if (a == "--symbols") {
      if (++i >= argc) return Usage();
      options.SymbolDirs.push_back(argv[i]);
    } else if (a.compare(0, 10, "--symbols=") == 0) {
      options.SymbolDirs.push_back(a.substr(10));
    } else if (a == "--code-page" || a.compare(0, 12, "--code-page=") == 0) {
      std::string page, error;
      if (a == "--code-page") {
        if (++i >= argc) return Usage();
        page = argv[i];
      } else {
        page = a.substr(12);
      }
      if (!options.Page.Select(page, &error)) {
        fprintf(stderr, "pelorin-symbolize: %s\n", error.c_str());
        return Usage();
      }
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

  std::ifstream file;
  std::istream* in = &std::cin;
  if (input != "-") {
    std::error_code error;
    if (std::filesystem::is_directory(input, error)) {
      fprintf(stderr, "pelorin-symbolize: %s is a directory, not a report file\n", input.c_str());
      return 2;
    }
    file.open(input, std::ios::binary);
    if (!file) {
      fprintf(stderr, "pelorin-symbolize: cannot open %s\n", input.c_str());
      return 2;
    }
    in = &file;
  } else {
    std::ios::sync_with_stdio(false);
  }
  std::string name = input == "-" ? "<stdin>" : input;

  options.Warning = [](const std::string& text) {
    fprintf(stderr, "pelorin-symbolize: %s\n", text.c_str());
  };
  pelorin::ReportEngine engine(options);
  zrl::ReportStream stream(*in);
  zrl::File piece;
  size_t problems = 0;
  std::vector<std::string> order;  // signatures in the order first met
  std::map<std::string, size_t> counts;
  while (stream.Next(&piece)) {
    ReportProblems(name, piece.Problems);
    for (const zrl::Report& r : piece.Reports) ReportProblems(name, r.Problems);
    problems += piece.ProblemCount();
    std::vector<ReportResult> results;
    for (const zrl::Report& r : piece.Reports) results.push_back(engine.Symbolize(r));
    if (mode == Json) {
      for (const ReportResult& r : results) Write(engine.Json(r) + "\n");
    } else if (mode == Signatures) {
      for (const ReportResult& r : results) {
        std::string s = engine.Signature(r);
        if (counts[s]++ == 0) order.push_back(s);
      }
    } else {
      std::ostringstream out;
      WriteText(out, piece, results);
      Write(out.str());
    }
  }
  if (!stream.Good()) {
    fprintf(stderr, "pelorin-symbolize: cannot read %s to its end\n", name.c_str());
    fflush(stdout);
    return 2;
  }
  if (mode == Signatures) {
    std::ostringstream out;
    WriteSignatureCounts(out, order, counts);
    Write(out.str());
  }
  fflush(stdout);
  return problems == 0 ? 0 : 1;
}
