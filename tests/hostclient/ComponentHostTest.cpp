// The host client in this process: where it looks, the severity mapping and
// the results of the creation routes, against the stand-in host.
#include <gtest/gtest.h>

#include <string>

#include "HostLog.h"
#include "support/ComponentHost.h"

namespace {

// Each row runs both steps in turn: the cut leaves the directory, and the build joins "TARVIK.DLL"
// to it. "C:\Pelorin.dll" is cut to "C:", which gives "C:\TARVIK.DLL", the root of the drive and
// not the drive's current directory.
TEST(HostPath, DirectoryOfTheModuleAndThePathTried) {
  struct Case {
    const char* File;
    const char* Directory;
    const char* Path;  // null: no own-directory path
  } cases[] = {
      {"C:\\App\\Bin\\Pelorin.dll", "C:\\App\\Bin", "C:\\App\\Bin\\TARVIK.DLL"},
      {"C:\\Pelorin.dll", "C:", "C:\\TARVIK.DLL"},  // root of a drive
      {"\\\\server\\share\\Pelorin.dll", "\\\\server\\share", "\\\\server\\share\\TARVIK.DLL"},
      {"Pelorin.dll", "", nullptr},  // no directory: never a path relative to anything
  };
  for (const Case& c : cases) {
    char directory[260];
    // The cut works in place, so it gets a copy and not the literal.
    lstrcpyA(directory, c.File);
    CutAtLastBackslash(directory);
    EXPECT_STREQ(directory, c.Directory) << c.File;
    // Filled beforehand, so the row without a directory shows that a refused build also empties
    // the buffer.
    char path[260] = "junk";
    EXPECT_EQ(BuildHostPath(directory, path, sizeof path), c.Path != nullptr) << c.File;
    EXPECT_STREQ(path, c.Path ? c.Path : "") << c.File;
  }
  char path[260];
  ASSERT_TRUE(BuildHostPath("D:\\", path, sizeof path));
  EXPECT_STREQ(path, "D:\\TARVIK.DLL");  // no second backslash
}

TEST(HostPath, LongDirectoriesFitExactlyOrNotAtAll) {
  // 248 characters + "\" + "TARVIK.DLL" + terminator = 260.
  std::string fits = "C:\\" + std::string(245, 'd');
  char path[260];
  ASSERT_TRUE(BuildHostPath(fits.c_str(), path, sizeof path));
  EXPECT_EQ(std::string(path), fits + "\\TARVIK.DLL");
  // One character more would need 261 bytes. The build must refuse it, not shorten it, and must
  // clear the path that the successful call left in the buffer.
  std::string longer = fits + "e";
  EXPECT_FALSE(BuildHostPath(longer.c_str(), path, sizeof path));
  EXPECT_STREQ(path, "");
}

TEST(HostPath, ProcessHostKnowsItsOwnModule) {
  // Linked statically here, so the own module is this program.
  ComponentHost& host = TheComponentHost();
  EXPECT_EQ(host.OwnModule(), GetModuleHandleA(nullptr));
  // BinDir() ends in a backslash and Directory() does not, so one is added before the two are
  // compared.
  std::string bin = e2e::BinDir();
  EXPECT_EQ(std::string(host.Directory()) + "\\", bin);
  // Knowing its module and directory loads nothing. This holds because the other tests here build
  // their own ComponentHost and leave the process-wide one unused.
  EXPECT_EQ(host.HostLibrary(), nullptr);
}

// A host over one stand-in build, logging to a scratch file.
struct StandIn {
  // Declared before the host, so it is destroyed after it: the log's directory outlives the
  // library that writes there.
  e2e::ScratchDir dir{"host"};
  ComponentHost host;
  explicit StandIn(const char* variant) : host((e2e::BinDir() + "tarvik\\" + variant).c_str()) {
    SetEnvironmentVariableA("TARVIK_LOG", (dir / "TARVIK.log").c_str());
  }
  // The variables belong to the whole process: one left set would change the host of the next
  // test. Two tests call ReleaseHost() themselves before this runs, so a second release must do
  // nothing.
  ~StandIn() {
    host.ReleaseHost();
    for (const char* name : {"TARVIK_LOG", "TARVIK_CREATE", "TARVIK_READY"})
      SetEnvironmentVariableA(name, nullptr);
  }
  std::vector<std::string> Log() const { return hostlog::Read(dir / "TARVIK.log"); }
};

TEST(EventLog, SeveritiesBecomeEventTypes) {
  StandIn standIn("full");
  {
    // The inner scope ends the client before the log is read; otherwise its Release line would not
    // be there yet.
    EventLogClient client("Source", standIn.host);
    ASSERT_FALSE(client.IsEmpty());
    // Severities 0, 1, 2 and 3 become the types 1, 2, 4 and 0. The 7 has no mapping and goes
    // through unchanged.
    const DWORD severities[] = {0, 1, 2, 3, 7};
    for (DWORD severity : severities) client.LogEvent("Name", "Text", severity);
    client.LogEvent("Name", nullptr, 0);
  }
  std::vector<std::string> log = standIn.Log();
  EXPECT_EQ(hostlog::Starting(log, "EventLog.SetSource "),
            std::vector<std::string>{"EventLog.SetSource Source"});
  std::vector<std::string> expected = {
      "EventLog.WriteEntry type=1 name=Name message=Text extra=0,0,0",
      "EventLog.WriteEntry type=2 name=Name message=Text extra=0,0,0",
      "EventLog.WriteEntry type=4 name=Name message=Text extra=0,0,0",
      "EventLog.WriteEntry type=0 name=Name message=Text extra=0,0,0",
      "EventLog.WriteEntry type=7 name=Name message=Text extra=0,0,0",
      "EventLog.WriteEntry type=1 name=Name message=(null) extra=0,0,0",
  };
  // Comparing whole lists also checks the number and the order of the entries, and that the null
  // text reached the host as null.
  EXPECT_EQ(hostlog::Starting(log, "EventLog.WriteEntry"), expected) << hostlog::Joined(log);
  EXPECT_EQ(hostlog::Starting(log, "EventLog.Release"),
            std::vector<std::string>{"EventLog.Release left=0"});
  EXPECT_EQ(hostlog::Find(log, "EventLog.unexpected"), -1);
  EXPECT_EQ(hostlog::Find(log, "Factory.unexpected"), -1);
}

TEST(EventLog, NoSourceNameSetsNone) {
  StandIn standIn("full");
  { EventLogClient client(nullptr, standIn.host); }
  std::vector<std::string> log = standIn.Log();
  // The component was created, so the absent SetSource call comes from the null name and not from
  // a failed creation.
  EXPECT_NE(hostlog::Find(log, "Factory.CreateComponent"), -1) << hostlog::Joined(log);
  EXPECT_EQ(hostlog::Find(log, "EventLog.SetSource"), -1);
}

TEST(CreateHostObject, RoutesAndTheirResults) {
  struct Case {
    const char* Variant;
    const char* CreateFails;  // TARVIK_CREATE, or null
    // HRESULT is a signed 32-bit type, so a code such as 0x80070057 needs an explicit cast inside
    // the braces.
    HRESULT Result;
    bool Made;
  } cases[] = {
      {"full", nullptr, S_OK, true},
      // The object factory through DllGetClassObject when DllCreateObject fails...
      {"full", "0x80070057", S_OK, true},
      // ...or is missing.
      {"nocreate", nullptr, S_OK, true},
      // No second route: the code of DllCreateObject, not E_FAIL.
      {"nofactory", "0x80070057", HRESULT(0x80070057), false},
  };
  for (const Case& c : cases) {
    StandIn standIn(c.Variant);
    if (c.CreateFails) SetEnvironmentVariableA("TARVIK_CREATE", c.CreateFails);
    IUnknown* object = nullptr;
    HRESULT result = standIn.host.CreateHostObject(HostFactoryClassId, HostFactoryInterfaceId,
                                                   reinterpret_cast<void**>(&object));
    EXPECT_EQ(result, c.Result) << c.Variant;
    EXPECT_EQ(object != nullptr, c.Made) << c.Variant;
    // Released before standIn goes at the end of the round, because the object's code lies in the
    // library that ReleaseHost() lets go.
    if (object) object->Release();
  }
}

TEST(EnsureHostReady, FailedEventHandleCountsOnceThenTheHostIsReady) {
  StandIn standIn("full");
  SetEnvironmentVariableA("TARVIK_READY", "fail");
  EXPECT_FALSE(standIn.host.EnsureHostReady());
  EXPECT_NE(standIn.host.HostLibrary(), nullptr);  // stays loaded
  // The failed attempt is not repeated: the second call answers true for the loaded host without
  // asking for the event handle again, hence one DllGetEventHandle line.
  EXPECT_TRUE(standIn.host.EnsureHostReady());
  EXPECT_EQ(hostlog::Starting(standIn.Log(), "DllGetEventHandle").size(), 1u);
  IUnknown* object = nullptr;
  // The event log class is not served by this route. EventLogClient gets it through the factory's
  // CreateComponent, so asking for it directly is refused even when the host is ready.
  EXPECT_EQ(standIn.host.CreateHostObject(EventLogClassId, EventLogInterfaceId,
                                          reinterpret_cast<void**>(&object)),
            CLASS_E_CLASSNOTAVAILABLE);
}

// LoadLibraryA runs the library's entry point under the loader lock, so the thread holds that lock
// for as long as lockholder.dll waits there.
DWORD WINAPI LoadLockHolder(void*) {
  HMODULE holder = LoadLibraryA((e2e::BinDir() + "lockholder.dll").c_str());
  if (holder) FreeLibrary(holder);
  return 0;
}

TEST(PrepareHost, AHostLoadedBeforeInstallationNeedsNoLoaderLockAtReportTime) {
  StandIn standIn("full");
  std::string file = e2e::BinDir() + "tarvik\\full\\TARVIK.DLL";
  standIn.host.PrepareHost();  // not loaded yet: nothing to prepare
  EXPECT_EQ(standIn.host.PreparedLibrary(), nullptr);
  HMODULE application = LoadLibraryA(file.c_str());  // the application's own use of the host
  ASSERT_NE(application, nullptr);
  standIn.host.PrepareHost();
  EXPECT_EQ(standIn.host.PreparedLibrary(), application);
  EXPECT_EQ(standIn.host.HostLibrary(), nullptr);  // first use still to come

  // Another thread holds the loader lock while the event goes out.
  SetEnvironmentVariableA("LOCKHOLDER_HELD", "PelorinTestLockHeld");
  SetEnvironmentVariableA("LOCKHOLDER_RELEASE", "PelorinTestLockRelease");
  // Both events exist before the thread starts, so the library can find them by name. They are
  // manual-reset and start unsignalled.
  HANDLE held = CreateEventA(nullptr, TRUE, FALSE, "PelorinTestLockHeld");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "PelorinTestLockRelease");
  HANDLE thread = CreateThread(nullptr, 0, LoadLockHolder, nullptr, 0, nullptr);
  // Without this wait the event could be logged before the lock is taken, and the test would prove
  // nothing.
  ASSERT_EQ(WaitForSingleObject(held, 10000), WAIT_OBJECT_0);
  {
    // Creating the client, logging and releasing it all happen before the lock holder is told to
    // go on.
    EventLogClient client("App", standIn.host);
    client.LogEvent("Exception", "text", 0);
  }
  SetEvent(release);
  WaitForSingleObject(thread, 15000);
  for (HANDLE h : {thread, held, release}) CloseHandle(h);
  SetEnvironmentVariableA("LOCKHOLDER_HELD", nullptr);
  SetEnvironmentVariableA("LOCKHOLDER_RELEASE", nullptr);

