// The "Exception" event end to end: crash programs under Wine load the real
// Pelorin.dll, which finds a stand-in TARVIK.DLL; the tests read the stand-in's
// call log and the report file.
#include <gtest/gtest.h>

#include <string>

#include "HostLog.h"
#include "testkit/E2e.h"

namespace {
using hostlog::Find;
using hostlog::Joined;
using hostlog::Starting;
using Lines = std::vector<std::string>;

// The event text is the report's summary line, this sentence and the report's path, joined without
// separators. The summary ends in ", " and this ends in a space for that reason.
const char Sentence[] = "Information on this exception can be found in the file ";

struct Scene {
  e2e::ScratchDir dir;
  explicit Scene(const char* tag) : dir(tag) {}
  // A failed copy is recorded but does not stop the test, so later failures in the same test may
  // only follow from it.
  void Put(const std::string& file, const std::string& as = "") const {
    EXPECT_TRUE(dir.CopyFromBin(file, as)) << file;
  }
  void Host(const std::string& variant, const std::string& into = "") const {
    // Makes one level only and ignores a directory that is already there. For "cwd\rel" the parent
    // must exist, which PlacedScene sees to.
    if (!into.empty()) CreateDirectoryA((dir / into).c_str(), nullptr);
    Put("tarvik\\" + variant + "\\TARVIK.DLL", into.empty() ? "TARVIK.DLL" : into + "\\TARVIK.DLL");
  }
  e2e::RunResult Run(const std::string& exe, const std::string& arguments,
                     const std::vector<std::string>& environment = {},
                     const std::string& cwd = "") const {
    // The program and the working directory are both given relative to the scene; an empty cwd
    // means the scene's own directory.
    e2e::RunResult result =
        e2e::Run(dir / exe, arguments, cwd.empty() ? dir.Path() : dir / cwd, environment);
    EXPECT_TRUE(result.Started);
    EXPECT_FALSE(result.TimedOut);
    return result;
  }
  Lines Log(const std::string& at = "TARVIK.log") const { return hostlog::Read(dir / at); }
  std::string Read(const std::string& name) const { return dir.Read(name); }
};

// A scene with host_crash.exe and Pelorin.dll side by side.
struct CrashScene : Scene {
  // No host is put here: a test picks its variant with Host(), or leaves it out to run without
  // one. With both files in one directory, Pelorin.dll's directory is also the application's.
  explicit CrashScene(const char* tag) : Scene(tag) {
    Put("host_crash.exe");
    Put("Pelorin.dll");
  }
};

TEST(ExceptionEvent, RealCrashLogsOneErrorEventBeforeTheReportAndReleasesAfterIt) {
  CrashScene scene("crash");
  scene.Host("full");
  scene.Run("host_crash.exe", "App crash", {"TARVIK_WATCH=" + (scene.dir / "App.ZRL")});
  std::string report = scene.Read("App.ZRL");
  ASSERT_EQ(e2e::Reports(report).size(), 1u) << report;
  // The fifth line of a report is its summary, and the event must repeat it word for word.
  std::string summary = e2e::Lines(report)[4];
  ASSERT_NE(summary.find("C0000005 (ACCESS_VIOLATION)"), std::string::npos) << summary;

  Lines log = scene.Log();
  std::string all = Joined(log);
  // The first line gives the full path of the library that was loaded, so a copy from anywhere
  // else would fail here.
  EXPECT_EQ(log[0], "attach " + (scene.dir / "TARVIK.DLL"));
  Lines entries = Starting(log, "EventLog.WriteEntry");
  ASSERT_EQ(entries.size(), 1u) << all;
  EXPECT_EQ(entries[0], "EventLog.WriteEntry type=1 name=Exception message=" + summary + Sentence +
                            (scene.dir / "App.ZRL") + " extra=0,0,0");
  EXPECT_EQ(Starting(log, "EventLog.SetSource"), Lines{"EventLog.SetSource App"});
  EXPECT_EQ(Starting(log, "Factory.CreateComponent"),
            Lines{std::string("Factory.CreateComponent class=") + hostlog::LogClass +
                  " outer=00000000 context=7 interface=" + hostlog::LogInterface})
      << all;
  EXPECT_EQ(Starting(log, "DllCreateObject"),
            Lines{std::string("DllCreateObject class=") + hostlog::FactoryClass +
                  " interface=" + hostlog::FactoryInterface});
  // The factory is released directly after it made the component and is not held while the event
  // is logged.
  EXPECT_EQ(Find(log, "Factory.Release left=0"), Find(log, "Factory.CreateComponent") + 1);

  // The entry goes out before the report's first line, the release after its last.
  int entry = Find(log, "EventLog.WriteEntry"), release = Find(log, "EventLog.Release");
  ASSERT_GT(release, entry);
  // Size 0: nothing of the report was in the file when the entry went out.
  EXPECT_EQ(log[entry + 1], "watch 0");
  EXPECT_EQ(log[release], "EventLog.Release left=0");
  // The size at the release equals that of the finished report, so nothing was added to the file
  // afterwards.
  EXPECT_EQ(log[release + 1], "watch " + std::to_string(report.size()));
  EXPECT_NE(report.find("\r\nFile Version Data:\r\n"), std::string::npos);
  EXPECT_EQ(Find(log, "EventLog.unexpected"), -1) << all;
  EXPECT_EQ(Find(log, "Factory.unexpected"), -1) << all;
}

TEST(ExceptionEvent, AFaultInsideTheEventCostsOnlyThatStep) {
  // The host faults while it logs, on the thread that writes the report: the
  // event step's guard takes that fault, and the report is written whole,
  // with one line that says the event faulted, after the registers.
  CrashScene scene("fault");
  scene.Host("full");
  e2e::RunResult result = scene.Run("host_crash.exe", "App crash", {"TARVIK_FAULT=1"});
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(Starting(scene.Log(), "EventLog.WriteEntry").size(), 1u) << Joined(scene.Log());
  std::string report = scene.Read("App.ZRL");
  ASSERT_EQ(e2e::Reports(report).size(), 1u) << report;
  std::vector<std::string> lines = e2e::Lines(report);
  // Stops the test here if the report is too short, since lines[15] would otherwise be read beyond
  // the end.
  ASSERT_GT(lines.size(), 16u);
  EXPECT_NE(lines[4].find("C0000005 (ACCESS_VIOLATION)"), std::string::npos) << lines[4];
  // rfind with position 0 can match only at the start, so this tests a prefix. The address after
  // it changes from run to run and is left out.
  EXPECT_EQ(lines[15].rfind("*** Step event faulted: exception C0000005 at ", 0), 0u) << lines[15];
  // This section comes late in the report; finding it shows that the steps after the faulted one
  // still ran.
  EXPECT_NE(report.find("\r\nFile Version Data:\r\n"), std::string::npos);
}

TEST(ExceptionEvent, TheFilterCalledAgainOnTheReportingThreadAnswersAtOnce) {
  // The host calls the filter from inside its logging call: the reporting
  // thread meets its own report's guard and gets 1 at once. Waiting there, as
  // other threads do, would wait for the report it interrupts (far longer
  // than this run may take).
  CrashScene scene("reenter");
  scene.Host("full");
  // Calls e2e::Run directly because Scene::Run passes no time limit. The 30000 ms are what turns a
  // filter that waits for itself into a failure.
  e2e::RunResult result = e2e::Run(scene.dir / "host_crash.exe", "App crash", scene.dir.Path(),
                                   {"TARVIK_FILTER=1"}, 30000);
  ASSERT_TRUE(result.Started);
  EXPECT_FALSE(result.TimedOut);
  Lines log = scene.Log();
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry filter result="),
            Lines{"EventLog.WriteEntry filter result=1"})
      << Joined(log);
  std::vector<std::string> reports = e2e::Reports(scene.Read("App.ZRL"));
  // The inner call must not add a report of its own to the one it interrupts.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("C0000005 (ACCESS_VIOLATION)"), std::string::npos);
  EXPECT_NE(reports[0].find("\r\nFile Version Data:\r\n"), std::string::npos) << reports[0];
  EXPECT_EQ(Starting(log, "EventLog.Release").size(), 1u);
}

