// pelorin-server as its users see it: a serve process of its own on a free
// loopback port, over SQLite and over a real PostgreSQL 15 (postgres.sh,
// started by CTest for this program), driven through HTTP and its commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "ServerHarness.h"

using namespace harness;
using nlohmann::json;

namespace {

// Drives the real server program from outside, as child processes and over HTTP, and judges it by
// status codes, JSON, page text and command output. A test in the fixture first makes tokens and
// sometimes ingests files with shell commands, then starts a server on the same data directory and
// database and reads the result back through the API. What the commands and the server share is
// that store alone, so Where() has to name the same one for both. Report texts come from Base
// through Variant, whose group number picks the crash group and whose second number makes the text
// distinct.
const std::string Server = PELORIN_SERVER;
const std::string Symbolize = PELORIN_SYMBOLIZE;
const std::string PgState = PELORIN_PG_STATE;
// Read once, before main. ReadFile gives an empty string for a file it can't open, so SetUp checks
// Base before a test builds reports from it.
const std::string Base = ReadFile(PELORIN_SERVER_TESTS "/crash.zrl");

// A data directory and a database of the test's own, and commands on them.
class ServerTest : public testing::TestWithParam<std::string> {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may rely on Base and, under
  // PostgreSQL, on url_ being set.
  void SetUp() override {
    ASSERT_FALSE(Base.empty());
    dir_ = Scratch("test");
    data_ = (dir_ / "data").string();
    if (GetParam() == "postgresql") {
      std::string url = ReadFile(PgState + "/url");
      ASSERT_FALSE(url.empty()) << "no PostgreSQL from postgres.sh";
      // Cuts the line end after the URL. It would otherwise end up inside the connection string.
      url.erase(url.find_last_not_of("\n") + 1);
      // The password reaches libpq through the environment, which the server processes and shell
      // commands inherit, so it needn't stand in the URL on their command lines.
      setenv("PGPASSFILE", (PgState + "/pgpass").c_str(), 1);
      static std::atomic<int> next{0};
      // The process id keeps test processes that run side by side apart, and the counter keeps
      // tests within one process apart: process 812 makes t812_0, then t812_1.
      std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(next++);
      pqxx::connection admin(url);
      // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence the nontransaction.
      pqxx::nontransaction(admin).exec("CREATE DATABASE " + name);
      // Swaps the database name after the last slash: a URL ending in /postgres becomes one ending
      // in /t812_0. Host, port and user stay as they were.
      url_ = url.substr(0, url.rfind('/') + 1) + name;
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The arguments that select this test's store, as separate words for execv. Without a URL no
  // --database is given and the server uses SQLite.
  std::vector<std::string> Where() const {
    std::vector<std::string> a = {"--data", data_};
    if (!url_.empty()) a.insert(a.end(), {"--database", url_});
    return a;
  }
  // The same arguments for a shell command. Each is quoted and has a space before it, so the
  // result can follow a command name directly.
  std::string WhereText() const {
    std::string t;
    for (const std::string& a : Where()) t += " " + Quote(a);
    return t;
  }
  // Makes a token with the command line and returns it without its line end. An empty product asks
  // for a viewer token, which reads; a product name asks for an upload token for that product. The
  // output has to be a single line, since the whole of it is used as the token.
  std::string Token(const std::string& product) {
    std::string out;
    std::string what = product.empty() ? " --viewer" : " --product " + Quote(product);
    EXPECT_EQ(Shell(Quote(Server) + " token add" + WhereText() + what, &out), 0);
    out.erase(out.find_last_not_of("\n") + 1);
    EXPECT_EQ(out.find('\n'), std::string::npos);
    return out;
  }
  // Starts a server on this test's store, with the extra options after the common ones. The
  // constructor waits for the server's listening line, so requests can follow at once; a port of 0
  // means that line never came. The process stops when the returned pointer goes, which for a
  // test's local variable is before TearDown removes the directory.
  std::unique_ptr<ServerProcess> Serve(std::vector<std::string> more = {}) {
    std::vector<std::string> args = Where();
    args.insert(args.end(), more.begin(), more.end());
    auto s = std::make_unique<ServerProcess>(Server, args);
    EXPECT_GT(s->Port(), 0);
    return s;
  }

  fs::path dir_;
  // url_ stays empty under SQLite, and tests use that to tell which database they run on.
  std::string data_, url_;
};

// A request that got no response gives -1, which equals no HTTP status, so a comparison fails
// instead of dereferencing an empty result.
int Status(const httplib::Result& r) { return r ? r->status : -1; }

// Parses without exceptions: a body that isn't JSON gives a discarded value, and a missing
// response gives null, which loops as an empty list.
json Body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

// Every report the server holds for a product, by the groups API.
int64_t Stored(httplib::Client& c, const std::string& viewer, const std::string& product) {
  // The product goes into the query as it is, so callers pass plain names; a name with special
  // characters has to be percent-encoded first.
  auto r = c.Get("/api/v1/groups?product=" + product, Bearer(viewer));
  int64_t n = 0;
  // Adds up the groups' tallies rather than counting report rows. Pruning removes the rows but not
  // the tallies, so pruned reports are still in this sum.
  for (const auto& g : Body(r)) n += g["count"].get<int64_t>();
  return n;
}

// Walks one server through accepted, repeated and refused uploads in turn. An upload answers 201
// if at least one of its reports is new and 200 if all are known. The later counts depend on what
// the earlier steps stored, so the order matters.
TEST_P(ServerTest, UploadAnswersEveryStatus) {
  std::string upload = Token("Billing"), other = Token("Payroll"), viewer = Token("");
  // The limit lies between two of the cases below: the line of 900,000 bytes fits and is refused
  // for its content (422), while 1,100,000 bytes are refused for their size (413).
  auto server = Serve({"--max-upload", "1000000"});
  httplib::Client c = server->Client();
  std::string one = Variant(Base, 0, 1);

  auto first = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", one));
  ASSERT_EQ(Status(first), 201);
  json body = Body(first);
  ASSERT_EQ(body["reports"].size(), 1u);
  EXPECT_TRUE(body["reports"][0]["new"].get<bool>());
  EXPECT_TRUE(body["reports"][0]["id"].is_string());
  EXPECT_TRUE(body["reports"][0]["group"].is_string());
  // The same report again, alone and beside a new one.
  auto again = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", one));
  EXPECT_EQ(Status(again), 200);
  EXPECT_EQ(Body(again)["reports"][0]["id"], body["reports"][0]["id"]);
  EXPECT_FALSE(Body(again)["reports"][0]["new"].get<bool>());
  // Two reports in one file, the known one first. The answer lists them in file order, so index 0
  // is the old one and index 1 the new one. Both are of group 0 and differ only in their date
  // line, so they share a group id.
  auto pair = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", one + Variant(Base, 0, 2)));
  ASSERT_EQ(Status(pair), 201);
  EXPECT_FALSE(Body(pair)["reports"][0]["new"].get<bool>());
  EXPECT_TRUE(Body(pair)["reports"][1]["new"].get<bool>());
  EXPECT_EQ(Body(pair)["reports"][1]["group"], body["reports"][0]["group"]);

  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(4096, '\0');
  for (char& b : noise) b = char(random());
  std::string oneLine(900000, 'A');
  // The cases differ from a good upload mainly in one respect, so the status shows which check
  // refused it: 401 for a token that isn't known, 403 for a known token without the right to
  // upload here, 400 for a malformed form, 422 for a form without a readable report, 413 for size.
  struct Case {
    const char* what;
    httplib::Headers headers;
    httplib::MultipartFormDataItems form;
    int status;
  } cases[] = {
      {"no token", {}, Form("Billing", one), 401},
      {"unknown token", Bearer("pl_0000000000000000_" + std::string(64, '0')), Form("Billing", one),
       401},
      {"not a token", Bearer("hello"), Form("Billing", one), 401},
      {"another product's token", Bearer(other), Form("Billing", one), 403},
      {"a viewer token", Bearer(viewer), Form("Billing", one), 403},
      {"no product", Bearer(upload), {{"report", one, "App.ZRL", ""}}, 400},
      {"no report", Bearer(upload), {{"product", "Billing", "", ""}}, 400},
      {"product twice",
       Bearer(upload),
       {{"product", "Billing", "", ""}, {"product", "Billing", "", ""}, {"report", one, "a", ""}},
       400},
      {"a version with a line end", Bearer(upload), Form("Billing", one, "1.0\r\nX: y"), 400},
      {"random bytes", Bearer(upload), Form("Billing", noise), 422},
      {"an empty report part", Bearer(upload), Form("Billing", ""), 422},
      {"a rule line alone", Bearer(upload), Form("Billing", "\r\n=========================\r\n"),
       422},
      {"one long line", Bearer(upload), Form("Billing", oneLine), 422},
      {"larger than --max-upload", Bearer(upload), Form("Billing", std::string(1100000, 'x')), 413},
  };
  for (const Case& k : cases) {
    auto r = c.Post("/api/v1/reports", k.headers, k.form);
    EXPECT_EQ(Status(r), k.status) << k.what;
    // A refusal also has to explain itself in JSON. The test on r guards r->body when no response
    // came.
    if (r) EXPECT_TRUE(Body(r).contains("error")) << k.what << ": " << r->body;
  }
  // Not multipart at all, and a body cut in the middle of its file part.
  EXPECT_EQ(Status(c.Post("/api/v1/reports", Bearer(upload), one, "text/plain")), 400);
  // Written by hand because the client's own form code would close it properly. There is no final
  // --XyZ-- line, so the report part never ends and the form is malformed, although its text
  // begins like a real report.
  std::string cut =
      "--XyZ\r\nContent-Disposition: form-data; name=\"product\"\r\n\r\nBilling\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"report\"; filename=\"a.zrl\"\r\n\r\n" +
      Variant(Base, 5, 5).substr(0, 700);
  EXPECT_EQ(
      Status(c.Post("/api/v1/reports", Bearer(upload), cut, "multipart/form-data; boundary=XyZ")),
      400);

  // Nothing of those was stored, and the server goes on serving.
  EXPECT_EQ(Stored(c, viewer, "Billing"), 2);
  EXPECT_EQ(Status(c.Get("/healthz")), 200);
  // A report cut short after its first lines is still a crash.
  std::string cutReport = Variant(Base, 3, 3);
  // Keeps the text before the first "Process Id". Group 3 and number 3 weren't sent before, so 201
  // means that the shortened text was stored as a new report.
  cutReport = cutReport.substr(0, cutReport.find("Process Id"));
  EXPECT_EQ(Status(c.Post("/api/v1/reports", Bearer(upload), Form("Billing", cutReport))), 201);
  EXPECT_EQ(Status(c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 1, 1)))),
            201);
}

