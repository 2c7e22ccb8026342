// The annotation table and its section: what PelorinSetAnnotation takes and
// refuses, the order and text of the lines, setters on several threads while
// the section is written, and real crash reports that carry them.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "handler/Annotations.h"
#include "support/ReportText.h"
#include "testkit/E2e.h"

namespace {
using e2e::Lines;
using e2e::ScratchDir;

// The table as PelorinSetAnnotation fills it (the export itself is called by
// the crash program below).
int Set(const char* key, const char* value) { return SetAnnotation(key, value) ? 1 : 0; }

// The section as the report writes it.
std::string Section() {
  ScratchDir dir("ann");
  const std::string path = dir / "section.txt";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  {
    ReportText out(file);
    WriteAnnotationsSection(out);
  }
  CloseHandle(file);
  return dir.Read("section.txt");
}

struct Clean : ::testing::Test {
  void SetUp() override { ClearAnnotations(); }
  void TearDown() override { ClearAnnotations(); }
};

using Table = Clean;
using Threads = Clean;

TEST_F(Table, NothingSetWritesNothing) {
  EXPECT_EQ(Section(), "");
  EXPECT_EQ(Set("never", nullptr), 1) << "removing a key not set is no error";
  EXPECT_EQ(Section(), "");
}

TEST_F(Table, LinesInTheOrderKeysWereFirstSetWithReplaceAndRemove) {
  EXPECT_EQ(Set("channel", "nightly"), 1);
  EXPECT_EQ(Set("user", "4f2a"), 1);
  EXPECT_EQ(Set("document", "C:\\plan.txt"), 1);
  EXPECT_EQ(Set("channel", "beta"), 1);  // replaced, keeps its place
  EXPECT_EQ(Set("user", nullptr), 1);    // removed
  EXPECT_EQ(Set("empty", ""), 1);
  EXPECT_EQ(Set("user", "back"), 1);  // set anew: last
  EXPECT_EQ(Section(),
            "\r\nAnnotations:\r\n  channel=beta\r\n  document=C:\\plan.txt\r\n  empty=\r\n"
            "  user=back\r\n");
}

TEST_F(Table, RefusedKeysLeaveTheTableAsItWas) {
  ASSERT_EQ(Set("kept", "1"), 1);
  const std::string longest(255, 'k');
  struct Case {
    const char* Key;
    int Result;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"a=b", 0},
      {"=", 0},
      {"tab\there", 0},
      {"line\r\n", 0},
      {"\x1f", 0},
      {longest.c_str(), 1},
      {"\xE9t\xE9 caf\xE9 ~!@#", 1},  // bytes above 0x7F are kept as they are
      {"with blank", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Set(c.Key, "v"), c.Result) << (c.Key ? c.Key : "(null)");
  const std::string tooLong(256, 'k');
  EXPECT_EQ(Set(tooLong.c_str(), "v"), 0);
  // A pointer that cannot be read is refused, not a fault in the caller.
  EXPECT_EQ(Set(reinterpret_cast<const char*>(16), "v"), 0);
  EXPECT_EQ(Set("k", reinterpret_cast<const char*>(16)), 0);
  EXPECT_EQ(Section(), "\r\nAnnotations:\r\n  kept=1\r\n  " + longest +
                           "=v\r\n  \xE9t\xE9 caf\xE9 ~!@#=v\r\n  with blank=v\r\n");
}

TEST_F(Table, ValuesAreCutAt255BytesAndTheirControlBytesRead) {
  const std::string value300(300, 'v');
  ASSERT_EQ(Set("long", value300.c_str()), 1);
  ASSERT_EQ(Set("ctl",
                "a\rb\nc\td\x01"
                "e\x7F"),
            1);
  EXPECT_EQ(Section(),
            "\r\nAnnotations:\r\n  long=" + std::string(255, 'v') + "\r\n  ctl=a?b?c?d?e\x7F\r\n");
}

TEST_F(Table, SixtyFourKeysAtMostAndARemovedKeyFreesItsSlot) {
  for (unsigned i = 0; i < MaxAnnotations; ++i)
    ASSERT_EQ(Set(("k" + std::to_string(i)).c_str(), "x"), 1) << i;
  EXPECT_EQ(Set("one more", "x"), 0);
  EXPECT_EQ(Set("k7", "replaced"), 1) << "a full table still replaces";
  EXPECT_EQ(Set("k3", nullptr), 1);
  EXPECT_EQ(Set("one more", "x"), 1);
  std::vector<std::string> lines = Lines(Section());
  ASSERT_EQ(lines.size(), 2u + MaxAnnotations);  // the blank line, the heading, the keys
  EXPECT_EQ(lines[2], "  k0=x");
  EXPECT_EQ(lines[2 + 6], "  k7=replaced");  // k3 is gone: k7 moved up one
  EXPECT_EQ(lines.back(), "  one more=x");
}

struct Setter {
  int Number;
  std::atomic<bool>* Stop;
  unsigned Calls = 0, Failed = 0;
};

DWORD WINAPI RunSetter(void* p) {
  Setter& s = *static_cast<Setter*>(p);
  const std::string key = "thread" + std::to_string(s.Number);
  for (unsigned i = 0; i < 200000 && !s.Stop->load(); ++i) {
    // A value that tells whether it is whole: one letter, as long as its code says.
    const char letter = char('a' + i % 26);
    const std::string value(1 + (letter - 'a') * 9, letter);
    if (!Set(key.c_str(), i % 5 == 4 ? nullptr : value.c_str())) ++s.Failed;
    ++s.Calls;
  }
  return 0;
}

// Setters on four threads change their keys while the section is written
// again and again: every line read is one that some setter wrote whole.
// The setter threads, stopped and waited for however the test leaves.
struct Setters {
  std::atomic<bool> Stop{false};
  Setter Each[4] = {{0, &Stop}, {1, &Stop}, {2, &Stop}, {3, &Stop}};
  HANDLE Threads[4] = {};
  void Start() {
    for (int t = 0; t < 4; ++t)
      Threads[t] = CreateThread(nullptr, 0, RunSetter, &Each[t], 0, nullptr);
  }
  void Join() {
    Stop = true;
    for (HANDLE& thread : Threads)
      if (thread) {
        WaitForSingleObject(thread, 30000);
        CloseHandle(thread);
        thread = nullptr;
      }
  }
  ~Setters() { Join(); }
};

TEST_F(Threads, TheSectionSeesWholeValuesOnlyWhileSettersRun) {
  ASSERT_EQ(Set("steady", "kept"), 1);
  Setters setters;
  setters.Start();
  for (HANDLE thread : setters.Threads) ASSERT_NE(thread, nullptr);
  const std::regex line(R"(  thread([0-3])=(([a-z])\3*))");
  unsigned seen = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> lines = Lines(Section());
    // The blank line, the heading, the key no one changes, then those being changed.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Annotations:");
    EXPECT_EQ(lines[2], "  steady=kept") << "a key no one changes is always there";
    std::vector<bool> named(4, false);
    for (size_t i = 3; i < lines.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
      const std::string value = m[2];
      EXPECT_EQ(value.size(), 1u + (value[0] - 'a') * 9u) << "torn value: " << lines[i];
      const int t = std::stoi(m[1]);
      EXPECT_FALSE(named[t]) << "a key twice";
      named[t] = true;
      ++seen;
    }
  }
  setters.Join();
  for (const Setter& s : setters.Each) {
    EXPECT_EQ(s.Failed, 0u) << "setters only wait for each other";
    EXPECT_GT(s.Calls, 0u);
  }
  EXPECT_GT(seen, 0u);
}