TEST(ExceptionEvent, FaultOutsideEveryModuleSendsTheSummaryLineToo) {
  CrashScene scene("outside");
  scene.Host("full");
  scene.Run("host_crash.exe", "App outside");
  Lines entries = Starting(scene.Log(), "EventLog.WriteEntry");
  ASSERT_EQ(entries.size(), 1u) << Joined(scene.Log());
  unsigned long site = 0;
  // The crash program writes the address of its fault to probe.log. It is not known beforehand, so
  // the expected line is built from it.
  ASSERT_EQ(sscanf(scene.Read("probe.log").c_str(), "site=%lx", &site), 1);
  char summary[80];
  // %08lX pads to eight digits: a site of 12ab00 prints as 0012AB00. wsprintfA is given no buffer
  // size; the line has 59 characters and fits into the 80.
  wsprintfA(summary, "C0000005 (ACCESS_VIOLATION), Address %08lX (no module), ", site);
  EXPECT_EQ(e2e::Lines(scene.Read("App.ZRL"))[4], summary);
  EXPECT_EQ(entries[0],
            "EventLog.WriteEntry type=1 name=Exception message=" + std::string(summary) + Sentence +
                (scene.dir / "App.ZRL") + " extra=0,0,0");
}

TEST(ExceptionEvent, NoApplicationNameMeansTolvarnAsSource) {
  CrashScene scene("tolvarn");
  scene.Host("full");
  scene.Run("host_crash.exe", "-null reports 1");
  EXPECT_EQ(Starting(scene.Log(), "EventLog.SetSource"), Lines{"EventLog.SetSource Tolvarn"});
  Lines entries = Starting(scene.Log(), "EventLog.WriteEntry");
  ASSERT_EQ(entries.size(), 1u);
  // The name falls back for the report file as well as for the source. The " extra" that follows
  // pins the end of the path.
  EXPECT_NE(entries[0].find(Sentence + (scene.dir / "Tolvarn.ZRL") + " extra"), std::string::npos);
}