TEST_P(ServerTest, ALongReportOfOneLineIsRefusedWithTheDefaultLimit) {
  std::string upload = Token("Billing"), viewer = Token("");
  auto server = Serve();
  httplib::Client c = server->Client();
  // 10 << 20 is 10,485,760 bytes, which the default limit lets through to the parser, hence 422.
  // The next upload, 17 << 20 or 17,825,792 bytes, is over the limit and gets 413. A new default
  // outside that range breaks one of the two.
  auto r = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", std::string(10 << 20, 'Z')));
  EXPECT_EQ(Status(r), 422);
  auto big = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", std::string(17 << 20, 'Z')));
  EXPECT_EQ(Status(big), 413);
  EXPECT_EQ(Stored(c, viewer, "Billing"), 0);
  EXPECT_EQ(Status(c.Get("/healthz")), 200);
}

TEST_P(ServerTest, AProductNameHoldingSqlIsJustAName) {
  const std::string name = "x'); DROP TABLE reports; --";
  // The name also passes through a shell here, where Quote turns its single quote into '\'' so
  // that the command gets it unchanged.
  std::string upload = Token(name), viewer = Token("");
  auto server = Serve();
  httplib::Client c = server->Client();
  ASSERT_EQ(Status(c.Post("/api/v1/reports", Bearer(upload), Form(name, Variant(Base, 0, 1)))),
            201);
  auto groups =
      c.Get("/api/v1/groups?product=" + httplib::detail::encode_query_param(name), Bearer(viewer));
  ASSERT_EQ(Status(groups), 200);
  ASSERT_EQ(Body(groups).size(), 1u);
  EXPECT_EQ(Body(groups)[0]["count"], 1);
  // If this name were pasted into the query text, its condition would be true for each row and the
  // group stored above would come back. As a plain value it matches no product.
  auto other = c.Get("/api/v1/groups?product=" + httplib::detail::encode_query_param("' OR '1'='1"),
                     Bearer(viewer));
  EXPECT_EQ(Body(other).size(), 0u);
}

