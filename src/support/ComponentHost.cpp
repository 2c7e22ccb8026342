#include "support/ComponentHost.h"

#include "support/PathText.h"
#include "support/Limits.h"

#include <stdlib.h>

const GUID HostFactoryClassId = {
    0x8D41E2A6, 0x37B0, 0x4C95, {0xA1, 0xF8, 0x60, 0xD3, 0xC9, 0x2E, 0x7B, 0x14}};
const GUID HostFactoryInterfaceId = {
    0x8D41E2A7, 0x37B0, 0x4C95, {0xA1, 0xF8, 0x60, 0xD3, 0xC9, 0x2E, 0x7B, 0x14}};
const GUID EventLogClassId = {
    0x5E0B7D31, 0xC4A8, 0x4F62, {0x9D, 0x17, 0x2B, 0x8E, 0x6A, 0x40, 0xF3, 0xC5}};
const GUID EventLogInterfaceId = {
    0x5E0B7D32, 0xC4A8, 0x4F62, {0x9D, 0x17, 0x2B, 0x8E, 0x6A, 0x40, 0xF3, 0xC5}};

namespace {
// IID_IClassFactory, kept here so that the library needs no uuid import.
const GUID ClassFactoryId = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

const char HostName[] = "TARVIK.DLL";

typedef HRESULT(STDAPICALLTYPE* GetEventHandleFunction)(HANDLE* event);
typedef HRESULT(STDAPICALLTYPE* CreateObjectFunction)(REFCLSID classId, REFIID interfaceId,
                                                      void** pointer);
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFunction)(REFCLSID classId, REFIID interfaceId,
                                                        void** pointer);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFunction)();

void SetUpOwnModule(char* directory, HMODULE* own) {
  directory[0] = 0;
  *own = nullptr;
  MEMORY_BASIC_INFORMATION region;
  if (VirtualQuery(reinterpret_cast<const void*>(&CutAtLastBackslash), &region, sizeof region) == 0)
    return;
  *own = static_cast<HMODULE>(region.AllocationBase);
  DWORD length = GetModuleFileNameA(*own, directory, PathSize);
  // A name cut to the buffer names some other directory: look nowhere then.
  if (length == 0 || length >= PathSize) {
    directory[0] = 0;
    return;
  }
  directory[length] = 0;
  CutAtLastBackslash(directory);
}

ComponentHost ProcessHost;

void ReleaseProcessHost() { ProcessHost.ReleaseHost(); }
}  // namespace

ComponentHost& TheComponentHost() { return ProcessHost; }

void CutAtLastBackslash(char* path) {
  int at = LastSeparator(path, '\\');
  path[at < 0 ? 0 : at] = 0;
}

bool BuildHostPath(const char* directory, char* path, unsigned size) {
  if (size) path[0] = 0;
  unsigned length;
  int last = LastSeparator(directory, '\\', &length);
  if (length == 0) return false;
  bool separator = last != int(length) - 1;
  unsigned total = length + (separator ? 1 : 0) + sizeof HostName;  // terminator included
  if (total > size) return false;
  char* out = path;
  for (unsigned i = 0; i < length; ++i) *out++ = directory[i];
  if (separator) *out++ = '\\';
  for (unsigned i = 0; i < sizeof HostName; ++i) *out++ = HostName[i];
  return true;
}

bool IsAbsoluteDirectory(const char* directory) {
  char c = directory[0];
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (letter && directory[1] == ':' && (directory[2] == '\\' || directory[2] == '/')) return true;
  return (c == '\\' || c == '/') &&
         (directory[1] == '\\' || directory[1] == '/');  // \\server\share
}

namespace {
// One directory of the search: when it holds the host, that file is the one
// the search finds (loaded or not, the search ends there).
bool TryDirectory(const char* directory, HostSearch& search) {
  char path[PathSize];
  if (!IsAbsoluteDirectory(directory) || !BuildHostPath(directory, path, sizeof path)) return false;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  lstrcpynA(search.Path, path, sizeof search.Path);
  return true;
}

// A directory the system names (GetSystemDirectoryA and the like) into buffer.
bool SystemDirectory(UINT(WINAPI* get)(LPSTR, UINT), char* buffer) {
  UINT length = get(buffer, PathSize);
  return length > 0 && length < PathSize;
}
}  // namespace