TEST(ExceptionEvent, OneEventForEachReport) {
  CrashScene scene("each");
  scene.Host("full");
  scene.Run("host_crash.exe", "App reports 3");
  EXPECT_EQ(e2e::Reports(scene.Read("App.ZRL")).size(), 3u);
  Lines log = scene.Log();
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 3u) << Joined(log);
  // Each report makes and releases its own event log object, while the library itself stays loaded
  // between them.
  EXPECT_EQ(Starting(log, "EventLog.Release").size(), 3u);
  EXPECT_EQ(Starting(log, "attach").size(), 1u);  // loaded once, kept
}

TEST(ExceptionEvent, FactoryRouteWhenDllCreateObjectIsMissing) {
  CrashScene scene("route");
  scene.Host("nocreate");
  scene.Run("host_crash.exe", "App reports 1");
  Lines log = scene.Log();
  std::string all = Joined(log);
  int get = Find(log, "DllGetClassObject");
  ASSERT_GE(get, 0) << all;
  // Three lines in a row: the class factory is asked for, makes the object factory and is released
  // at once. Any other call in between would shift them and fail.
  EXPECT_EQ(log[get], std::string("DllGetClassObject class=") + hostlog::FactoryClass +
                          " interface=" + hostlog::ClassFactoryInterface);
  EXPECT_EQ(log[get + 1], std::string("ClassFactory.CreateInstance outer=00000000 interface=") +
                              hostlog::FactoryInterface);
  EXPECT_EQ(log[get + 2], "ClassFactory.Release left=0");
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 1u) << all;
}

TEST(ExceptionEvent, CreationFailuresLogNothingAndTheReportIsWritten) {
  struct Case {
    const char* Variant;
    std::vector<std::string> Environment;
  } cases[] = {
      {"nofactory", {"TARVIK_CREATE=0x80070057"}},
      {"full", {"TARVIK_CREATE=0x80004005"}},  // the factory route succeeds: event logged
  };
  // In the first row both routes fail: DllCreateObject returns the code set for it, and this build
  // has no class factory. In the second row only DllCreateObject fails.
  for (const Case& c : cases) {
    CrashScene scene("fail");
    scene.Host(c.Variant);
    scene.Run("host_crash.exe", "App reports 1", c.Environment);
    EXPECT_EQ(e2e::Reports(scene.Read("App.ZRL")).size(), 1u) << c.Variant;
    Lines log = scene.Log();
    // The std::string makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(),
              c.Variant == std::string("full") ? 1u : 0u)
        << c.Variant << "\n"
        << Joined(log);
    // Shows where the first row ends: without a factory, no component is ever asked for.
    EXPECT_EQ(Find(log, "Factory.CreateComponent") >= 0, c.Variant == std::string("full"));
  }
}