TEST_P(ServerTest, ReadsNeedAViewer) {
  std::string upload = Token("Billing"), viewer = Token("");
  auto server = Serve();
  httplib::Client c = server->Client();
  auto posted = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 0, 1)));
  ASSERT_EQ(Status(posted), 201);
  std::string id = Body(posted)["reports"][0]["id"], group = Body(posted)["reports"][0]["group"];
  // Each read path is tried with no token, a wrong one, a real one of the wrong kind and the right
  // one. 401 means the caller isn't known; 403 means known but not allowed.
  for (std::string path : {std::string("/api/v1/groups?product=Billing"),
                           "/api/v1/groups/" + group + "/reports", "/api/v1/reports/" + id}) {
    EXPECT_EQ(Status(c.Get(path)), 401) << path;
    // One character too many makes a valid token unknown, so a match on its beginning isn't
    // enough.
    EXPECT_EQ(Status(c.Get(path, Bearer(viewer + "0"))), 401) << path;
    EXPECT_EQ(Status(c.Get(path, Bearer(upload))), 403) << path;
    EXPECT_EQ(Status(c.Get(path, Bearer(viewer))), 200) << path;
  }
  EXPECT_EQ(Status(c.Get("/api/v1/reports/999999", Bearer(viewer))), 404);
  EXPECT_EQ(Status(c.Get("/api/v1/groups", Bearer(viewer))), 400);
  // Pages without a login lead to the login page.
  auto page = c.Get("/");
  // The client doesn't follow redirects unless told to, so the 303 itself can be checked.
  EXPECT_EQ(Status(page), 303);
  if (page) EXPECT_EQ(page->get_header_value("Location"), "/login");
}

// The server's groups are pelorin-symbolize --signature's lines for the same
// reports, and a report's JSON is its --json object with the server's ids.
TEST_P(ServerTest, GroupsAndJsonAreTheSymbolizers) {
  std::string upload = Token("Billing"), viewer = Token("");
  std::string file;
  // Seven distinct reports in three groups: numbers 0, 3 and 6 in the first, 1 and 4 in the
  // second, 2 and 5 in the third. The counts are 3, 2 and 2, so only the first place in the
  // server's list is certain.
  for (int n = 0; n < 7; ++n) file += Variant(Base, n % 3, n);
  fs::path zrl = dir_ / "App.ZRL";
  WriteFile(zrl, file);
  auto server = Serve();
  httplib::Client c = server->Client();
  auto posted = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", file, "2.5.0"));
  ASSERT_EQ(Status(posted), 201);
  ASSERT_EQ(Body(posted)["reports"].size(), 7u);

  std::string lines;
  ASSERT_EQ(Shell(Quote(Symbolize) + " --signature " + Quote(zrl.string()), &lines), 0);
  // Multisets compare the lines without regard to order, which the two groups of equal count need,
  // yet still notice a line that is missing or doubled.
  std::multiset<std::string> expected, got;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) expected.insert(line);
  json groups = Body(c.Get("/api/v1/groups?product=Billing", Bearer(viewer)));
  for (const json& g : groups) {
    // Rebuilds the symbolizer's line, the count, a space and the signature, so both sides compare
    // as text.
    got.insert(std::to_string(g["count"].get<int>()) + " " + g["signature"].get<std::string>());
    EXPECT_EQ(g["versions"], json::array({"2.5.0"}));
    EXPECT_LE(g["first_seen"].get<std::string>(), g["last_seen"].get<std::string>());
  }
  EXPECT_EQ(got, expected);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0]["count"], 3);  // most reports first

  std::string jsonLines;
  ASSERT_EQ(Shell(Quote(Symbolize) + " --json " + Quote(zrl.string()), &jsonLines), 0);
  std::istringstream jin(jsonLines);
  // Kept in a variable because a loop over Body(posted)["reports"] would refer into a temporary
  // that is destroyed before the first pass.
  json postedBody = Body(posted);
  for (const json& r : postedBody["reports"]) {
    std::string line;
    // Pairs the reports by position: the upload's answer and the symbolizer's output both follow
    // the order of the file.
    std::getline(jin, line);
    json mine = Body(c.Get("/api/v1/reports/" + r["id"].get<std::string>(), Bearer(viewer)));
    EXPECT_EQ(mine["id"], r["id"]);
    EXPECT_EQ(mine["group"], r["group"]);
    for (const char* added : {"id", "group", "product", "version", "received", "annotations"})
      mine.erase(added);
    // With the server's own fields erased, what remains has to equal the symbolizer's object
    // exactly, so a field added on one side alone fails here.
    EXPECT_EQ(mine, json::parse(line));
  }
  json list = Body(
      c.Get("/api/v1/groups/" + groups[0]["id"].get<std::string>() + "/reports", Bearer(viewer)));
  EXPECT_EQ(list.size(), 3u);

  // --version wins; without it the report's own module data gives it.
  auto own = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 9, 9)));
  json report = Body(
      c.Get("/api/v1/reports/" + Body(own)["reports"][0]["id"].get<std::string>(), Bearer(viewer)));
  EXPECT_EQ(report["version"], "1.2.3.4");
  // A minidump goes with the upload's first new report.
  httplib::MultipartFormDataItems withDump = Form("Billing", Variant(Base, 9, 10));
  // The length is given because the bytes hold a zero, at which a plain C string would end: four
  // letters, the zero and two more bytes make 7.
  withDump.push_back({"upload_file_minidump", std::string("MDMP\0\x93\xa7", 7), "App.dmp",
                      "application/octet-stream"});
  auto dumped = c.Post("/api/v1/reports", Bearer(upload), withDump);
  ASSERT_EQ(Status(dumped), 201);
  std::string dumpedId = Body(dumped)["reports"][0]["id"];
  auto dump = c.Get("/api/v1/reports/" + dumpedId + "/minidump", Bearer(viewer));
  ASSERT_EQ(Status(dump), 200);
  EXPECT_EQ(dump->body, std::string("MDMP\0\x93\xa7", 7));
  EXPECT_EQ(Status(c.Get("/api/v1/reports/" + dumpedId + "/minidump", Bearer(upload))), 403);
  EXPECT_EQ(Status(c.Get(
                "/api/v1/reports/" + Body(own)["reports"][0]["id"].get<std::string>() + "/minidump",
                Bearer(viewer))),
            404);
  // The seven earlier reports were sent as version 2.5.0, so the filter leaves the two of group 9,
  // whose version comes from the report itself.
  json filtered = Body(c.Get("/api/v1/groups?product=Billing&version=1.2.3.4", Bearer(viewer)));
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["count"], 2);
}

