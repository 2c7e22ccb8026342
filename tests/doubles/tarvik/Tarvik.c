/* A stand-in for the maker's component host TARVIK.DLL, for the tests only.
 * It answers to the host's identifiers and operation slots and writes every
 * call it receives, one line each, to the file named by TARVIK_LOG (default:
 * TARVIK.log beside the DLL). Its tables are laid out here slot by slot, apart
 * from the library's own declarations, so that a slot miscounted there shows.
 *
 * Settings (environment):
 *   TARVIK_READY    signalled (default) | unsignalled | none | fail:
 *                   what DllGetEventHandle hands out
 *   TARVIK_CREATE   a result code: DllCreateObject fails with it
 *   TARVIK_RELEASE  result of the factory's release-time call (default 0)
 *   TARVIK_UNLOAD   result of DllCanUnloadNow (default 0)
 *   TARVIK_WATCH    a file whose size is logged after each entry written and
 *                   each release of the event-log component
 *   TARVIK_REFUSE   1: the DLL refuses to load (its entry point fails)
 *   TARVIK_FILTER   1: each entry written calls the unhandled-exception filter
 *   TARVIK_FAULT    1: each entry written faults after it is logged
 *
 * The same source is built several times, each with its own list of exports. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const GUID FactoryClass = {
    0x8D41E2A6, 0x37B0, 0x4C95, {0xA1, 0xF8, 0x60, 0xD3, 0xC9, 0x2E, 0x7B, 0x14}};
static const GUID FactoryInterface = {
    0x8D41E2A7, 0x37B0, 0x4C95, {0xA1, 0xF8, 0x60, 0xD3, 0xC9, 0x2E, 0x7B, 0x14}};
static const GUID LogClass = {
    0x5E0B7D31, 0xC4A8, 0x4F62, {0x9D, 0x17, 0x2B, 0x8E, 0x6A, 0x40, 0xF3, 0xC5}};
static const GUID LogInterface = {
    0x5E0B7D32, 0xC4A8, 0x4F62, {0x9D, 0x17, 0x2B, 0x8E, 0x6A, 0x40, 0xF3, 0xC5}};
static const GUID ClassFactoryInterface = {0x00000001, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID UnknownInterface = {0x00000000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

static HMODULE Self;
static HANDLE ReadyEvent;

static void Setting(const char* name, char* value, DWORD size) {
  DWORD n = GetEnvironmentVariableA(name, value, size);
  if (n == 0 || n >= size) value[0] = 0;
}

static long SettingNumber(const char* name, long otherwise) {
  char value[64];
  Setting(name, value, sizeof value);
  return value[0] ? (long)strtoul(value, NULL, 0) : otherwise;
}

/* Raw file calls, opened and closed for each line: the log must work at
 * process exit too, after the C runtime may have shut down. */
static void Log(const char* format, ...) {
  char line[4096];
  va_list args;
  va_start(args, format);
  int n = _vsnprintf(line, sizeof line - 2, format, args);
  va_end(args);
  if (n < 0 || n > (int)sizeof line - 3) n = (int)sizeof line - 3;
  line[n++] = '\n';
  char path[MAX_PATH];
  Setting("TARVIK_LOG", path, sizeof path);
  if (!path[0]) {
    DWORD len = GetModuleFileNameA(Self, path, MAX_PATH);
    while (len > 0 && path[len - 1] != '\\') --len;
    lstrcpyA(path + len, "TARVIK.log");
  }
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(file, line, (DWORD)n, &written, NULL);
  CloseHandle(file);
}

static void Watch(void) {
  char path[MAX_PATH];
  Setting("TARVIK_WATCH", path, sizeof path);
  if (!path[0]) return;
  WIN32_FILE_ATTRIBUTE_DATA data;
  long size =
      GetFileAttributesExA(path, GetFileExInfoStandard, &data) ? (long)data.nFileSizeLow : -1;
  Log("watch %ld", size);
}

static const char* Name(const GUID* id) {
  static char text[8][40];
  static int next;
  char* out = text[next++ & 7];
  sprintf(out, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id->Data1, id->Data2,
          id->Data3, id->Data4[0], id->Data4[1], id->Data4[2], id->Data4[3], id->Data4[4],
          id->Data4[5], id->Data4[6], id->Data4[7]);
  return out;
}