// The first report loads the host but does not find it ready, so it logs nothing. The library
// stays loaded, and the second report then uses it without the event.
TEST(ExceptionEvent, WithoutDllGetEventHandleTheFirstReportLogsNothingTheNextDoes) {
  CrashScene scene("noevent");
  scene.Host("noevent");
  scene.Run("host_crash.exe", "App reports 2", {"TARVIK_WATCH=" + (scene.dir / "App.ZRL")});
  std::vector<std::string> reports = e2e::Reports(scene.Read("App.ZRL"));
  ASSERT_EQ(reports.size(), 2u);
  Lines log = scene.Log();
  int entry = Find(log, "EventLog.WriteEntry");
  ASSERT_GE(entry, 0) << Joined(log);
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 1u) << Joined(log);
  // Logged while the file held the first report only.
  EXPECT_EQ(log[entry + 1], "watch " + std::to_string(reports[0].size()));
  EXPECT_EQ(Starting(log, "attach").size(), 1u);
}

TEST(ExceptionEvent, ReadyEventTestedFromTheSecondUseOn) {
  // The event is not tested when the host is loaded: the first report logs.
  // Unsignalled from then on, the second logs nothing.
  CrashScene scene("unsignalled");
  scene.Host("full");
  scene.Run("host_crash.exe", "App reports 2", {"TARVIK_READY=unsignalled"});
  EXPECT_EQ(e2e::Reports(scene.Read("App.ZRL")).size(), 2u);
  Lines log = scene.Log();
  // The handle is fetched once and kept; the second report tests the same one.
  EXPECT_EQ(Starting(log, "DllGetEventHandle").size(), 1u) << Joined(log);
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 1u) << Joined(log);
}

TEST(NoHost, ReportsAreWrittenAndEveryReportTriesToLoadTheHostAgain) {
  {
    CrashScene scene("absent");
    scene.Run("host_crash.exe", "App reports 2");
    EXPECT_EQ(e2e::Reports(scene.Read("App.ZRL")).size(), 2u);
  }
  // A host that cannot be loaded: each report tries, beside Pelorin.dll and
  // by the search (which finds the same file here).
  CrashScene scene("refused");
  scene.Host("full");
  scene.Run("host_crash.exe", "App reports 2", {"TARVIK_REFUSE=1"});
  EXPECT_EQ(e2e::Reports(scene.Read("App.ZRL")).size(), 2u);
  Lines log = scene.Log();
  EXPECT_EQ(Starting(log, "attach").size(), 4u) << Joined(log);
  // A refused library is never asked for its exports.
  EXPECT_EQ(Find(log, "DllGetEventHandle"), -1);
}

// Pelorin.dll in lib\, the loader in exe\, working directory cwd\.
struct PlacedScene : Scene {
  // Three separate directories, so that the library's own, the application's and the current one
  // can be told apart by where a log appears.
  explicit PlacedScene(const char* tag) : Scene(tag) {
    for (const char* d : {"lib", "exe", "cwd"}) CreateDirectoryA((dir / d).c_str(), nullptr);
    Put("Pelorin.dll", "lib\\Pelorin.dll");
    Put("host_loader.exe", "exe\\host_loader.exe");
  }
  // Hides Scene::Run, hence the qualified call below. The library's path is quoted because it may
  // hold spaces; after it comes the number of reports to write.
  void Run(int reports, const std::vector<std::string>& environment = {}) {
    Scene::Run("exe\\host_loader.exe",
               "\"" + (dir / "lib\\Pelorin.dll") + "\" " + std::to_string(reports), environment,
               "cwd");
  }
  // Counts the entries of the copy in that directory. A copy that was not loaded has left no log,
  // which reads as no lines and gives 0.
  int Entries(const char* where) const {
    return int(Starting(Log(std::string(where) + "\\TARVIK.log"), "EventLog.WriteEntry").size());
  }
};