TEST_P(ServerTest, AnnotationsAreKeptAndFilterGroups) {
  std::string upload = Token("Billing"), viewer = Token("");
  auto server = Serve();
  httplib::Client c = server->Client();
  // Adds an annotation section to a report. The document value holds an equals sign and markup, so
  // a line has to be split at its first equals sign only and the value kept as it is.
  auto annotated = [](std::string text, const std::string& channel) {
    return text + "\r\nAnnotations:\r\n  channel=" + channel + "\r\n  document=<b>a=b</b>\r\n";
  };
  // Group 0 has one beta report, group 1 one beta and one stable, and group 2 has no annotations.
  // The beta filter therefore finds two groups and the stable filter one.
  std::string file = annotated(Variant(Base, 0, 1), "beta") +
                     annotated(Variant(Base, 1, 2), "beta") +
                     annotated(Variant(Base, 1, 3), "stable") + Variant(Base, 2, 4);
  auto posted = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", file));
  ASSERT_EQ(Status(posted), 201);
  json report = Body(c.Get("/api/v1/reports/" + Body(posted)["reports"][0]["id"].get<std::string>(),
                           Bearer(viewer)));
  EXPECT_EQ(report["annotations"], json({{"channel", "beta"}, {"document", "<b>a=b</b>"}}));
  json beta = Body(c.Get("/api/v1/groups?product=Billing&key=channel&value=beta", Bearer(viewer)));
  EXPECT_EQ(beta.size(), 2u);
  json stable =
      Body(c.Get("/api/v1/groups?product=Billing&key=channel&value=stable", Bearer(viewer)));
  ASSERT_EQ(stable.size(), 1u);
  // Group 1 holds two reports, but the count under a filter takes in only those that match.
  EXPECT_EQ(stable[0]["count"], 1);
  EXPECT_EQ(stable[0]["id"], beta[1]["id"]);  // the second group: one beta, one stable
}

// The pages: login with its cookie, the top page, a group and a report whose
// text holds markup, shown as text.
TEST_P(ServerTest, PagesNeedALoginAndEscapeReportText) {
  std::string upload = Token("Billing"), viewer = Token("");
  auto server = Serve();
  httplib::Client c = server->Client();
  std::string hostile = Variant(Base, 0, 1);
  // Replace does nothing if the path isn't in the text. The check for the escaped markup further
  // down would then fail, so the test can't pass without its markup.
  Replace(&hostile, "Z:\\tmp\\symt2\\sym_dwarf5.exe",
          "Z:\\tmp\\<img src=x onerror=alert(1)>\\sym_dwarf5.exe");
  auto posted = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", hostile));
  ASSERT_EQ(Status(posted), 201);

  auto form = c.Get("/login");
  ASSERT_EQ(Status(form), 200);
  std::smatch m;
  // The match refers into form->body, which has to outlive it; csrf then takes a copy.
  ASSERT_TRUE(std::regex_search(form->body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]+)\"")));
  std::string csrf = m[1];
  std::string csrfCookie = form->get_header_value("Set-Cookie");
  EXPECT_NE(csrfCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(form->body.find("name=\"token\""), std::string::npos);
  EXPECT_NE(form->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);

  // The login wants the same value in the cookie and in the form. The requests below break one
  // condition at a time and leave the others right, so each refusal has one cause.
  httplib::Headers withCsrf = {{"Cookie", "pelorin_csrf=" + csrf}};
  // Without the form's value, with an upload token, with a viewer token.
  EXPECT_EQ(
      Status(c.Post("/login", withCsrf, "token=" + viewer, "application/x-www-form-urlencoded")),
      403);
  EXPECT_EQ(Status(c.Post("/login", withCsrf, "csrf=" + csrf + "&token=" + upload,
                          "application/x-www-form-urlencoded")),
            401);
  // Cookie, form value and token are all right here; the Origin of another site is enough for a
  // 403.
  httplib::Headers foreign = {{"Cookie", "pelorin_csrf=" + csrf},
                              {"Origin", "http://evil.example"}};
  EXPECT_EQ(Status(c.Post("/login", foreign, "csrf=" + csrf + "&token=" + viewer,
                          "application/x-www-form-urlencoded")),
            403);
  auto login = c.Post("/login", withCsrf, "csrf=" + csrf + "&token=" + viewer,
                      "application/x-www-form-urlencoded");
  ASSERT_EQ(Status(login), 303);
  EXPECT_EQ(login->get_header_value("Location"), "/");
  std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // Looks for the token without its first 20 characters, the part that has to stay secret.
  EXPECT_EQ(cookie.find(viewer.substr(20)), std::string::npos);  // the cookie is not the token
  // A browser sends back only name=value, so the attributes from the first semicolon on are cut
  // off.
  httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

  std::string group = Body(posted)["reports"][0]["group"], id = Body(posted)["reports"][0]["id"];
  for (std::string path : {std::string("/"), "/groups/" + group, "/reports/" + id}) {
    auto page = c.Get(path, session);
    ASSERT_EQ(Status(page), 200) << path;
    // The raw tag must not appear on any of the three pages. The search for its escaped form below
    // shows that the text is displayed and not just dropped.
    EXPECT_EQ(page->body.find("<img"), std::string::npos) << path;
    EXPECT_EQ(page->body.find("http://"), std::string::npos) << path;  // nothing from another host
  }
  auto report = c.Get("/reports/" + id, session);
  EXPECT_NE(report->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(report->body.find("<details>"), std::string::npos);
  // The session cookie also opens the JSON API, in place of a bearer token.
  EXPECT_EQ(Status(c.Get("/api/v1/reports/" + id, session)), 200);
  EXPECT_EQ(Status(c.Get("/groups/999999", session)), 404);
  EXPECT_EQ(Status(c.Post("/logout", session, "", "application/x-www-form-urlencoded")), 303);
  // The same cookie is sent again after the logout and leads to the login page, so the session has
  // ended on the server and not merely in the browser.
  EXPECT_EQ(Status(c.Get("/", session)), 303);
}

TEST_P(ServerTest, TokensAreKeptOnlyAsHashes) {
  std::string upload = Token("Billing"), viewer = Token("");
  // 84 characters are a prefix of 20 and 64 more. The searches below use substr(20), because a
  // search for the whole token would miss a secret stored apart from its prefix.
  ASSERT_EQ(upload.size(), 84u);
  EXPECT_NE(upload, Token("Billing"));
  {
    // The block ends the server before the files are read, so the search covers what it leaves on
    // disk after a shutdown.
    auto server = Serve();
    httplib::Client c = server->Client();
    ASSERT_EQ(
        Status(c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 0, 1)))),
        201);
  }
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    std::string bytes = ReadFile(entry.path());
    for (const std::string& t : {upload, viewer}) {
      EXPECT_EQ(bytes.find(t.substr(20)), std::string::npos) << entry.path();
    }
  }
  // Under PostgreSQL the tokens are rows in the database and not files in the data directory, so
  // the table is searched as well. Salt and hash are binary and are turned into hex to be joined
  // with the id as text.
  if (!url_.empty()) {
    pqxx::connection db(url_);
    pqxx::nontransaction q(db);
    for (const auto& row :
         q.exec("SELECT encode(salt, 'hex') || encode(hash, 'hex') || public_id FROM tokens"))
      for (const std::string& t : {upload, viewer})
        EXPECT_EQ(row[0].as<std::string>().find(t.substr(20)), std::string::npos);
  }
}

