// pelorin-server's speed, by hand (bench/server/run.sh runs it on SQLite and
// on a PostgreSQL of its own):
//
//   server_bench SERVER SYMBOLIZE CRASH.ZRL [--database URL] [--symbols DIR] [--reports N]
//
// 1. The same N reports (default 1000; 50 groups) three ways, in this run:
//    pelorin-symbolize --json (the reference), `pelorin-server ingest`
//    (read, symbolized, stored and grouped), and one-report uploads from 8
//    senders at once over loopback (reports/s and the latency percentiles).
// 2. GET / and GET /api/v1/groups with 1,000,000 reports stored (made in the
//    database directly, in 5,000 groups over 90 days).
// Everything listens on 127.0.0.1; every loop is bounded in count and time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <pqxx/pqxx>

#include "Database.h"
#include "ServerHarness.h"
#include "Store.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace {

std::string serverBin, symbolize, url, symbols;
std::string base;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A new empty database: a data directory, and for PostgreSQL a database.
std::vector<std::string> FreshDatabase(const fs::path& dir, const std::string& tag) {
  std::vector<std::string> args = {"--data", (dir / ("data-" + tag)).string()};
  if (!url.empty()) {
    std::string name = "bench_" + tag + "_" + std::to_string(getpid());
    pqxx::connection admin(url);
    pqxx::nontransaction(admin).exec("DROP DATABASE IF EXISTS " + name);
    pqxx::nontransaction(admin).exec("CREATE DATABASE " + name);
    args.push_back("--database");
    args.push_back(url.substr(0, url.rfind('/') + 1) + name);
  }
  return args;
}

std::string Args(const std::vector<std::string>& args) {
  std::string t;
  for (const std::string& a : args) t += " " + Quote(a);
  return t;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void Ingest(const fs::path& dir, int count) {
  std::string file;
  std::vector<std::string> reports;
  for (int n = 0; n < count; ++n) {
    reports.push_back(Variant(base, n % 50, n));
    file += reports.back();
  }
  fs::path zrl = dir / "bench.ZRL";
  WriteFile(zrl, file);
  std::string sym = symbols.empty() ? "" : " --symbols " + Quote(symbols);

  double reference = 1e9, ingest = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t = Clock::now();
    Shell(Quote(symbolize) + " --json" + sym + " " + Quote(zrl.string()) + " >/dev/null");
    reference = std::min(reference, Seconds(t));
    std::vector<std::string> db = FreshDatabase(dir, "ingest" + std::to_string(run));
    Shell(Quote(serverBin) + " token add" + Args(db) + " --viewer >/dev/null");
    t = Clock::now();
    Shell(Quote(serverBin) + " ingest" + Args(db) + sym + " --product Bench " +
          Quote(zrl.string()) + " >/dev/null 2>&1");
    ingest = std::min(ingest, Seconds(t));
  }
  printf(
      "%d reports: pelorin-symbolize --json %.3f s (%.0f reports/s); ingest %.3f s (%.0f "
      "reports/s), %.2fx\n",
      count, reference, count / reference, ingest, count / ingest, ingest / reference);

  // One-report uploads, 8 senders at once.
  std::vector<std::string> db = FreshDatabase(dir, "upload");
  std::string token;
  Shell(Quote(serverBin) + " token add" + Args(db) + " --product Bench", &token);
  token.erase(token.find_last_not_of("\n") + 1);
  std::vector<std::string> args = db;
  if (!symbols.empty()) args.insert(args.end(), {"--symbols", symbols});
  ServerProcess serve(serverBin, args);
  std::vector<std::vector<double>> latencies(8);
  std::atomic<int> next{0}, failed{0};
  // Each sender's connection is made before the clock starts, one after the
  // other: cpp-httplib 0.11 listens with a backlog of 5, and a burst of new
  // connections past it waits for the client's SYN to be sent again (1 s).
  std::vector<std::unique_ptr<httplib::Client>> clients;
  for (int s = 0; s < 8; ++s) {
    clients.push_back(std::make_unique<httplib::Client>("127.0.0.1", serve.Port()));
    clients.back()->set_read_timeout(30, 0);
    clients.back()->Get("/healthz");
  }
  auto deadline = Clock::now() + std::chrono::seconds(300);
  auto t = Clock::now();
  std::vector<std::thread> senders;
  for (int s = 0; s < 8; ++s)
    senders.emplace_back([&, s] {
      httplib::Client& c = *clients[s];
      for (int n; (n = next++) < count && Clock::now() < deadline;) {
        auto start = Clock::now();
        auto r = c.Post("/api/v1/reports", Bearer(token), Form("Bench", reports[n]));
        latencies[s].push_back(Seconds(start) * 1000);
        if (!r || r->status != 201) ++failed;
      }
    });
  for (auto& th : senders) th.join();
  double wall = Seconds(t);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  printf(
      "%zu one-report uploads, 8 senders: %.3f s (%.0f reports/s), latency p50 %.1f ms, p99 %.1f "
      "ms, max %.1f ms, %d failed\n",
      all.size(), wall, double(all.size()) / wall, Percentile(all, 0.5), Percentile(all, 0.99),
      Percentile(all, 1.0), int(failed));
}