TEST(HostSearch, OwnDirectoryFirstThenTheApplicationsButNeverTheCurrentOne) {
  struct Case {
    std::vector<const char*> Hosts;  // directories holding a TARVIK.DLL
    const char* Used;                // the one that logs the event, or null
  } cases[] = {
      {{"lib", "exe", "cwd"}, "lib"},
      {{"exe", "cwd"}, "exe"},
      {{"cwd"}, nullptr},
  };
  // Each row removes the directory that won the row before: lib, then exe, then none, although cwd
  // still holds a host.
  for (const Case& c : cases) {
    PlacedScene scene("search");
    for (const char* d : c.Hosts) scene.Host("full", d);
    scene.Run(1);
    std::string where = c.Used ? c.Used : "none";
    for (const char* d : c.Hosts) {
      bool used = c.Used && std::string(d) == c.Used;
      EXPECT_EQ(scene.Entries(d), used ? 1 : 0) << d << " with " << where;
      // Stricter than counting entries: loading alone creates the log, so a copy that was loaded
      // and then passed over would show up here.
      EXPECT_EQ(e2e::FileExists(scene.dir / (std::string(d) + "\\TARVIK.log")), used)
          << d << " loaded with " << where;
    }
    // The report lies beside the executable, whichever host was used or if there was none.
    EXPECT_EQ(e2e::Reports(scene.Read("exe\\App.ZRL")).size(), 1u) << where;
  }
}

TEST(HostSearch, PathEntriesByFullPathButNeverRelativeOnes) {
  struct Case {
    std::vector<const char*> Hosts;  // directories holding a TARVIK.DLL
    const char* Path;                // PATH, with <dir> for the scene's directory
    const char* Used;                // the one that logs the event, or null
  } cases[] = {
      {{"onpath"}, "<dir>onpath", "onpath"},
      {{"first", "second"}, "<dir>first;<dir>second", "first"},
      {{"quoted"}, ";\"<dir>quoted\";", "quoted"},
      // Relative entries resolve against the current directory (cwd\rel here).
      {{"cwd\\rel"}, "rel;.\\rel;cwd\\rel", nullptr},
      {{"cwd\\rel", "onpath"}, "rel;<dir>onpath", "onpath"},
      // The application's directory comes before PATH.
      {{"exe", "onpath"}, "<dir>onpath", "exe"},
  };
  for (const Case& c : cases) {
    PlacedScene scene("path");
    for (const char* d : c.Hosts) scene.Host("full", d);
    std::string path = c.Path;
    // Replaces the five characters of "<dir>" until none is left. This ends because a Windows path
    // cannot contain "<". The scene's path ends in a backslash, so "<dir>onpath" needs none.
    for (size_t at; (at = path.find("<dir>")) != std::string::npos;)
      path.replace(at, 5, scene.dir.Path());
    // The system directories come after the row's own entries, so they cannot win over a host the
    // row expects to be found.
    scene.Run(1, {"PATH=" + path + ";C:\\windows\\system32;C:\\windows"});
    std::string where = c.Used ? c.Used : "none";
    for (const char* d : c.Hosts) {
      bool used = c.Used && std::string(d) == c.Used;
      EXPECT_EQ(scene.Entries(d), used ? 1 : 0) << d << " with " << c.Path;
      EXPECT_EQ(e2e::FileExists(scene.dir / (std::string(d) + "\\TARVIK.log")), used)
          << d << " loaded with " << c.Path;
    }
    EXPECT_EQ(e2e::Reports(scene.Read("exe\\App.ZRL")).size(), 1u) << where;
  }
}