// Two serve processes on one database, each taking the same reports from
// several senders at once: every report stored once, counted once.
TEST_P(ServerTest, TwoServersTakeUploadsAtOnce) {
  std::string upload = Token("Billing"), viewer = Token("");
  auto a = Serve({"--threads", "4"});
  auto b = Serve({"--threads", "4"});
  // A multiple of 4, so the four groups get 15 reports each.
  const int reports = 60;
  std::vector<std::string> texts;
  for (int n = 0; n < reports; ++n) texts.push_back(Variant(Base, n % 4, n));
  std::atomic<int> fresh{0}, failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 6; ++s)
    senders.emplace_back([&, s] {
      // Odd senders talk to the first server and even ones to the second. Each thread has a client
      // of its own, and its results go into atomics that are checked after the join.
      httplib::Client c = (s % 2 ? a : b)->Client();
      for (int k = 0; k < reports; ++k) {
        // 7 and 60 share no factor, so each sender goes through all 60 reports once, from a start
        // of its own: sender 0 takes 0, 7, 14 and sender 1 takes 13, 20, 27. The same report thus
        // arrives from different senders at different moments.
        int n = (k * 7 + s * 13) % reports;
        auto r = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", texts[n]));
        if (Status(r) == 201)
          ++fresh;
        else if (Status(r) != 200)
          ++failed;
      }
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed, 0);
  // Of the 360 uploads exactly 60 may answer 201. More would mean that two senders were both told
  // that the same report was new.
  EXPECT_EQ(fresh, reports);
  httplib::Client c = a->Client();
  EXPECT_EQ(Stored(c, viewer, "Billing"), reports);
  json groups = Body(c.Get("/api/v1/groups?product=Billing", Bearer(viewer)));
  ASSERT_EQ(groups.size(), 4u);
  for (const json& g : groups) {
    EXPECT_EQ(g["count"], reports / 4);
    json list =
        Body(c.Get("/api/v1/groups/" + g["id"].get<std::string>() + "/reports", Bearer(viewer)));
    EXPECT_EQ(list.size(), size_t(reports / 4));
  }
}