// A million reports straight into the database, with the tallies the
// server keeps as they arrive.
void Fill(server::Connection& c, int reports, int groups) {
  bool pg = c.Postgres();
  std::string n = std::to_string(reports), g = std::to_string(groups);
  server::InTransaction(c, [&] {
    c.Query("INSERT INTO products (id, name) VALUES (1, 'Bench')");
    if (pg)
      c.Query(
          "INSERT INTO crash_groups (id, product_id, signature, total, first_seen, last_seen) "
          "SELECT i, 1, 'C0000005 bench.exe!Function' || i || ' < bench.exe!main', 0, '', '' "
          "FROM generate_series(1, " +
          g + ") AS s(i)");
    else
      c.Query(
          "INSERT INTO crash_groups (id, product_id, signature, total, first_seen, last_seen) "
          "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
          g +
          ") SELECT i, 1, 'C0000005 bench.exe!Function' || i || ' < bench.exe!main', 0, '', '' "
          "FROM s");
    // Skewed: a few groups hold most reports, as crashes do.
    std::string group = "1 + ((i % 1000) * (i % 1000) + i / 1000) % " + g;
    if (pg)
      c.Query(
          "INSERT INTO reports (product_id, group_id, content_hash, version, system, crashed, "
          "received, signature, unresolved, text) SELECT 1, " +
          group +
          ", 'h' || i, 'v' || (i % 10), 'Windows ' || (i % 3), '', to_char(now() - (i % 90) * "
          "interval '1 day', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '', 0, '\\x00'::bytea FROM "
          "generate_series(0, " +
          n + " - 1) AS s(i)");
    else
      c.Query(
          "INSERT INTO reports (product_id, group_id, content_hash, version, system, crashed, "
          "received, signature, unresolved, text) WITH RECURSIVE s(i) AS (SELECT 0 UNION "
          "ALL SELECT i + 1 FROM s WHERE i < " +
          n + " - 1) SELECT 1, " + group +
          ", 'h' || i, 'v' || (i % 10), 'Windows ' || (i % 3), '', strftime('%Y-%m-%dT%H:%M:%SZ', "
          "'now', '-' || (i % 90) || ' days'), '', 0, x'00' FROM s");
    c.Query(
        "UPDATE crash_groups SET total = (SELECT COUNT(*) FROM reports r WHERE r.group_id = "
        "crash_groups.id), first_seen = COALESCE((SELECT MIN(received) FROM reports r WHERE "
        "r.group_id = crash_groups.id), ''), last_seen = COALESCE((SELECT MAX(received) FROM "
        "reports r WHERE r.group_id = crash_groups.id), '')");
    c.Query(
        "INSERT INTO group_versions (group_id, product_id, version, total) SELECT group_id, 1, "
        "version, COUNT(*) FROM reports GROUP BY group_id, version");
    c.Query(
        "INSERT INTO group_systems (group_id, system, total) SELECT group_id, system, COUNT(*) "
        "FROM reports GROUP BY group_id, system");
    c.Query(
        "INSERT INTO group_days (group_id, day, total) SELECT group_id, substr(received, 1, "
        "10), COUNT(*) FROM reports GROUP BY group_id, substr(received, 1, 10)");
  });
  if (pg) c.Query("SELECT setval('crash_groups_id_seq', " + g + ")");
  c.Query("ANALYZE");
}

