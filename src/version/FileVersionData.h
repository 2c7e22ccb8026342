#pragma once
// One module's block of the "File Version Data" section of a crash report.
#include <windows.h>
#include <stdint.h>

#include "support/ReportText.h"
#include "version/VersionInfo.h"
#include "version/VersionLines.h"

// A module file's version data as a report reads it: without the process
// heap and without the loader lock. The record comes from the process cache
// when an earlier read left it there; else from the file's version resource,
// through a mapping of the file opened in the NT path form (or, when the file
// cannot be mapped, no address space being left, from the loaded image of
// the module with that path), with the texts on the library's own heap. Only
// when the process heap is free is the new record also kept in the cache.
class ModuleFileVersion {
 public:
  ModuleFileVersion() = default;
  ~ModuleFileVersion();
  // False when the file has no version data (or could not be read).
  bool Read(const char* fileName);

  // Name, value, name, value, ... (a text that could not be kept is empty).
  const char* Texts[2 * VersionKeyCount] = {};
  uint32_t TextCount = 0;
  uint32_t FixedInfo[13] = {};
  bool HasFixedInfo = false;

 private:
  ModuleFileVersion(const ModuleFileVersion&) = delete;
  ModuleFileVersion& operator=(const ModuleFileVersion&) = delete;
  bool FromCache(const char* fileName);
  bool FromResource(const char* fileName);
  bool OwnsTexts = false;
};

// Writes the block for the module file `fileName` to the report `file`: the
// name line, its version strings and its fixed file information. A file
// without version data gets no lines at all. The lines are VersionLines.h's.
void WriteFileVersionData(ReportText& out, const char* fileName);
// The same, flushed to `file` before it returns.
void WriteFileVersionData(HANDLE file, const char* fileName);