bool FindHostBySearch(HostSearch& search) {
  search.Path[0] = 0;
  char directory[PathSize];
  // The application's directory.
  DWORD length = GetModuleFileNameA(nullptr, directory, PathSize);
  if (length > 0 && length < PathSize) {
    directory[length] = 0;
    CutAtLastBackslash(directory);
    if (TryDirectory(directory, search)) return true;
  }
  if (SystemDirectory(GetSystemDirectoryA, directory) && TryDirectory(directory, search))
    return true;
  // The 16-bit system directory, then the Windows directory itself.
  if (SystemDirectory(GetWindowsDirectoryA, directory)) {
    char system16[PathSize];
    unsigned n = unsigned(lstrlenA(directory));
    bool slash = n > 0 && directory[n - 1] == '\\';
    if (n + (slash ? 0 : 1) + 6 + 1 <= PathSize) {
      lstrcpyA(system16, directory);
      lstrcpyA(system16 + n, slash ? "System" : "\\System");
      if (TryDirectory(system16, search)) return true;
    }
    if (TryDirectory(directory, search)) return true;
  }
  // PATH, entry by entry; a quoted entry loses its quotes, a relative one
  // (it would resolve against the current directory) is left out.
  static char pathList[32768];
  DWORD listLength = GetEnvironmentVariableA("PATH", pathList, sizeof pathList);
  if (listLength == 0 || listLength >= sizeof pathList) return false;
  for (char* entry = pathList; *entry;) {
    char* end = entry;
    while (*end && *end != ';') ++end;
    char next = *end;
    *end = 0;
    char* text = entry;
    unsigned n = unsigned(end - entry);
    if (n >= 2 && text[0] == '"' && text[n - 1] == '"') {
      text[n - 1] = 0;
      ++text;
    }
    if (*text && TryDirectory(text, search)) return true;
    if (!next) break;
    entry = end + 1;
  }
  return false;
}

HMODULE LoadHostBySearch() {
  HostSearch search;
  if (!FindHostBySearch(search)) return nullptr;
  return LoadLibraryA(search.Path);
}

DWORD EventTypeForSeverity(DWORD severity) {
  switch (severity) {
    case 0: return EVENTLOG_ERROR_TYPE;        // 1
    case 1: return EVENTLOG_WARNING_TYPE;      // 2
    case 2: return EVENTLOG_INFORMATION_TYPE;  // 4
    case 3: return EVENTLOG_SUCCESS;           // 0
    default: return severity;
  }
}

ComponentHost::ComponentHost()
    : Library(nullptr), Ready(nullptr), PreparedReference(nullptr), EntryPointsOf(nullptr),
      GetEventHandleEntry(nullptr), CreateObjectEntry(nullptr), GetClassObjectEntry(nullptr),
      CanUnloadNowEntry(nullptr) {
  SetUpOwnModule(HostDirectory, &OwnImage);
  // Only the process-wide instance is built by this constructor.
  atexit(ReleaseProcessHost);
}

ComponentHost::ComponentHost(const char* directory)
    : OwnImage(nullptr), Library(nullptr), Ready(nullptr), PreparedReference(nullptr),
      EntryPointsOf(nullptr), GetEventHandleEntry(nullptr), CreateObjectEntry(nullptr),
      GetClassObjectEntry(nullptr), CanUnloadNowEntry(nullptr) {
  lstrcpynA(HostDirectory, directory ? directory : "", PathSize);
}

void ComponentHost::ResolveEntryPoints(HMODULE library) {
  if (EntryPointsOf == library) return;
  EntryPointsOf = library;
  GetEventHandleEntry = reinterpret_cast<void*>(GetProcAddress(library, "DllGetEventHandle"));
  CreateObjectEntry = reinterpret_cast<void*>(GetProcAddress(library, "DllCreateObject"));
  GetClassObjectEntry = reinterpret_cast<void*>(GetProcAddress(library, "DllGetClassObject"));
  CanUnloadNowEntry = reinterpret_cast<void*>(GetProcAddress(library, "DllCanUnloadNow"));
}

