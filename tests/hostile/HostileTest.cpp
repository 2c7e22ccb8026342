// 240 damaged copies of the fixture DLL, each crashed in (FixtureCrash writes
// through null, called from the program): every report must be whole, with
// the system's debug-help library and with the frame chain (an IMAGEHLP
// double without symbol lookup, so that the library is not used).
//
// A whole report is the one the undamaged fixture gives in the same way, up
// to what the damaged module itself contributes: its frame lines, and its own
// block in the version section. The version section must name the same other
// modules in the same order and end with the same last line.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile/HostileFiles.h"
#include "testkit/E2e.h"

namespace {

using e2e::ScratchDir;

// The per-program registry key makes Wine's loader take a native IMAGEHLP.DLL
// beside the program when there is one, the system's own when there is none.
void PreferNativeImageHelp() {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER,
                            "Software\\Wine\\AppDefaults\\hostile_crash.exe\\DllOverrides", 0,
                            nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  static const char order[] = "native,builtin";
  RegSetValueExA(key, "imagehlp", 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
  RegCloseKey(key);
}

// What the test compares of one report.
struct Outline {
  bool Ended = false;  // the file ends with CR LF
  std::vector<std::string>
      Modules;  // the version section's module lines, without the crashed-in module
  std::string LastLine;
  std::string Text;
};

Outline Outline_(const std::string& file, const std::string& module) {
  Outline o;
  std::vector<std::string> reports = e2e::Reports(file);
  if (reports.empty()) return o;
  o.Text = reports.back();
  o.Ended = o.Text.size() >= 2 && o.Text.compare(o.Text.size() - 2, 2, "\r\n") == 0;
  std::vector<std::string> lines = e2e::Lines(o.Text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (!lines.empty()) o.LastLine = lines.back();
  bool inVersions = false;
  for (const std::string& line : lines) {
    if (line == "File Version Data:") inVersions = true;
    if (!inVersions || line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ')
      continue;
    std::string lower = line;
    for (char& c : lower) c = char(tolower(uint8_t(c)));
    if (lower.find(module) == std::string::npos) o.Modules.push_back(line);
  }
  if (!inVersions) o.Modules.push_back("(no version section)");
  return o;
}

// One crash program run in a directory of its own.
struct Run {
  std::string Dir;
  std::string Module;  // file name, lower case
  PROCESS_INFORMATION Process = {};
  bool Started = false;
};

bool Start(Run& run, const std::string& rva) {
  std::string command = "\"" + run.Dir + "hostile_crash.exe\" " + run.Module + " " + rva;
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  run.Started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               run.Dir.c_str(), &startup, &run.Process) != 0;
  return run.Started;
}

void Finish(Run& run) {
  if (!run.Started) return;
  if (WaitForSingleObject(run.Process.hProcess, 120000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << run.Module << ": still running after 120 s";
    TerminateProcess(run.Process.hProcess, 99);
    WaitForSingleObject(run.Process.hProcess, 5000);
  }
  CloseHandle(run.Process.hThread);
  CloseHandle(run.Process.hProcess);
}

std::string Bytes(const hostile::Bytes& b) { return std::string(b.begin(), b.end()); }

// Removes a run's directory and the files in it.
void RemoveRunDir(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((dir + "*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileA((dir + found.cFileName).c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(dir.c_str());
}

// Runs the reference and every damaged file with one IMAGEHLP.DLL choice, a
// few processes at a time, and checks each report against the reference's.
void RunAll(const char* tag, const std::string& imageHelpDouble) {
  std::string fixtureText;
  ASSERT_TRUE(e2e::ReadFile(e2e::BinDir() + "versioned_fixture.dll", &fixtureText));
  hostile::Bytes fixture(fixtureText.begin(), fixtureText.end());
  std::vector<hostile::HostileFile> files = hostile::MakeHostileFiles(fixture);
  ASSERT_EQ(files.size(), 240u);
  HMODULE pristine = LoadLibraryA((e2e::BinDir() + "versioned_fixture.dll").c_str());
  ASSERT_NE(pristine, nullptr);
  char rva[16];
  wsprintfA(
      rva, "%lX",
      (unsigned long)(reinterpret_cast<const char*>(GetProcAddress(pristine, "FixtureCrash")) -
                      reinterpret_cast<const char*>(pristine)));
  if (!imageHelpDouble.empty()) PreferNativeImageHelp();

  ScratchDir root(tag);
  std::vector<Run> runs(files.size() + 1);
  for (size_t i = 0; i <= files.size(); ++i) {
    Run& run = runs[i];
    run.Module = i == 0 ? "reference.dll" : files[i - 1].Name;
    run.Dir = root / (run.Module.substr(0, run.Module.size() - 4) + "\\");
    ASSERT_TRUE(CreateDirectoryA(run.Dir.c_str(), nullptr));
    for (const char* name : {"hostile_crash.exe", "Pelorin.dll"})
      ASSERT_TRUE(CopyFileA((e2e::BinDir() + name).c_str(), (run.Dir + name).c_str(), FALSE));
    if (!imageHelpDouble.empty()) {
      ASSERT_TRUE(CopyFileA((e2e::BinDir() + imageHelpDouble).c_str(),
                            (run.Dir + "IMAGEHLP.DLL").c_str(), FALSE));
    }
    ASSERT_TRUE(
        e2e::WriteFile(run.Dir + run.Module, i == 0 ? fixtureText : Bytes(files[i - 1].Data)));
  }
  const size_t parallel = 6;
  for (size_t first = 0; first < runs.size(); first += parallel) {
    for (size_t i = first; i < runs.size() && i < first + parallel; ++i)
      EXPECT_TRUE(Start(runs[i], rva));
    for (size_t i = first; i < runs.size() && i < first + parallel; ++i) Finish(runs[i]);
  }

  Outline reference =
      Outline_(runs[0].Dir.empty() ? "" : root.Read("reference\\App.ZRL"), "reference.dll");
  ASSERT_TRUE(reference.Ended) << reference.Text;
  ASSERT_FALSE(reference.Modules.empty());
  int whole = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    const hostile::HostileFile& f = files[i - 1];
    Outline o = Outline_(
        root.Read(runs[i].Module.substr(0, runs[i].Module.size() - 4) + "\\App.ZRL"), f.Name);
    bool ok = o.Ended && o.Modules == reference.Modules && o.LastLine == reference.LastLine;
    whole += ok;
    EXPECT_TRUE(ok) << f.Name << " (" << f.What << "): report not whole; last line \"" << o.LastLine
                    << "\", " << o.Modules.size() << " other version blocks against "
                    << reference.Modules.size();
  }
  printf("%s: %d of %u reports whole\n", tag, whole, unsigned(files.size()));
  for (const Run& run : runs) RemoveRunDir(run.Dir);
}

TEST(HostileModules, WholeReportsWithTheSystemDebugHelp) { RunAll("hostile_dbghelp", ""); }

TEST(HostileModules, WholeReportsWithTheFrameChain) {
  RunAll("hostile_chain", "imagehlp_nosym.dll");
}

}  // namespace