void Pages(const fs::path& dir, int reports) {
  std::vector<std::string> db = FreshDatabase(dir, "pages");
  std::string viewer;
  Shell(Quote(serverBin) + " token add" + Args(db) + " --viewer", &viewer);
  viewer.erase(viewer.find_last_not_of("\n") + 1);
  auto t = Clock::now();
  {
    server::Store store(db[1], db.size() > 2 ? db[3] : "", 1);
    std::unique_ptr<server::Connection> c = store.Open();
    Fill(*c, reports, 5000);
  }
  printf("%d reports stored in %.1f s\n", reports, Seconds(t));
  ServerProcess serve(serverBin, db);
  httplib::Client c = serve.Client();
  // The login cookie, as a browser has it.
  auto form = c.Get("/login");
  std::string csrf = form->body.substr(form->body.find("name=\"csrf\" value=\"") + 19, 32);
  auto login = c.Post("/login", {{"Cookie", "pelorin_csrf=" + csrf}},
                      "csrf=" + csrf + "&token=" + viewer, "application/x-www-form-urlencoded");
  std::string cookie = login->get_header_value("Set-Cookie");
  httplib::Headers session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  for (const char* path : {"/", "/api/v1/groups?product=Bench",
                           "/api/v1/groups?product=Bench&version=v3", "/groups/1"}) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int k = 0; k < 21; ++k) {
      auto start = Clock::now();
      auto r = c.Get(path, session);
      ms.push_back(Seconds(start) * 1000);
      if (!r || r->status != 200) {
        printf("%s: failed\n", path);
        break;
      }
      bytes = r->body.size();
    }
    printf("GET %s with %d reports: median %.1f ms, max %.1f ms (%zu bytes)\n", path, reports,
           Percentile(ms, 0.5), Percentile(ms, 1.0), bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr,
            "usage: server_bench SERVER SYMBOLIZE CRASH.ZRL [--database URL] [--symbols DIR] "
            "[--reports N] [--pages N]\n");
    return 2;
  }
  serverBin = argv[1];
  symbolize = argv[2];
  base = ReadFile(argv[3]);
  int count = 1000, pages = 1000000;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--database") url = argv[i + 1];
    if (a == "--symbols") symbols = argv[i + 1];
    if (a == "--reports") count = atoi(argv[i + 1]);
    if (a == "--pages") pages = atoi(argv[i + 1]);
  }
  // With the win32 build's binaries as symbols, the reports name its own
  // sym_dwarf5.exe (time stamp and size), so that their frames are looked
  // up in its DWARF as a real crash's are.
  std::string pe = symbols.empty() ? "" : ReadFile(symbols + "/sym_dwarf5.exe");
  if (pe.size() > 0x200) {
    auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | uint8_t(pe[at + k]);
      return v;
    };
    uint32_t header = u32(0x3C);
    char identity[64];
    snprintf(identity, sizeof identity, "TimeDateStamp=%08X SizeOfImage=%08X", u32(header + 8),
             u32(header + 24 + 56));
    Replace(&base, "TimeDateStamp=6B2C5182 SizeOfImage=0003C000", identity);
    printf("reports of the symbols' own sym_dwarf5.exe\n");
  }
  fs::path dir = Scratch("bench");
  printf("database: %s\n", url.empty() ? "SQLite" : "PostgreSQL");
  Ingest(dir, count);
  if (pages > 0) Pages(dir, pages);
  fs::remove_all(dir);
  return 0;
}