TEST_P(ServerTest, IngestAndReprocessCommands) {
  std::string viewer = Token("");
  fs::path one = dir_ / "one.ZRL", two = dir_ / "two.ZRL";
  // The report of group 1, number 2 is in both files, so four reports are read and three are new.
  // The trailing text in the second file isn't counted as a report.
  WriteFile(one, Variant(Base, 0, 1) + Variant(Base, 1, 2));
  WriteFile(two, Variant(Base, 1, 2) + Variant(Base, 1, 3) + "\r\nnot a report\r\n");
  std::string out;
  EXPECT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Mail " +
                      Quote(one.string()) + " " + Quote(two.string()) + " 2>&1",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("4 reports read, 3 new"), std::string::npos) << out;
  // A file that is missing and, below, a directory in place of a file both end with exit status 1,
  // unlike the 2 of a wrong command line.
  EXPECT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Mail " +
                      Quote((dir_ / "missing").string()) + " 2>&1",
                  &out),
            1);
  EXPECT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Mail " +
                      Quote(dir_.string()) + " 2>&1",
                  &out),
            1);
  EXPECT_EQ(Shell(Quote(Server) + " reprocess" + WhereText() + " --all 2>&1", &out), 0) << out;
  // No symbols were given, so the signatures come out as before and no report changes its group.
  EXPECT_NE(out.find("3 reports symbolized again, 0 moved"), std::string::npos) << out;
  {
    auto server = Serve();
    httplib::Client c = server->Client();
    EXPECT_EQ(Stored(c, viewer, "Mail"), 3);
  }
  // Retention: the reports go, the groups' tallies stay.
  EXPECT_EQ(Shell(Quote(Server) + " prune" + WhereText() + " --older-than 30 2>&1", &out), 0)
      << out;
  // A position of 0 means that the output starts with the count, so "10 reports" wouldn't pass for
  // "0 reports". The reports were stored a moment ago and are too young for a limit of 30.
  EXPECT_EQ(out.find("0 reports"), 0u) << out;
  EXPECT_EQ(Shell(Quote(Server) + " prune" + WhereText() + " --older-than 0 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("3 reports"), 0u) << out;
  auto server = Serve();
  httplib::Client c = server->Client();
  json groups = Body(c.Get("/api/v1/groups?product=Mail", Bearer(viewer)));
  ASSERT_EQ(groups.size(), 2u);
  // The group is still listed while its list of reports is empty, and Stored still gives 3 from
  // the tallies.
  EXPECT_EQ(Body(c.Get("/api/v1/groups/" + groups[0]["id"].get<std::string>() + "/reports",
                       Bearer(viewer)))
                .size(),
            0u);
  EXPECT_EQ(Stored(c, viewer, "Mail"), 3);
}

// ingest in batches: a report given twice (in one batch, or in two) is
// stored and counted once, every text is stored whole, and quotes,
// backslashes and braces in a version or an annotation are kept as they are.
TEST_P(ServerTest, IngestStoresEachReportOnceWhateverTheBatch) {
  std::string upload = Token("Mail"), viewer = Token("");
  // Quotes, backslashes, commas and braces all have a meaning in PostgreSQL's text form of an
  // array, so a value that isn't escaped on the way would come back changed or be refused.
  const std::string version = "2.0 \"beta\" \\x{1,2}", note = "a\"b\\c,{d}";
  std::vector<std::string> texts;
  for (int n = 0; n < 250; ++n) texts.push_back(Variant(Base, n % 10, n));
  texts[3] += "\r\nAnnotations:\r\n  path=" + note + "\r\n";
  std::string file;
  for (int n = 0; n < 250; ++n) {
    file += texts[n];
    // The two repeats make 252 reports in the file, of which 250 are distinct. The first follows
    // its original directly; the second comes 145 reports after its own.
    if (n == 7) file += texts[7];    // again at once
    if (n == 150) file += texts[5];  // again, batches later
  }
  fs::path zrl = dir_ / "Many.ZRL";
  WriteFile(zrl, file);
  std::string out, ingest = Quote(Server) + " ingest" + WhereText() + " --product Mail --version " +
                            Quote(version) + " " + Quote(zrl.string()) + " 2>&1";
  ASSERT_EQ(Shell(ingest, &out), 0) << out;
  EXPECT_NE(out.find("252 reports read, 250 new"), std::string::npos) << out;
  // The same file again: each report is known by now, so the run succeeds with nothing new.
  ASSERT_EQ(Shell(ingest, &out), 0) << out;
  EXPECT_NE(out.find("252 reports read, 0 new"), std::string::npos) << out;

  auto server = Serve();
  httplib::Client c = server->Client();
  json groups = Body(c.Get("/api/v1/groups?product=Mail", Bearer(viewer)));
  ASSERT_EQ(groups.size(), 10u);
  std::string lines;
  ASSERT_EQ(Shell(Quote(Symbolize) + " --json " + Quote(zrl.string()), &lines), 0);
  // The report's own JSON, with its annotations (kept apart by the server).
  std::set<json> expected, got;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    json one = json::parse(line);
    one.erase("annotations");
    expected.insert(one);
  }
  for (const json& g : groups) {
    EXPECT_EQ(g["count"], 25);
    EXPECT_EQ(g["versions"], json::array({version}));
    json list =
        Body(c.Get("/api/v1/groups/" + g["id"].get<std::string>() + "/reports", Bearer(viewer)));
    ASSERT_EQ(list.size(), 25u);
    for (const json& r : list) {
      json mine = Body(c.Get("/api/v1/reports/" + r["id"].get<std::string>(), Bearer(viewer)));
      EXPECT_EQ(mine["version"], version);
      // Only the report numbered 3 has annotations. That it is there at all is shown by the filter
      // query further down.
      if (!mine["annotations"].empty()) EXPECT_EQ(mine["annotations"], json({{"path", note}}));
      for (const char* added : {"id", "group", "product", "version", "received", "annotations"})
        mine.erase(added);
      got.insert(mine);
    }
  }
  EXPECT_EQ(got.size(), 250u);
  std::vector<json> missing;
  std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                      std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " not stored as given, the first at "
                               << (missing.empty() ? json() : missing[0]["time"]);
  std::string query;
  // Encodes each byte, so a quote becomes %22 and no character can end the parameter early. The
  // unsigned type keeps a byte above 7F from printing as more than two digits.
  for (unsigned char ch : note) {
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", ch);
    query += hex;
  }
  json annotated =
      Body(c.Get("/api/v1/groups?product=Mail&key=path&value=" + query, Bearer(viewer)));
  ASSERT_EQ(annotated.size(), 1u);
  EXPECT_EQ(annotated[0]["count"], 1);

  // An upload whose first report is stored already: the minidump goes with
  // the first new one.
  httplib::MultipartFormDataItems form = Form("Mail", texts[0] + Variant(Base, 11, 1));
  // Group 11 isn't among the ten already stored, so the second report is new and is the one that
  // gets the dump.
  form.push_back({"upload_file_minidump", "MDMP", "App.dmp", "application/octet-stream"});
  auto posted = c.Post("/api/v1/reports", Bearer(upload), form);
  ASSERT_EQ(Status(posted), 201);
  json reports = Body(posted)["reports"];
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["new"], false);
  EXPECT_EQ(reports[1]["new"], true);
  EXPECT_EQ(Status(c.Get("/api/v1/reports/" + reports[0]["id"].get<std::string>() + "/minidump",
                         Bearer(viewer))),
            404);
  auto dump =
      c.Get("/api/v1/reports/" + reports[1]["id"].get<std::string>() + "/minidump", Bearer(viewer));
  ASSERT_EQ(Status(dump), 200);
  EXPECT_EQ(dump->body, "MDMP");
}