void ComponentHost::PrepareHost() {
  if (Library || PreparedReference) return;
  // The file the first use would load: beside Pelorin.dll when it is there,
  // else what the search finds.
  char path[PathSize];
  HostSearch search;
  const char* file = nullptr;
  if (BuildHostPath(HostDirectory, path, sizeof path) &&
      GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
    file = path;
  else if (FindHostBySearch(search))
    file = search.Path;
  // Only a library already loaded: loading one is for its first use.
  if (!file || !GetModuleHandleA(file)) return;
  HMODULE library = LoadLibraryA(file);  // a reference, no load
  if (!library) return;
  PreparedReference = library;
  ResolveEntryPoints(library);
}

bool ComponentHost::EnsureHostReady() {
  if (Library) {
    if (!Ready) return true;
    return WaitForSingleObject(Ready, 0) == WAIT_OBJECT_0;
  }
  HMODULE library = PreparedReference;
  PreparedReference = nullptr;
  if (!library) {
    char path[PathSize];
    if (BuildHostPath(HostDirectory, path, sizeof path)) library = LoadLibraryA(path);
    if (!library) library = LoadHostBySearch();
    if (!library) return false;
  }
  Library = library;
  ResolveEntryPoints(library);
  // Without the entry point the host counts as not ready this once; it stays
  // loaded, and with no event stored the next use finds it ready.
  GetEventHandleFunction getEvent = reinterpret_cast<GetEventHandleFunction>(GetEventHandleEntry);
  if (!getEvent) return false;
  return getEvent(&Ready) >= 0;
}

HRESULT ComponentHost::CreateHostObject(REFCLSID classId, REFIID interfaceId, void** pointer) {
  HRESULT fallback = E_FAIL;
  if (!EnsureHostReady()) return fallback;
  CreateObjectFunction create = reinterpret_cast<CreateObjectFunction>(CreateObjectEntry);
  if (create) {
    HRESULT result = create(classId, interfaceId, pointer);
    if (result >= 0) return result;
    fallback = result;
  }
  GetClassObjectFunction getClass = reinterpret_cast<GetClassObjectFunction>(GetClassObjectEntry);
  if (!getClass) return fallback;
  IClassFactory* factory = nullptr;
  if (getClass(classId, ClassFactoryId, reinterpret_cast<void**>(&factory)) < 0) return fallback;
  if (!factory) return fallback;  // success without a factory: nothing to call
  HRESULT result = factory->CreateInstance(nullptr, interfaceId, pointer);
  factory->Release();
  return result >= 0 ? result : fallback;
}

HRESULT ComponentHost::CreateComponent(REFCLSID classId, IUnknown* outer, DWORD context,
                                       REFIID interfaceId, void** pointer) {
  IHostObjectFactory* factory = nullptr;
  HRESULT result = CreateHostObject(HostFactoryClassId, HostFactoryInterfaceId,
                                    reinterpret_cast<void**>(&factory));
  if (result < 0) return result;
  if (!factory) return E_FAIL;
  result = factory->CreateComponent(classId, outer, context, interfaceId, pointer);
  factory->Release();
  return result;
}

void ComponentHost::ReleaseHost() {
  if (!Library) {
    // Prepared but never used: only the reference taken at installation goes.
    if (PreparedReference) FreeLibrary(PreparedReference);
    PreparedReference = nullptr;
    EntryPointsOf = nullptr;
    return;
  }
  // A host that is not ready may be busy: leave it loaded.
  if (Ready && WaitForSingleObject(Ready, 0) != WAIT_OBJECT_0) return;
  IHostObjectFactory* factory = nullptr;
  if (CreateHostObject(HostFactoryClassId, HostFactoryInterfaceId,
                       reinterpret_cast<void**>(&factory)) >= 0 &&
      factory) {
    LONG result = factory->ReleaseTime(0);
    factory->Release();
    // The host is told it may unload and asked whether it can; its answers
    // change nothing here, as a ready host is freed either way.
    if (result == 0) {
      CanUnloadNowFunction canUnload = reinterpret_cast<CanUnloadNowFunction>(CanUnloadNowEntry);
      if (canUnload) canUnload();
    }
  }
  FreeHost();
}

void ComponentHost::FreeHost() {
  if (!Library) return;
  FreeLibrary(Library);
  Library = nullptr;
  Ready = nullptr;
  EntryPointsOf = nullptr;
}

EventLogClient::EventLogClient(const char* sourceName) : Log(nullptr) {
  Create(sourceName, TheComponentHost());
}

EventLogClient::EventLogClient(const char* sourceName, ComponentHost& host) : Log(nullptr) {
  Create(sourceName, host);
}

void EventLogClient::Create(const char* sourceName, ComponentHost& host) {
  Log = nullptr;
  void* pointer = nullptr;
  const DWORD context = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
  // A failing host may have left anything in the pointer: only a success counts.
  if (host.CreateComponent(EventLogClassId, nullptr, context, EventLogInterfaceId, &pointer) < 0)
    return;
  Log = static_cast<IEventLog*>(pointer);
  if (Log && sourceName) Log->SetSource(sourceName);
}

void EventLogClient::LogEvent(const char* eventName, const char* message, DWORD severity) {
  if (!Log) return;
  Log->WriteEntry(EventTypeForSeverity(severity), eventName, message, 0, 0, 0);
}

void EventLogClient::Release() {
  if (!Log) return;
  IEventLog* log = Log;
  Log = nullptr;
  log->Release();
}
