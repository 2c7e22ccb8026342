#include "support/FileOpen.h"

#include <winternl.h>

namespace {
typedef NTSTATUS(NTAPI* NtCreateFileFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
NtCreateFileFn NtCreateFileEntry;
const NTSTATUS SharingViolation = NTSTATUS(0xC0000043);
const ULONG NonDirectoryFile = 0x00000040;
// The NT form of a path of MAX_PATH characters fits a buffer on the stack
// (the report file is opened on the faulting thread, maybe near the end of
// its stack); a longer path, up to LongNtPathSize characters, takes the
// process-wide buffer below, used by one thread at a time: only a report
// opens files through it, and one report runs at a time.
const unsigned NtPathSize = MAX_PATH + 16;
const unsigned LongNtPathSize = 1024 + 16;
WCHAR LongNtPath[LongNtPathSize];  // process-wide, mutable

bool Slash(WCHAR c) { return c == L'\\' || c == L'/'; }

// "\??\C:\dir\App.ZRL" for "C:\dir\App.ZRL" (either slash), "\??\UNC\server\share\..."
// for "\\server\share\...". False for anything else (relative, device, "\\?\" forms
// other than "\\?\C:\...") and for names with "." or ".." parts, which need the
// system's own resolution.
bool MakeNtPath(const WCHAR* path, WCHAR* out, unsigned size, UNICODE_STRING* name) {
  const WCHAR* rest = nullptr;
  const WCHAR* prefix = nullptr;
  // "\\?\C:\..." (how a path past MAX_PATH is often given) is "C:\..." in full
  // already: the same NT form.
  if (path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\' &&
      ((path[4] >= L'A' && path[4] <= L'Z') || (path[4] >= L'a' && path[4] <= L'z')) &&
      path[5] == L':' && path[6] == L'\\')
    path += 4;
  if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && Slash(path[2])) {
    prefix = L"\\??\\";
    rest = path;
  } else if (Slash(path[0]) && Slash(path[1]) && path[2] && path[2] != L'?' && path[2] != L'.' &&
             !Slash(path[2])) {
    prefix = L"\\??\\UNC\\";
    rest = path + 2;
  } else {
    return false;
  }
  unsigned n = 0;
  for (; prefix[n]; ++n) out[n] = prefix[n];
  for (const WCHAR* p = rest; *p; ++p) {
    if (n >= size - 1) return false;
    if (*p == L'.' && Slash(p[-1]) &&
        (!p[1] || Slash(p[1]) || (p[1] == L'.' && (!p[2] || Slash(p[2])))))
      return false;
    out[n++] = Slash(*p) ? L'\\' : *p;
  }
  out[n] = 0;
  name->Buffer = out;
  name->Length = USHORT(n * sizeof(WCHAR));
  name->MaximumLength = USHORT((n + 1) * sizeof(WCHAR));
  return true;
}
}  // namespace

void PrepareFileOpen() {
  if (NtCreateFileEntry) return;
  if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
    NtCreateFileEntry = reinterpret_cast<NtCreateFileFn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(ntdll, "NtCreateFile")));
}

HANDLE OpenFileWithoutHeap(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
                           bool* busy) {
  if (busy) *busy = false;
  WCHAR ntPath[NtPathSize];
  UNICODE_STRING name;
  if (NtCreateFileEntry && (MakeNtPath(path, ntPath, NtPathSize, &name) ||
                            MakeNtPath(path, LongNtPath, LongNtPathSize, &name))) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE file = nullptr;
    // The access CreateFileW adds on its own: waiting for I/O, and reading attributes.
    NTSTATUS status = NtCreateFileEntry(
        &file, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr,
        FILE_ATTRIBUTE_NORMAL, share, disposition == OPEN_ALWAYS ? FILE_OPEN_IF : FILE_OPEN,
        FILE_SYNCHRONOUS_IO_NONALERT | NonDirectoryFile, nullptr, 0);
    if (status >= 0) return file;
    if (busy) *busy = status == SharingViolation;
    return INVALID_HANDLE_VALUE;
  }
  HANDLE file =
      CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE && busy) {
    DWORD error = GetLastError();
    *busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
  }
  return file;
}

HANDLE OpenFileWithoutHeapA(const char* path, DWORD access, DWORD share, DWORD disposition,
                            bool* busy) {
  if (busy) *busy = false;
  WCHAR wide[NtPathSize];
  // Narrow file calls follow this process-wide setting, so the same bytes name the same file here.
  UINT codePage = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
  // The count of -1 converts the terminator too; a path that does not fit gives 0 and fails with
  // busy false.
  if (MultiByteToWideChar(codePage, 0, path, -1, wide, NtPathSize) == 0)
    return INVALID_HANDLE_VALUE;
  return OpenFileWithoutHeap(wide, access, share, disposition, busy);
}
