#pragma once
// Helpers for the end-to-end tests: a scratch directory per test with copies
// of the programs and DLLs it needs, a run of a crash program there, and the
// files it left behind.
#include <windows.h>

#include <string>
#include <vector>

namespace e2e {

// The directory of the running test program (build/.../bin), with a trailing backslash.
std::string BinDir();

// A fresh, empty directory under the temporary directory, removed with its
// files when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  const std::string& Path() const { return path_; }  // trailing backslash
  std::string operator/(const std::string& name) const { return path_ + name; }
  // Copies a file from bin/ into this directory (optionally under another name).
  bool CopyFromBin(const std::string& name, const std::string& as = "") const;
  // The contents of a file in this directory; empty when it cannot be read.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  bool Started = false;
  bool TimedOut = false;
  DWORD ExitCode = 0;
};

// Runs exe (a path) with a command-line tail, in workingDir, with extra
// environment variables ("NAME=value"), waits at most timeoutMs.
RunResult Run(const std::string& exe, const std::string& arguments, const std::string& workingDir,
              const std::vector<std::string>& environment = {}, DWORD timeoutMs = 60000);

bool ReadFile(const std::string& path, std::string* contents);
bool WriteFile(const std::string& path, const std::string& contents);
bool FileExists(const std::string& path);

// Splits a report at its CR LF line ends (the last, unterminated piece too).
std::vector<std::string> Lines(const std::string& text);

// The reports in a .ZRL file's text: each starts at "\r\n\r\n=========================\r\n".
std::vector<std::string> Reports(const std::string& text);

}  // namespace e2e