TEST(Unload, ReleaseTimeCallThenDllCanUnloadNowThenFree) {
  struct Case {
    const char* Variant;
    std::vector<std::string> Environment;
    bool Asked;  // DllCanUnloadNow called
  } cases[] = {
      {"full", {}, true},
      {"full", {"TARVIK_READY=none"}, true},
      {"noevent", {}, true},
      {"full", {"TARVIK_UNLOAD=1"}, true},    // "must stay": freed all the same
      {"full", {"TARVIK_RELEASE=5"}, false},  // not asked, still freed
      {"full", {"TARVIK_RELEASE=-1"}, false},
  };
  for (const Case& c : cases) {
    PlacedScene scene("unload");
    scene.Host(c.Variant, "lib");
    // The loader loads Pelorin.dll, has one report written and frees it again; the calls at unload
    // come from that last step.
    scene.Run(1, c.Environment);
    // Several rows share the variant "full", so the message also names the environment that sets
    // them apart.
    std::string tag =
        std::string(c.Variant) + (c.Environment.empty() ? "" : " " + c.Environment[0]);
    Lines log = scene.Log("lib\\TARVIK.log");
    std::string all = Joined(log);
    int release = Find(log, "Factory.ReleaseTime");
    ASSERT_GE(release, 0) << tag << "\n" << all;
    EXPECT_EQ(log[release].substr(0, 30), "Factory.ReleaseTime argument=0") << tag;
    EXPECT_EQ(Starting(log, "Factory.ReleaseTime").size(), 1u) << tag;
    // Find gives -1 for a call that was not made, which is never greater than release, so one
    // comparison covers both order and absence. The next check also rejects a call that came too
    // early.
    EXPECT_EQ(Find(log, "DllCanUnloadNow") > release, c.Asked) << tag << "\n" << all;
    EXPECT_EQ(Find(log, "DllCanUnloadNow") >= 0, c.Asked) << tag;
    // "detach free" marks an unload by FreeLibrary during the run, as opposed to a detach at
    // process end.
    EXPECT_GT(Find(log, "detach free"), release) << tag << "\n" << all;
    // The loader looks for both modules after it has freed Pelorin.dll and notes the result in its
    // working directory.
    EXPECT_NE(scene.Read("cwd\\loader.log").find("pelorin-loaded=0 tarvik-loaded=0"),
              std::string::npos)
        << tag;
  }
}

TEST(Unload, HostStaysWhenItIsNotReadyOrWasNeverLoaded) {
  {
    PlacedScene scene("busy");
    scene.Host("full", "lib");
    // The single report still logs, as the event is not tested at first use. At unload it is
    // tested, found unsignalled, and the host is left loaded without any call.
    scene.Run(1, {"TARVIK_READY=unsignalled"});
    Lines log = scene.Log("lib\\TARVIK.log");
    EXPECT_EQ(Find(log, "Factory.ReleaseTime"), -1) << Joined(log);
    EXPECT_EQ(Find(log, "DllCanUnloadNow"), -1);
    EXPECT_EQ(Find(log, "detach free"), -1);
    EXPECT_NE(scene.Read("cwd\\loader.log").find("tarvik-loaded=1"), std::string::npos);
  }
  {
    // No report, no host: nothing is loaded at all.
    PlacedScene scene("never");
    scene.Host("full", "lib");
    scene.Run(0);
    EXPECT_FALSE(e2e::FileExists(scene.dir / "lib\\TARVIK.log"));
  }
  {
    // Creation failing at unload too: no release-time call, freed all the same.
    PlacedScene scene("nocall");
    scene.Host("nofactory", "lib");
    // Both creation routes fail, so there is no factory to give the release-time call to; freeing
    // the library does not depend on it.
    scene.Run(1, {"TARVIK_CREATE=0x80004005"});
    Lines log = scene.Log("lib\\TARVIK.log");
    EXPECT_EQ(Find(log, "Factory.ReleaseTime"), -1) << Joined(log);
    EXPECT_EQ(Find(log, "DllCanUnloadNow"), -1);
    EXPECT_NE(Find(log, "detach free"), -1) << Joined(log);
  }
}

TEST(Unload, ProcessEndGivesTheReleaseTimeCall) {
  CrashScene scene("exit");
  scene.Host("full");
  scene.Run("host_crash.exe", "App reports 1");
  Lines log = scene.Log();
  // The host gets the call when the crash program ends, not only when a loader frees Pelorin.dll
  // as in the tests above.
  EXPECT_NE(Find(log, "Factory.ReleaseTime argument=0"), -1) << Joined(log);
}

}  // namespace