/* Objects: a vtable pointer and a reference count. */
typedef struct Object {
  void** Table;
  LONG Count;
  const char* Kind;
} Object;

static Object Factory, EventLog, ClassFactory;

static HRESULT WINAPI QueryInterface(Object* self, REFIID id, void** out) {
  Log("%s.QueryInterface %s", self->Kind, Name(id));
  *out = NULL;
  return E_NOINTERFACE;
}
static ULONG WINAPI AddRef(Object* self) {
  Log("%s.AddRef", self->Kind);
  return (ULONG)InterlockedIncrement(&self->Count);
}
static ULONG WINAPI Release(Object* self) {
  LONG left = InterlockedDecrement(&self->Count);
  Log("%s.Release left=%ld", self->Kind, left);
  if (self == &EventLog) Watch();
  return (ULONG)left;
}

static Object* Take(Object* object) {
  InterlockedIncrement(&object->Count);
  return object;
}

/* Slots no client should call, one function per slot so the log names it. */
#define UNEXPECTED(n)                                 \
  static HRESULT WINAPI Unexpected##n(Object* self) { \
    Log("%s.unexpected slot %d", self->Kind, n);      \
    return E_NOTIMPL;                                 \
  }
// clang-format off
UNEXPECTED(4) UNEXPECTED(5) UNEXPECTED(6) UNEXPECTED(7) UNEXPECTED(8) UNEXPECTED(9)
UNEXPECTED(10) UNEXPECTED(11) UNEXPECTED(12) UNEXPECTED(14) UNEXPECTED(15) UNEXPECTED(16)
UNEXPECTED(17) UNEXPECTED(19) UNEXPECTED(20)

/* The object factory: slot 6 creates a component, slot 7 is the release-time call. */
static HRESULT WINAPI FactoryCreate(Object* self, REFCLSID classId, IUnknown* outer,
                                    DWORD context, REFIID interfaceId, void** out) {
  (void)self;
  Log("Factory.CreateComponent class=%s outer=%p context=%lu interface=%s", Name(classId),
      (void*)outer, context, Name(interfaceId));
  if (IsEqualGUID(classId, &LogClass) && IsEqualGUID(interfaceId, &LogInterface)) {
    *out = Take(&EventLog);
    return S_OK;
  }
  *out = NULL;
  return CLASS_E_CLASSNOTAVAILABLE;
}
// clang-format on
static LONG WINAPI FactoryReleaseTime(Object* self, DWORD argument) {
  (void)self;
  LONG result = SettingNumber("TARVIK_RELEASE", 0);
  Log("Factory.ReleaseTime argument=%lu result=%ld", argument, result);
  return result;
}
static void* FactoryTable[] = {QueryInterface,     AddRef,      Release,
                               Unexpected4,        Unexpected5, FactoryCreate,
                               FactoryReleaseTime, Unexpected8};

