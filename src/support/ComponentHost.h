#pragma once
// The client of the maker's component host library TARVIK.DLL: the one
// process-wide ComponentHost that loads it, polls its ready event, creates
// components through it and lets it go at unload; and the short-lived
// EventLogClient through which a report logs its event.
#include <windows.h>
#include <unknwn.h>
#include <stdint.h>

#include "support/Limits.h"

// Fixed identifiers of the host's component scheme.
extern const GUID HostFactoryClassId;      // {8D41E2A6-37B0-4C95-A1F8-60D3C92E7B14}
extern const GUID HostFactoryInterfaceId;  // {8D41E2A7-37B0-4C95-A1F8-60D3C92E7B14}
extern const GUID EventLogClassId;         // {5E0B7D31-C4A8-4F62-9D17-2B8E6A40F3C5}
extern const GUID EventLogInterfaceId;     // {5E0B7D32-C4A8-4F62-9D17-2B8E6A40F3C5}

// The host's object factory. Only the operations the client calls are named;
// the others hold their places in the table.
struct IHostObjectFactory : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
  // Arguments in the order of CoCreateInstance.
  virtual HRESULT STDMETHODCALLTYPE CreateComponent(REFCLSID classId, IUnknown* outer,
                                                    DWORD context, REFIID interfaceId,
                                                    void** pointer) = 0;
  // The release-time call; 0 lets the client go on to ask DllCanUnloadNow.
  virtual LONG STDMETHODCALLTYPE ReleaseTime(DWORD argument) = 0;
};

// The event-log component, used through its write and set-source operations.
struct IEventLog : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused10() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused11() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused12() = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteEntry(DWORD type, const char* eventName,
                                               const char* message, DWORD reserved1,
                                               DWORD reserved2, DWORD reserved3) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused14() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused15() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused16() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused17() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(const char* sourceName) = 0;
};

class ComponentHost {
 public:
  // Records Pelorin.dll's own module and directory. The process-wide instance
  // also registers ReleaseHost for unload.
  ComponentHost();
  // A host that looks in the given directory (tests); registers nothing.
  explicit ComponentHost(const char* directory);

  // At installation: when the file that the first use would load is already
  // loaded in the process, takes a reference to it and resolves its entry
  // points now, so that a report needs neither LoadLibraryA nor GetProcAddress
  // (nor the loader lock they take) for the host. Does nothing otherwise, or
  // once the host is loaded or prepared.
  void PrepareHost();
  HMODULE PreparedLibrary() const { return PreparedReference; }

  bool EnsureHostReady();
  HRESULT CreateHostObject(REFCLSID classId, REFIID interfaceId, void** pointer);
  HRESULT CreateComponent(REFCLSID classId, IUnknown* outer, DWORD context, REFIID interfaceId,
                          void** pointer);
  void ReleaseHost();

  const char* Directory() const { return HostDirectory; }
  HMODULE OwnModule() const { return OwnImage; }
  HMODULE HostLibrary() const { return Library; }
  HANDLE ReadyEvent() const { return Ready; }

 private:
  void FreeHost();
  void ResolveEntryPoints(HMODULE library);

  char HostDirectory[PathSize];
  HMODULE OwnImage;
  HMODULE Library;
  HANDLE Ready;               // owned by the host: polled, never closed
  HMODULE PreparedReference;  // a reference taken at installation, not yet in use
  // The host's entry points, looked up once for the library they belong to.
  HMODULE EntryPointsOf;
  void* GetEventHandleEntry;
  void* CreateObjectEntry;
  void* GetClassObjectEntry;
  void* CanUnloadNowEntry;
};

// The process-wide instance, set up when the library is loaded.
ComponentHost& TheComponentHost();

// Cuts a module file name before its last backslash (trail bytes of
// double-byte characters are never taken for one). Leaves an empty text when
// there is no backslash at all.
void CutAtLastBackslash(char* path);

// directory + "\" (unless it already ends in one) + "TARVIK.DLL" into path.
// Returns false, with path empty, when the directory is empty or the result
// does not fit in size bytes.
bool BuildHostPath(const char* directory, char* path, unsigned size);

// True for "X:\..." and "\\server\...": a directory that names the same place
// whatever the current directory is.
bool IsAbsoluteDirectory(const char* directory);

// Where the search by name finds "TARVIK.DLL": the first of these directories
// that holds it, each tried by full path: the application's directory, the
// system directory, the 16-bit system directory, the Windows directory, then
// the PATH entries. The current directory is left out, and so are relative
// PATH entries, which resolve against it.
struct HostSearch {
  char Path[PathSize];
};
bool FindHostBySearch(HostSearch& search);

// Loads what FindHostBySearch finds; null when it finds nothing.
HMODULE LoadHostBySearch();

// Severity 0 to 3 as the system event log's type codes; others unchanged.
DWORD EventTypeForSeverity(DWORD severity);

class EventLogClient {
 public:
  explicit EventLogClient(const char* sourceName);
  EventLogClient(const char* sourceName, ComponentHost& host);
  ~EventLogClient() { Release(); }
  EventLogClient(const EventLogClient&) = delete;
  EventLogClient& operator=(const EventLogClient&) = delete;

  void LogEvent(const char* eventName, const char* message, DWORD severity);
  // Drops the reference; later calls do nothing.
  void Release();
  bool IsEmpty() const { return Log == nullptr; }

 private:
  void Create(const char* sourceName, ComponentHost& host);
  IEventLog* Log;
};