  std::vector<std::string> log = standIn.Log();
  int entry = hostlog::Find(log, "EventLog.WriteEntry type=1 name=Exception message=text");
  ASSERT_GE(entry, 0) << hostlog::Joined(log);
  EXPECT_EQ(hostlog::Find(log, "lockholder timed out"), -1) << hostlog::Joined(log);
  // The order is the proof: had logging needed the loader lock, the entry would come after the
  // release or the holder would have timed out.
  EXPECT_GT(hostlog::Find(log, "lockholder released"), entry) << hostlog::Joined(log);
  EXPECT_EQ(hostlog::Starting(log, "DllGetEventHandle").size(), 1u);  // at first use, as before
  EXPECT_EQ(hostlog::Starting(log, "attach").size(), 1u);
  // Two references are open, the host client's and the application's. The module is gone only once
  // both are given back.
  standIn.host.ReleaseHost();
  FreeLibrary(application);
  EXPECT_EQ(GetModuleHandleA(file.c_str()), nullptr);  // no reference left behind
}

TEST(PrepareHost, APreparedHostNeverUsedIsLetGoAtUnload) {
  StandIn standIn("full");
  std::string file = e2e::BinDir() + "tarvik\\full\\TARVIK.DLL";
  HMODULE application = LoadLibraryA(file.c_str());
  ASSERT_NE(application, nullptr);
  standIn.host.PrepareHost();
  ASSERT_NE(standIn.host.PreparedLibrary(), nullptr);
  standIn.host.ReleaseHost();
  EXPECT_EQ(standIn.host.PreparedLibrary(), nullptr);
  // The release-time call goes through the factory, which a host that was only prepared has not
  // been asked for.
  EXPECT_EQ(hostlog::Find(standIn.Log(), "Factory.ReleaseTime"),
            -1);  // never used: no release-time call
  FreeLibrary(application);
  EXPECT_EQ(GetModuleHandleA(file.c_str()), nullptr);
}

TEST(EnsureHostReady, NoHostAnywhere) {
  e2e::ScratchDir empty("nohost");
  ComponentHost host(empty.Path().c_str());
  EXPECT_FALSE(host.EnsureHostReady());
  EventLogClient client("App", host);
  EXPECT_TRUE(client.IsEmpty());
  client.LogEvent("Exception", "text", 0);  // does nothing
  // With nothing loaded, the release must simply return.
  host.ReleaseHost();
}

}  // namespace