// Real crash programs loading the real DLL.
struct Probe {
  ScratchDir dir{"annp"};
  std::string log;
  Probe() {
    EXPECT_TRUE(dir.CopyFromBin("annotations_probe.exe"));
    EXPECT_TRUE(dir.CopyFromBin("Pelorin.dll"));
  }
  std::string Run(const std::string& arguments) {
    e2e::RunResult result = e2e::Run(dir / "annotations_probe.exe", arguments, dir.Path());
    EXPECT_TRUE(result.Started);
    EXPECT_FALSE(result.TimedOut);
    log = dir.Read("probe.log");
    return dir.Read("App.ZRL");
  }
};

TEST(Report, AnExtendedReportCarriesTheSectionAfterModules) {
  Probe probe;
  std::string text = probe.Run("ex 0 set");
  EXPECT_NE(probe.log.find("set 1 1 1 1 1 1 0"), std::string::npos) << probe.log;
  ASSERT_EQ(e2e::Reports(text).size(), 1u) << text;
  size_t modules = text.find("\r\n\r\nModules:\r\n");
  size_t section = text.find("\r\n\r\nAnnotations:\r\n");
  ASSERT_NE(modules, std::string::npos);
  ASSERT_NE(section, std::string::npos) << text;
  EXPECT_LT(modules, section);
  EXPECT_EQ(text.substr(section),
            "\r\n\r\nAnnotations:\r\n  channel=beta\r\n  document=C:\\Docs\\plan.txt\r\n"
            "  note=line one??line?two\r\n  after=installed\r\n");
}

TEST(Report, TheSectionComesBeforeTheMinidumpLine) {
  Probe probe;
  std::string text = probe.Run("ex 2 set");
  size_t section = text.find("\r\n\r\nAnnotations:\r\n  channel=beta\r\n");
  size_t dump = text.find("\r\n\r\nMinidump");
  ASSERT_NE(section, std::string::npos) << text;
  ASSERT_NE(dump, std::string::npos) << text;
  EXPECT_LT(section, dump);
}

TEST(Report, TheOriginalFormAndAReportWithoutAnnotationsHaveNoSection) {
  for (const char* arguments : {"plain 0 set", "ex 1 set", "ex 0 none"}) {
    Probe probe;
    std::string text = probe.Run(arguments);
    ASSERT_EQ(e2e::Reports(text).size(), 1u) << arguments << "\n" << text;
    EXPECT_EQ(text.find("Annotations:"), std::string::npos) << arguments;
    EXPECT_EQ(text.find("channel="), std::string::npos) << arguments;
  }
}

TEST(Report, SettersBusyOnOtherThreadsDuringTheCrash) {
  Probe probe;
  std::string text = probe.Run("ex 0 busy");
  size_t section = text.find("\r\n\r\nAnnotations:\r\n  steady=kept\r\n");
  ASSERT_NE(section, std::string::npos) << text;
  std::vector<std::string> lines = Lines(text.substr(section + 4));
  const std::regex line(R"(  busy[0-2]=([a-z])\1*)");
  for (size_t i = 2; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
}

}  // namespace