// One upload of more reports than one statement takes: all stored, in
// their order, a report given twice counted once.
TEST_P(ServerTest, AnUploadOfManyReportsIsStoredWhole) {
  std::string upload = Token("Billing"), viewer = Token("");
  std::string file;
  for (int n = 0; n < 1100; ++n) {
    file += Variant(Base, n % 7, n);
    // Repeats report 5 right after number 1050, so the repeat has index 1051 in the answer and
    // later reports sit one place after their number.
    if (n == 1050) file += Variant(Base, 5 % 7, 5);
  }
  auto server = Serve();
  httplib::Client c = server->Client();
  auto posted = c.Post("/api/v1/reports", Bearer(upload), Form("Billing", file));
  ASSERT_EQ(Status(posted), 201);
  json reports = Body(posted)["reports"];
  ASSERT_EQ(reports.size(), 1101u);
  EXPECT_EQ(reports[1051]["new"], false);
  EXPECT_EQ(reports[1051]["id"], reports[5]["id"]);
  int64_t last = 0;
  // New reports must get rising ids in file order, across the statements that store them. The
  // repeat is left out because it carries the much smaller id of report 5.
  for (size_t k = 0; k < reports.size(); ++k) {
    if (k == 1051) continue;
    EXPECT_EQ(reports[k]["new"], true) << k;
    int64_t id = std::stoll(reports[k]["id"].get<std::string>());
    EXPECT_GT(id, last) << k;
    last = id;
  }
  EXPECT_EQ(Stored(c, viewer, "Billing"), 1100);
}

// The identity line of the win32 build's sym_dwarf5.exe, "" without the build.
std::string DwarfIdentity() {
  std::string pe = ReadFile(PELORIN_WIN32_BIN "/sym_dwarf5.exe");
  if (pe.size() < 0x200) return "";
  // Reads four bytes, lowest first, and gives 0 past the end of the file. The casts to uint8_t
  // keep a byte of 80 or more from being sign-extended into the higher bytes.
  auto u32 = [&](size_t at) {
    return at + 4 <= pe.size()
               ? uint32_t(uint8_t(pe[at])) | uint32_t(uint8_t(pe[at + 1])) << 8 |
                     uint32_t(uint8_t(pe[at + 2])) << 16 | uint32_t(uint8_t(pe[at + 3])) << 24
               : 0u;
  };
  // In a PE file the value at 0x3C is the offset of the PE header. The time stamp is 8 bytes into
  // that header, and the image size is 56 bytes into the optional header, which starts at 24. A
  // header at 0x80 puts them at 0x88 and 0xD0.
  uint32_t header = u32(0x3C);
  char identity[64];
  snprintf(identity, sizeof identity, "TimeDateStamp=%08X SizeOfImage=%08X", u32(header + 8),
           u32(header + 24 + 56));
  return identity;
}

// Symbols added later: reports stored without symbols group by address;
// `reprocess` with the symbols gives each the signature pelorin-symbolize
// gives, moving reports and counts to the new groups. The report names the
// win32 build's own sym_dwarf5.exe (its time stamp and size), so the
// symbols are the build's binaries.
TEST_P(ServerTest, ReprocessAppliesSymbolsAddedLater) {
  const std::string identity = DwarfIdentity();
  if (identity.empty()) GTEST_SKIP() << "no win32 build at " PELORIN_WIN32_BIN;
  std::string file;
  for (int n = 0; n < 4; ++n) {
    std::string text = Variant(Base, n % 2, n);
    // Without this the report would name another build of the program, and the symbols wouldn't
    // apply to it.
    Replace(&text, "TimeDateStamp=6B2C5182 SizeOfImage=0003C000", identity);
    file += text;
  }
  fs::path zrl = dir_ / "App.ZRL";
  WriteFile(zrl, file);
  std::string viewer = Token(""), out;
  // Ingests without symbols on purpose, so that the reports start out grouped by address and all
  // four have to move afterwards.
  ASSERT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Late " +
                      Quote(zrl.string()) + " 2>&1",
                  &out),
            0)
      << out;
  std::string symbols = " --symbols " + Quote(PELORIN_WIN32_BIN);
  ASSERT_EQ(Shell(Quote(Server) + " reprocess" + WhereText() + symbols + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("4 reports symbolized again, 4 moved"), std::string::npos) << out;

  std::string lines;
  ASSERT_EQ(Shell(Quote(Symbolize) + " --signature" + symbols + " " + Quote(zrl.string()), &lines),
            0);
  EXPECT_NE(lines.find("sym_dwarf5.exe!"), std::string::npos) << lines;  // resolved
  std::multiset<std::string> expected, got;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) expected.insert(line);
  auto server = Serve();
  httplib::Client c = server->Client();
  for (const json& g : Body(c.Get("/api/v1/groups?product=Late", Bearer(viewer))))
    got.insert(std::to_string(g["count"].get<int>()) + " " + g["signature"].get<std::string>());
  EXPECT_EQ(got, expected);
  // Again: the system DLLs' frames stay unresolved, nothing moves.
  ASSERT_EQ(Shell(Quote(Server) + " reprocess" + WhereText() + symbols + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("4 reports symbolized again, 0 moved"), std::string::npos) << out;
}