/* The event-log component: slot 13 writes an entry, slot 18 sets the source. */
static HRESULT WINAPI LogWrite(Object* self, DWORD type, const char* name, const char* message,
                               DWORD a, DWORD b, DWORD c) {
  (void)self;
  Log("EventLog.WriteEntry type=%lu name=%s message=%s extra=%lu,%lu,%lu", type,
      name ? name : "(null)", message ? message : "(null)", a, b, c);
  Watch();
  /* TARVIK_FILTER=1: a host that calls the process's unhandled-exception
   * filter from inside this call, as a nested exception on the reporting
   * thread would reach it. */
  if (SettingNumber("TARVIK_FILTER", 0)) {
    LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(NULL);
    SetUnhandledExceptionFilter(filter);
    EXCEPTION_RECORD record;
    CONTEXT context;
    memset(&record, 0, sizeof record);
    memset(&context, 0, sizeof context);
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = (void*)LogWrite;
    context.ContextFlags = CONTEXT_FULL;
    RtlCaptureContext(&context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    Log("EventLog.WriteEntry calls the filter");
    LONG result = filter ? filter(&pointers) : -99;
    Log("EventLog.WriteEntry filter result=%ld", result);
  }
  /* TARVIK_FAULT=1: a host that faults while the report is being written. */
  if (SettingNumber("TARVIK_FAULT", 0)) *(volatile int*)0 = 1;
  return S_OK;
}
static HRESULT WINAPI LogSource(Object* self, const char* source) {
  (void)self;
  Log("EventLog.SetSource %s", source ? source : "(null)");
  return S_OK;
}
static void* LogTable[] = {QueryInterface, AddRef,       Release,     Unexpected4,  Unexpected5,
                           Unexpected6,    Unexpected7,  Unexpected8, Unexpected9,  Unexpected10,
                           Unexpected11,   Unexpected12, LogWrite,    Unexpected14, Unexpected15,
                           Unexpected16,   Unexpected17, LogSource,   Unexpected19, Unexpected20};

/* The system's class-factory interface, for the route through DllGetClassObject. */
static HRESULT WINAPI ClassCreateInstance(Object* self, IUnknown* outer, REFIID interfaceId,
                                          void** out) {
  (void)self;
  Log("ClassFactory.CreateInstance outer=%p interface=%s", (void*)outer, Name(interfaceId));
  if (IsEqualGUID(interfaceId, &FactoryInterface)) {
    *out = Take(&Factory);
    return S_OK;
  }
  *out = NULL;
  return E_NOINTERFACE;
}
static HRESULT WINAPI ClassLockServer(Object* self, BOOL lock) {
  (void)self;
  Log("ClassFactory.LockServer %d", lock);
  return S_OK;
}
static void* ClassTable[] = {QueryInterface, AddRef, Release, ClassCreateInstance, ClassLockServer};

static Object Factory = {FactoryTable, 0, "Factory"};
static Object EventLog = {LogTable, 0, "EventLog"};
static Object ClassFactory = {ClassTable, 0, "ClassFactory"};

HRESULT WINAPI DllGetEventHandle(HANDLE* event) {
  char mode[32];
  Setting("TARVIK_READY", mode, sizeof mode);
  Log("DllGetEventHandle mode=%s", mode[0] ? mode : "signalled");
  if (strcmp(mode, "fail") == 0) return E_FAIL;
  if (strcmp(mode, "none") == 0) {
    *event = NULL;
    return S_OK;
  }
  if (!ReadyEvent) ReadyEvent = CreateEventA(NULL, TRUE, strcmp(mode, "unsignalled") != 0, NULL);
  *event = ReadyEvent;
  return S_OK;
}

HRESULT WINAPI DllCreateObject(REFCLSID classId, REFIID interfaceId, void** out) {
  long fail = SettingNumber("TARVIK_CREATE", 0);
  Log("DllCreateObject class=%s interface=%s", Name(classId), Name(interfaceId));
  *out = NULL;
  if (fail) return (HRESULT)fail;
  if (IsEqualGUID(classId, &FactoryClass) && IsEqualGUID(interfaceId, &FactoryInterface)) {
    *out = Take(&Factory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT WINAPI DllGetClassObject(REFCLSID classId, REFIID interfaceId, void** out) {
  Log("DllGetClassObject class=%s interface=%s", Name(classId), Name(interfaceId));
  *out = NULL;
  if (!IsEqualGUID(classId, &FactoryClass)) return CLASS_E_CLASSNOTAVAILABLE;
  if (!IsEqualGUID(interfaceId, &ClassFactoryInterface) &&
      !IsEqualGUID(interfaceId, &UnknownInterface))
    return E_NOINTERFACE;
  *out = Take(&ClassFactory);
  return S_OK;
}

HRESULT WINAPI DllCanUnloadNow(void) {
  long result = SettingNumber("TARVIK_UNLOAD", 0);
  Log("DllCanUnloadNow result=%ld", result);
  return (HRESULT)result;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    Self = instance;
    char path[MAX_PATH];
    GetModuleFileNameA(instance, path, MAX_PATH);
    Log("attach %s", path);
    if (SettingNumber("TARVIK_REFUSE", 0)) return FALSE;
  } else if (reason == DLL_PROCESS_DETACH) {
    Log("detach %s", reserved ? "exit" : "free");
  }
  return TRUE;
}
