#pragma once
// What the server keeps: products, tokens, login sessions, reports and their
// groups, with the tallies the pages show (count per group, per version, per
// operating system, per day) kept as reports arrive, so that no page counts
// reports. The same schema on SQLite and PostgreSQL, created or migrated when
// a Store is opened (schema_version).
#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Database.h"

namespace server {

// The version of the schema this program writes.
const int SchemaVersion = 1;

enum class TokenKind { Upload, Viewer };

struct Access {
  bool Known = false;
  TokenKind Kind = TokenKind::Viewer;
  std::string Product;  // an upload token's product
  int64_t TokenId = 0;
};

using Annotations = std::vector<std::pair<std::string, std::string>>;

// One report, read and symbolized, ready to be stored.
struct NewReport {
  std::string Hash;  // of its text: the same report is stored once per product
  std::string Text;  // its lines as received
  std::string Version;
  std::string System;   // "Operating System" line
  std::string Crashed;  // the report's date line
  std::string Signature;
  int Unresolved = 0;  // frames the symbols did not cover
  Annotations Notes;
};

struct StoredReport {
  int64_t Id = 0;
  int64_t Group = 0;
  bool New = false;
};

struct GroupRow {
  int64_t Id = 0;
  std::string Product;
  std::string Signature;
  int64_t Count = 0;
  std::string FirstSeen, LastSeen;
  std::vector<std::string> Versions;  // most reports first
};

struct GroupFilter {
  std::string Product;
  std::string Version;     // empty: every version
  std::string Key, Value;  // an annotation, when Key is not empty
  int Limit = 100;
};

struct Tally {
  std::string Name;
  int64_t Count = 0;
};

struct ReportRow {
  int64_t Id = 0, Group = 0;
  std::string Product, Version, System, Crashed, Received, Signature;
  std::string Text;  // only from Report()
  bool HasMinidump = false;
  Annotations Notes;
};

class Store {
 public:
  // url: a postgresql:// URL, or empty for DIR/pelorin.sqlite3.
  Store(const std::string& dataDir, const std::string& url, int connections = 4);
  ~Store();

  // A new token's text; the product is made when it is new.
  std::string AddToken(TokenKind kind, const std::string& product);
  Access CheckToken(const std::string& token);
  // A login session for a viewer token: the cookie's value.
  std::string NewSession(int64_t tokenId);
  Access CheckSession(const std::string& cookie);
  void EndSession(const std::string& cookie);

  // Stores the reports of one upload in one transaction: all of them or
  // none. `minidump` (may be empty) goes with the first new report.
  std::vector<StoredReport> AddReports(const std::string& product,
                                       const std::vector<NewReport>& reports,
                                       const std::string& minidump, const std::string& received);

  std::vector<std::string> Products();
  std::vector<GroupRow> Groups(const GroupFilter& filter);
  std::optional<GroupRow> Group(int64_t id);
  std::vector<Tally> GroupVersions(int64_t id);
  std::vector<Tally> GroupSystems(int64_t id);
  // Reports per day since `fromDay` ("YYYY-MM-DD") of each group.
  std::map<int64_t, std::vector<Tally>> GroupDays(const std::vector<int64_t>& ids,
                                                  const std::string& fromDay);
  std::vector<ReportRow> GroupReports(int64_t id, int limit);
  std::optional<ReportRow> Report(int64_t id);
  std::optional<std::string> Minidump(int64_t id);
  int64_t ReportCount();

  // Symbolizing again: the reports (all, or only those with frames the
  // symbols did not cover) in id order, then each one's new result; a
  // changed signature moves the report to its new group, tallies and all.
  std::vector<int64_t> ReportsToReprocess(bool all, const std::string& product);
  void Resymbolized(int64_t id, const std::string& signature, int unresolved);

  // Deletes the reports (text, minidump, annotations) received at or before
  // `time`; the groups keep their tallies, which hold no user data. The
  // number of reports deleted.
  int64_t Prune(const std::string& time);

  // For tests and benchmarks: a connection of the store's own.
  std::unique_ptr<Connection> Open();

 private:
  class Lease;
  std::unique_lock<std::mutex> Writing(Connection& c);
  void Migrate(Connection& c);
  int64_t ProductId(Connection& c, const std::string& product, bool create);
  void Count(Connection& c, int64_t product, int64_t group, const NewReport& r,
             const std::string& received, int delta);
  // PostgreSQL: a whole batch of reports in a few statements.
  std::vector<StoredReport> AddReportsAtOnce(Connection& c, int64_t product,
                                             const std::vector<NewReport>& reports,
                                             const std::string& minidump,
                                             const std::string& received);

  std::string url_, sqlitePath_;
  std::mutex mutex_;
  std::condition_variable free_;
  // SQLite has one writer at a time: the process's own writers queue here
  // rather than in SQLite's busy wait, which sleeps for milliseconds.
  std::mutex writer_;
  std::vector<std::unique_ptr<Connection>> pool_;  // idle connections
  int open_ = 0;                                   // connections made
  int connections_;
};

}  // namespace server