namespace {

// Run by root-drive.sh with a drive letter mapped to an empty directory.
TEST(RootDrive, HostBesidePelorinAtTheRootOfADrive) {
  char drive[8];
  DWORD n = GetEnvironmentVariableA("PELORIN_ROOT_DRIVE", drive, sizeof drive);
  // The call returns 0 for an unset variable and the size it needs for a value that does not fit.
  // In both cases drive holds no usable text.
  if (n == 0 || n >= sizeof drive) GTEST_SKIP() << "needs a mapped drive (root-drive.sh)";
  std::string root = std::string(drive) + "\\";
  std::string bin = e2e::BinDir();
  ASSERT_TRUE(CopyFileA((bin + "Pelorin.dll").c_str(), (root + "Pelorin.dll").c_str(), FALSE));
  ASSERT_TRUE(
      CopyFileA((bin + "tarvik\\full\\TARVIK.DLL").c_str(), (root + "TARVIK.DLL").c_str(), FALSE));
  // The loader gets a directory of its own and runs in it, so the host at the root can be found
  // only as the neighbour of Pelorin.dll.
  ASSERT_TRUE(CreateDirectoryA((root + "exe").c_str(), nullptr));
  ASSERT_TRUE(
      CopyFileA((bin + "host_loader.exe").c_str(), (root + "exe\\host_loader.exe").c_str(), FALSE));
  e2e::RunResult result =
      e2e::Run(root + "exe\\host_loader.exe", root + "Pelorin.dll 1", root + "exe");
  ASSERT_TRUE(result.Started);
  Lines log = hostlog::Read(root + "TARVIK.log");
  ASSERT_FALSE(log.empty());
  // The exact text matters: a path joined as "X:\\TARVIK.DLL" or "X:TARVIK.DLL" would differ from
  // the single backslash expected here.
  EXPECT_EQ(log[0], "attach " + root + "TARVIK.DLL");
  EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 1u) << Joined(log);
  EXPECT_NE(Find(log, "detach free"), -1);
}

}  // namespace

namespace {

// Run by its own serial test (hostclient_windows_directory): it puts a host
// into the prefix's Windows directories, where every other test would find it.
TEST(WindowsDirectories, HostInThe16BitSystemDirectoryThenTheWindowsDirectory) {
  char flag[8];
  DWORD n = GetEnvironmentVariableA("PELORIN_WINDOWS_DIRECTORY_TEST", flag, sizeof flag);
  if (n == 0 || n >= sizeof flag)
    GTEST_SKIP() << "changes the prefix (hostclient_windows_directory)";
  char windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryA(windows, MAX_PATH), 0u);
  std::string windowsDir = std::string(windows) + "\\";
  std::string system16 = windowsDir + "System\\";
  // Remembers whether the directory is the test's own, so that one that was there before is not
  // removed at the end.
  bool madeSystem16 = CreateDirectoryA(system16.c_str(), nullptr) != 0;
  struct Case {
    std::vector<std::string> Hosts;  // directories given a TARVIK.DLL
    std::string Used;
  } cases[] = {
      {{windowsDir}, windowsDir},
      {{system16, windowsDir}, system16},
  };
  std::string host = e2e::BinDir() + "tarvik\\full\\TARVIK.DLL";
  // In the second row both directories hold a host, and the 16-bit system directory has to win.
  for (const Case& c : cases) {
    PlacedScene scene("windows");
    for (const std::string& d : c.Hosts)
      EXPECT_TRUE(CopyFileA(host.c_str(), (d + "TARVIK.DLL").c_str(), FALSE)) << d;
    // TARVIK_LOG brings the log into the scene, since it would otherwise be written beside the
    // copy in the Windows directory. PATH leaves the Windows directory out, so the host there can
    // be found only by the search's own step.
    scene.Run(1, {"TARVIK_LOG=" + (scene.dir / "TARVIK.log"), "PATH=C:\\windows\\system32"});
    // Deleted before the first check: a failing ASSERT leaves the test at once and would leave the
    // hosts behind for other tests to find.
    for (const std::string& d : c.Hosts) DeleteFileA((d + "TARVIK.DLL").c_str());
    Lines log = scene.Log();
    ASSERT_FALSE(log.empty()) << c.Used;
    // Compared without regard to case, because the system may spell its directories differently
    // from the path built here.
    EXPECT_EQ(lstrcmpiA(log[0].c_str(), ("attach " + c.Used + "TARVIK.DLL").c_str()), 0) << log[0];
    EXPECT_EQ(Starting(log, "EventLog.WriteEntry").size(), 1u) << Joined(log);
    // One attach: the search ended at the first host and did not load the second.
    EXPECT_EQ(Starting(log, "attach").size(), 1u) << Joined(log);
  }
  if (madeSystem16) RemoveDirectoryA(system16.c_str());
}

}  // namespace
