// The options of the extended entry point and the report path.
#include "handler/ReportOptions.h"

#include "handler/ExceptionHandler.h"
#include "support/Limits.h"

namespace {
const WCHAR Extension[] = L".ZRL";
const unsigned ExtensionLength = 4;

// Process-wide state, settled at installation.
ReportOptions Options;
WCHAR WidePath[LongPathSize];
char NarrowPath[PathSize];
char SystemText[256];
MiniDumpWriter DumpWriter;
DWORD DumpWriterError;

bool IsSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

unsigned WideLength(const WCHAR* text) {
  unsigned n = 0;
  while (text[n]) ++n;
  return n;
}

// Characters a file name cannot hold, besides the separators and those below 0x20.
bool ForbiddenInFileName(WCHAR c) {
  return c < 0x20 || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' || c == L'>' ||
         c == L'|';
}

// Whether every part of name before its last is "." or ".." ("..\x",
// ".\logs\x"): such a name places the report relative to the executable's
// directory, and keeps its separators.
bool MadeOfRelativeParts(const WCHAR* name) {
  bool any = false;
  unsigned start = 0;
  for (unsigned i = 0; name[i]; ++i) {
    if (!IsSeparator(name[i])) continue;
    unsigned length = i - start;
    bool dots = (length == 1 && name[start] == L'.') ||
                (length == 2 && name[start] == L'.' && name[start + 1] == L'.');
    if (!dots) return false;
    any = true;
    start = i + 1;
  }
  return any;
}

// Appends name and ".ZRL" to the directory already at path[0..directory).
// A character the file name cannot hold becomes '_' (separators too, unless
// the name is made of relative parts).
bool FinishReportPath(WCHAR* path, unsigned directory, const WCHAR* name, unsigned size) {
  if (directory + ExtensionLength + 1 > size) {
    path[0] = 0;
    return false;
  }
  unsigned room = size - 1 - directory - ExtensionLength, n = 0;
  while (name[n] && n < room) ++n;
  // A high surrogate whose partner was cut away would be half a character.
  if (n > 0 && name[n] && name[n - 1] >= 0xD800 && name[n - 1] <= 0xDBFF) --n;
  bool relative = MadeOfRelativeParts(name);
  for (unsigned i = 0; i < n; ++i) {
    WCHAR c = name[i];
    bool forbidden = ForbiddenInFileName(c) || (IsSeparator(c) && !relative);
    path[directory + i] = forbidden ? L'_' : c;
  }
  for (unsigned i = 0; i <= ExtensionLength; ++i) path[directory + n + i] = Extension[i];
  return true;
}

// Creates every missing level of directory (a full path ending in a
// separator); true when it is a directory afterwards.
bool MakeDirectory(WCHAR* directory) {
  unsigned length = WideLength(directory);
  // The root ("C:\", "\\server\share\") cannot be created; trying costs nothing.
  for (unsigned i = 3; i < length; ++i) {
    if (!IsSeparator(directory[i])) continue;
    WCHAR kept = directory[i];
    directory[i] = 0;
    CreateDirectoryW(directory, nullptr);
    directory[i] = kept;
  }
  DWORD attributes = GetFileAttributesW(directory);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// True when a report can be appended at path. A file this probe creates is
// removed again, so installing leaves nothing behind.
bool CanAppend(const WCHAR* path) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  CloseHandle(file);
  if (!existed) DeleteFileW(path);
  return true;
}

template <typename Function>
Function EntryPoint(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

typedef LONG(WINAPI* VersionQuery)(OSVERSIONINFOEXW*);
typedef const char*(__cdecl* WineVersionQuery)();

// RtlGetVersion, since GetVersionEx answers what the application's manifest
// claims to support rather than what runs.
void ReadOperatingSystem() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  OSVERSIONINFOEXW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  VersionQuery query = ntdll ? EntryPoint<VersionQuery>(ntdll, "RtlGetVersion") : nullptr;
  if (!query || query(&version) != 0) {
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) version = {};
  }
  int n = wsprintfA(SystemText, "Windows %lu.%lu build %lu", version.dwMajorVersion,
                    version.dwMinorVersion, version.dwBuildNumber);
  version.szCSDVersion[127] = 0;
  if (version.szCSDVersion[0]) {
    char servicePack[128];
    NarrowText(version.szCSDVersion, -1, servicePack, sizeof servicePack);
    n += wsprintfA(SystemText + n, ", %s", servicePack);
  }
  WineVersionQuery wine = ntdll ? EntryPoint<WineVersionQuery>(ntdll, "wine_get_version") : nullptr;
  const char* wineVersion = wine ? wine() : nullptr;
  if (wineVersion && lstrlenA(wineVersion) < 64)
    wsprintfA(SystemText + n, ", Wine %s", wineVersion);
}

// Loaded now, by name, so that writing a dump needs no loader call.
void ResolveMiniDumpWriter() {
  if (DumpWriter) return;
  HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
  if (!dbghelp) {
    DumpWriterError = GetLastError();
    return;
  }
  DumpWriter = EntryPoint<MiniDumpWriter>(dbghelp, "MiniDumpWriteDump");
  DumpWriterError = DumpWriter ? 0 : ERROR_PROC_NOT_FOUND;
}
}  // namespace

const ReportOptions& CurrentReportOptions() { return Options; }