// A report moved out of a group by `reprocess` was that group's first or
// last: the group's first and last seen come from the reports it still holds.
TEST_P(ServerTest, ReprocessMendsTheSeenTimesOfTheGroupLeft) {
  const std::string identity = DwarfIdentity();
  if (identity.empty()) GTEST_SKIP() << "no win32 build at " PELORIN_WIN32_BIN;
  std::string viewer = Token(""), out;
  // One group by address: the first and the last resolve with the symbols
  // and move, the middle one (another build) stays. Received a second apart.
  for (int n = 0; n < 3; ++n) {
    std::string text = Variant(Base, 0, n);
    // The middle report keeps the identity of the other build, so the symbols don't fit it and it
    // stays behind.
    if (n != 1) Replace(&text, "TimeDateStamp=6B2C5182 SizeOfImage=0003C000", identity);
    fs::path zrl = dir_ / ("r" + std::to_string(n) + ".ZRL");
    WriteFile(zrl, text);
    // A little over a second, so the times differ even when they are kept in whole seconds.
    if (n) std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    ASSERT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Late " +
                        Quote(zrl.string()) + " 2>&1",
                    &out),
              0)
        << out;
  }
  // Starts a server for one query and stops it on return, so none is running while reprocess
  // changes the store.
  auto groups = [&] {
    auto server = Serve();
    httplib::Client c = server->Client();
    return Body(c.Get("/api/v1/groups?product=Late", Bearer(viewer)));
  };
  json before = groups();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0]["count"], 3);
  std::string first = before[0]["first_seen"], last = before[0]["last_seen"];
  ASSERT_LT(first, last);
  ASSERT_EQ(Shell(Quote(Server) + " reprocess" + WhereText() + " --symbols " +
                      Quote(PELORIN_WIN32_BIN) + " 2>&1",
                  &out),
            0)
      << out;
  EXPECT_NE(out.find("2 moved"), std::string::npos) << out;
  json after = groups();
  ASSERT_EQ(after.size(), 2u);
  // The new group holds the first and the last report and so takes over both times of the old one.
  // The old group keeps its id and one report, whose time lies strictly between them.
  EXPECT_EQ(after[0]["count"], 2);  // the two moved
  EXPECT_EQ(after[0]["first_seen"], first);
  EXPECT_EQ(after[0]["last_seen"], last);
  EXPECT_EQ(after[1]["id"], before[0]["id"]);
  EXPECT_EQ(after[1]["count"], 1);
  EXPECT_EQ(after[1]["first_seen"], after[1]["last_seen"]);
  EXPECT_GT(after[1]["first_seen"].get<std::string>(), first);
  EXPECT_LT(after[1]["last_seen"].get<std::string>(), last);
}

// A batch the database refuses ends ingest with its reason (exit 1); the
// batches before it stay stored, nothing after it is.
TEST_P(ServerTest, IngestEndsAtABatchTheDatabaseRefuses) {
  if (url_.empty()) GTEST_SKIP() << "PostgreSQL only";
  std::string viewer = Token("");
  {
    // The trigger needs the reports table, which exists by now because the token command ran on
    // this database first. The time it refuses is the one Variant writes for number 150, which is
    // 150 milliseconds after midnight.
    pqxx::connection admin(url_);
    pqxx::nontransaction(admin).exec(
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.crashed = '12/23/2026 "
        "00:00:00:150' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN NEW; END $$ "
        "LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH ROW EXECUTE "
        "FUNCTION refuse()");
  }
  std::string file;
  for (int n = 0; n < 250; ++n) file += Variant(Base, n % 10, n);
  fs::path zrl = dir_ / "Many.ZRL";
  WriteFile(zrl, file);
  std::string out;
  EXPECT_EQ(Shell(Quote(Server) + " ingest" + WhereText() + " --product Mail " +
                      Quote(zrl.string()) + " 2>&1",
                  &out),
            1);
  EXPECT_NE(out.find("refused by the test"), std::string::npos) << out;
  auto server = Serve();
  httplib::Client c = server->Client();
  // Number 150 falls in the second batch of 100. The first batch, 0 to 99, stays; the second is
  // undone as a whole, including the reports before 150; the last 50 are never tried.
  EXPECT_EQ(Stored(c, viewer, "Mail"), 100);
}

// PostgreSQL going away under a running server costs the request that
// meets the lost connection, not the ones after it.
TEST_P(ServerTest, ALostDatabaseConnectionIsMadeAgain) {
  if (url_.empty()) GTEST_SKIP() << "PostgreSQL only";
  std::string upload = Token("Billing"), viewer = Token("");
  // A single worker thread keeps the requests from being spread over several workers, each of
  // which could meet a lost connection of its own.
  auto server = Serve({"--threads", "1"});
  httplib::Client c = server->Client();
  ASSERT_EQ(Status(c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 0, 1)))),
            201);
  {
    pqxx::connection admin(url_);
    // Ends the other sessions on this test's own database. The filter on the name spares tests
    // running beside it, and the one on the process id spares the session that runs the query.
    pqxx::nontransaction(admin).exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
        "AND pid <> pg_backend_pid()");
  }
  int failed = 0;
  for (int n = 0; n < 3; ++n) {
    int status =
        Status(c.Post("/api/v1/reports", Bearer(upload), Form("Billing", Variant(Base, 0, 2 + n))));
    if (status != 201) {
      EXPECT_EQ(status, 500);
      ++failed;
    }
  }
  // Zero is allowed too, for a server that notices the loss before it uses the connection.
  EXPECT_LE(failed, 1);
  // One report from before the cut and three after it, less the one that may have failed: a
  // request answered with 500 must not have stored its report.
  EXPECT_EQ(Stored(c, viewer, "Billing"), 4 - failed);
}

// Stands outside the fixture because it needs neither a store nor a database: a wrong command line
// is refused with exit status 2.
TEST(ServerCommandLine, BadUsage) {
  // The arguments go unquoted into the command so that the shell splits them into words; the empty
  // string runs the program with none.
  for (std::string args :
       {"", "frobnicate --data x", "serve", "token add --data x",
        "token add --data x --viewer --product A", "serve --data x --database mysql://a@b/c",
        "serve --data x --max-upload -1", "serve --data x --listen nowhere",
        "ingest --data x --product A"})
    EXPECT_EQ(Shell(Quote(Server) + " " + args + " 2>/dev/null"), 2) << args;
}

// The values double as test name suffixes, so they have to be letters, digits or underscores.
// SetUp looks for "postgresql" exactly and takes another value as SQLite.
INSTANTIATE_TEST_SUITE_P(Databases, ServerTest, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
