/*
 * Gives a test its own directory, starts a program there and turns what the program leaves behind
 * into strings. A ScratchDir is made first and filled from the directory of the test executable;
 * Run then starts a copy in it and waits, and Read, Reports and Lines take the output apart.
 * Failures come back as values rather than exceptions: an empty path, a RunResult whose Started is
 * false, or an empty string. The ScratchDir has to outlive the run and the reading, because its
 * destructor deletes the files.
 */
#include "testkit/E2e.h"

#include <stdio.h>

namespace e2e {

std::string BinDir() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

ScratchDir::ScratchDir(const std::string& tag) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  static LONG counter;
  // CreateDirectoryA fails on a name that exists, so a directory left by an earlier process with
  // the same id is stepped over with the next counter value. After 1000 failures path_ stays
  // empty, and the destructor then deletes nothing.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[MAX_PATH];
    wsprintfA(name, "%spelorin-%s-%lu-%ld\\", temp, tag.c_str(), GetCurrentProcessId(),
              InterlockedIncrement(&counter));
    if (CreateDirectoryA(name, nullptr)) {
      path_ = name;
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA((path_ + "*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string full = path_ + name;
      // DeleteFileA refuses a read-only file, so the attributes are reset first.
      SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryA(full.c_str());
      else
        DeleteFileA(full.c_str());
    } while (FindNextFileA(find, &found));
    FindClose(find);
  }
  RemoveDirectoryA(path_.c_str());
}

bool ScratchDir::CopyFromBin(const std::string& name, const std::string& as) const {
  return CopyFileA((BinDir() + name).c_str(), (path_ + (as.empty() ? name : as)).c_str(), FALSE) !=
         0;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::string text;
  e2e::ReadFile(path_ + name, &text);
  return text;
}

RunResult Run(const std::string& exe, const std::string& arguments, const std::string& workingDir,
              const std::vector<std::string>& environment, DWORD timeoutMs) {
  RunResult result;
  std::string command = "\"" + exe + "\" " + arguments;
  std::vector<char> commandLine(command.begin(), command.end());
  commandLine.push_back(0);

  // The parent's environment plus the extra variables.
  std::string block;
  char* parent = GetEnvironmentStringsA();
  for (const char* p = parent; *p; p += lstrlenA(p) + 1) {
    std::string entry = p;
    bool replaced = false;
    for (const std::string& extra : environment) {
      // The key keeps its '=', so an extra "PATH=x" replaces "PATH=..." but leaves "PATHEXT=..."
      // alone.
      std::string key = extra.substr(0, extra.find('=') + 1);
      if (_strnicmp(entry.c_str(), key.c_str(), key.size()) == 0) replaced = true;
    }
    if (!replaced) block += entry + '\0';
  }
  FreeEnvironmentStringsA(parent);
  for (const std::string& extra : environment) block += extra + '\0';
  // Each entry brought its own terminator; this further one ends the whole block, as
  // CreateProcessA expects.
  block += '\0';

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, &block[0],
                      workingDir.empty() ? nullptr : workingDir.c_str(), &startup, &process))
    return result;
  result.Started = true;
  if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    result.TimedOut = true;
    TerminateProcess(process.hProcess, 99);
    // Termination is asynchronous. Without this wait GetExitCodeProcess could still see a running
    // process instead of the 99.
    WaitForSingleObject(process.hProcess, 5000);
  }
  GetExitCodeProcess(process.hProcess, &result.ExitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

bool ReadFile(const std::string& path, std::string* contents) {
  contents->clear();
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) contents->append(buffer, n);
  fclose(f);
  return true;
}

bool WriteFile(const std::string& path, const std::string& contents) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(contents.data(), 1, contents.size(), f) == contents.size();
  // fclose comes first so that the file is closed even after a short write; its result counts
  // because buffered bytes may fail only when flushed.
  return fclose(f) == 0 && ok;
}

bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

std::vector<std::string> Reports(const std::string& text) {
  const std::string head = "\r\n\r\n=========================\r\n";
  std::vector<std::string> reports;
  size_t at = text.find(head);
  while (at != std::string::npos) {
    // The search resumes behind the current head, or it would find the same one again. Text before
    // the first head belongs to no report and is dropped.
    size_t next = text.find(head, at + head.size());
    reports.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return reports;
}

}  // namespace e2e