unsigned NarrowText(const WCHAR* wide, int count, char* narrow, unsigned size) {
  if (size == 0) return 0;
  int n = count < 0 ? int(WideLength(wide)) : count;
  // Fewer characters until the text fits; each step drops one whole
  // character (a surrogate pair counts as one).
  for (;;) {
    int bytes = n > 0 ? WideCharToMultiByte(CP_ACP, 0, wide, n, nullptr, 0, nullptr, nullptr) : 0;
    if (bytes >= 0 && unsigned(bytes) < size) {
      if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, int(size), nullptr, nullptr);
      narrow[bytes] = 0;
      return unsigned(bytes);
    }
    --n;
    if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  }
}

bool BuildReportPath(const WCHAR* exePath, const WCHAR* name, WCHAR* path, unsigned size) {
  path[0] = 0;
  // The last backslash; only without any, the last forward slash.
  int separator = -1, slash = -1;
  for (int i = 0; exePath[i]; ++i) {
    if (exePath[i] == L'\\') separator = i;
    if (exePath[i] == L'/') slash = i;
  }
  if (separator < 0) separator = slash;
  if (separator < 0) return false;  // no directory: never fall back to the executable's own name
  unsigned directory = unsigned(separator) + 1;
  if (directory + ExtensionLength + 1 > size) return false;
  for (unsigned i = 0; i < directory; ++i) path[i] = exePath[i];
  return FinishReportPath(path, directory, name, size);
}

int ResolveReportDirectory(const WCHAR* directory, const WCHAR* exePath, WCHAR* resolved,
                           unsigned size) {
  resolved[0] = 0;
  if (!directory || !directory[0]) return 0;
  WCHAR joined[2 * PathSize];
  const unsigned joinedSize = sizeof joined / sizeof joined[0];
  unsigned length = WideLength(directory);
  bool drive = directory[0] && directory[1] == L':';
  bool qualified = (drive && IsSeparator(directory[2])) ||
                   (IsSeparator(directory[0]) && IsSeparator(directory[1]));
  unsigned n = 0;
  if (!qualified) {
    // "\x" is on the current drive, "C:x" in drive C's current directory.
    if (drive || IsSeparator(directory[0])) return 0;
    if (!exePath) return 0;
    WCHAR exeDirectory[PathSize];
    if (!BuildReportPath(exePath, L"", exeDirectory, PathSize)) return 0;
    n = WideLength(exeDirectory) - ExtensionLength;
    for (unsigned i = 0; i < n; ++i) joined[i] = exeDirectory[i];
  }
  if (n + length + 2 > joinedSize) return 0;
  for (unsigned i = 0; i < length; ++i) joined[n + i] = directory[i];
  n += length;
  if (!IsSeparator(joined[n - 1])) joined[n++] = L'\\';
  joined[n] = 0;
  // A full path: the current directory plays no part; ".." and "." go away.
  DWORD full = GetFullPathNameW(joined, size, resolved, nullptr);
  if (full == 0 || full >= size) {
    resolved[0] = 0;
    return 0;
  }
  if (!IsSeparator(resolved[full - 1])) {
    if (full + 1 >= size) {
      resolved[0] = 0;
      return 0;
    }
    resolved[full++] = L'\\';
    resolved[full] = 0;
  }
  return int(full);
}

void InstallReportOptions(const char* applicationName, const WCHAR* reportDirectory,
                          const ReportOptions& options) {
  Options = options;
  WCHAR name[PathSize];
  if (!MultiByteToWideChar(CP_ACP, 0, applicationName, -1, name, PathSize)) name[0] = 0;
  WCHAR exePath[LongPathSize];
  DWORD length = GetModuleFileNameW(nullptr, exePath, LongPathSize);
  // A path cut to the buffer names some other directory: better no report.
  bool haveExe = length != 0 && length < LongPathSize;
  if (haveExe) exePath[length] = 0;

  WidePath[0] = 0;
  WCHAR directory[PathSize];
  if (reportDirectory && reportDirectory[0] &&
      ResolveReportDirectory(reportDirectory, haveExe ? exePath : nullptr, directory, PathSize) &&
      MakeDirectory(directory)) {
    unsigned d = WideLength(directory);
    for (unsigned i = 0; i <= d; ++i) WidePath[i] = directory[i];
    if (!FinishReportPath(WidePath, d, name, PathSize) || !CanAppend(WidePath)) WidePath[0] = 0;
  }
  // Beside the executable when there is no directory option or it cannot be
  // used: within 259 characters, the name cut to fit, as always; only a
  // directory too long for that gives a longer path, with the name whole.
  if (!WidePath[0] && haveExe && !BuildReportPath(exePath, name, WidePath, PathSize))
    BuildReportPath(exePath, name, WidePath, LongPathSize);
  NarrowText(WidePath, -1, NarrowPath, PathSize);

  if (options.ExtraSections && !SystemText[0]) ReadOperatingSystem();
  if (options.Minidump) ResolveMiniDumpWriter();
}

void ForgetReportOptions() {
  Options = ReportOptions();
  WidePath[0] = 0;
  NarrowPath[0] = 0;
}

const char* OperatingSystemText() { return SystemText; }

MiniDumpWriter ResolvedMiniDumpWriter(DWORD* error) {
  if (error) *error = DumpWriterError;
  return DumpWriter;
}

const char* ReportPath() { return NarrowPath; }
const WCHAR* ReportPathWide() { return WidePath; }
