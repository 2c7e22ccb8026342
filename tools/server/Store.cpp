/*
 * Stores crash reports, their groups and tallies, and the tokens and sessions of the interface, in
 * SQLite or PostgreSQL with mostly shared SQL. A call takes a Lease on a pooled connection; a
 * writing call then takes Writing, and changes to several rows run in InTransaction so that they
 * stand or fall together. AddReports finds or makes the product, skips texts already stored, and
 * adds the rest with their groups, tallies and annotations. Resymbolized later moves a report
 * between groups by counting it out of one and into the other. The group listings read the stored
 * tallies, except that a filter by annotation counts the reports themselves. The constructor
 * migrates the schema before any other call can use the pool.
 */
#include "Store.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "Text.h"
#include "Tokens.h"

namespace server {

namespace {

// The schema, version by version. {ID} and {BLOB} are the two words the
// databases spell differently.
const char* const Migrations[] = {
    // 1
    R"(CREATE TABLE products (id {ID}, name TEXT NOT NULL UNIQUE);
CREATE TABLE tokens (id {ID}, public_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
  product_id BIGINT REFERENCES products(id), salt {BLOB} NOT NULL, hash {BLOB} NOT NULL,
  created TEXT NOT NULL);
CREATE TABLE sessions (public_id TEXT PRIMARY KEY, token_id BIGINT NOT NULL REFERENCES tokens(id),
  salt {BLOB} NOT NULL, hash {BLOB} NOT NULL, expires TEXT NOT NULL);
CREATE TABLE crash_groups (id {ID}, product_id BIGINT NOT NULL REFERENCES products(id),
  signature TEXT NOT NULL, total BIGINT NOT NULL, first_seen TEXT NOT NULL, last_seen TEXT NOT NULL,
  UNIQUE (product_id, signature));
CREATE INDEX crash_groups_top ON crash_groups (product_id, total DESC, id);
CREATE TABLE group_versions (group_id BIGINT NOT NULL REFERENCES crash_groups(id),
  product_id BIGINT NOT NULL, version TEXT NOT NULL, total BIGINT NOT NULL,
  PRIMARY KEY (group_id, version));
CREATE INDEX group_versions_top ON group_versions (product_id, version, total DESC);
CREATE TABLE group_systems (group_id BIGINT NOT NULL REFERENCES crash_groups(id),
  system TEXT NOT NULL, total BIGINT NOT NULL, PRIMARY KEY (group_id, system));
CREATE TABLE group_days (group_id BIGINT NOT NULL REFERENCES crash_groups(id),
  day TEXT NOT NULL, total BIGINT NOT NULL, PRIMARY KEY (group_id, day));
CREATE TABLE reports (id {ID}, product_id BIGINT NOT NULL REFERENCES products(id),
  group_id BIGINT NOT NULL REFERENCES crash_groups(id), content_hash TEXT NOT NULL,
  version TEXT NOT NULL, system TEXT NOT NULL, crashed TEXT NOT NULL, received TEXT NOT NULL,
  signature TEXT NOT NULL, unresolved INTEGER NOT NULL, text {BLOB} NOT NULL,
  minidump {BLOB}, UNIQUE (product_id, content_hash));
CREATE INDEX reports_by_group ON reports (group_id, id DESC);
CREATE INDEX reports_unresolved ON reports (unresolved, id);
CREATE TABLE annotations (report_id BIGINT NOT NULL REFERENCES reports(id),
  product_id BIGINT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY (report_id, key));
CREATE INDEX annotations_by_value ON annotations (product_id, key, value);
)",
};

// Fills in both placeholders wherever they occur. The search starts again from the front after
// each replacement, so a replacement must not contain the word it replaces, or the loop would not
// end.
std::string Dialect(std::string sql, bool postgres) {
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
  };
  replace("{ID}", postgres ? "BIGSERIAL PRIMARY KEY" : "INTEGER PRIMARY KEY");
  replace("{BLOB}", postgres ? "BYTEA" : "BLOB");
  return sql;
}

// Cuts a script at its semicolons and drops them: "A; B;" gives "A" and " B". It knows nothing of
// quotes or comments, so a migration may not hold a semicolon inside a literal or a trigger body,
// and text after the last semicolon is not returned.
std::vector<std::string> Statements(const std::string& script) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = script.find(';', start)) != std::string::npos; start = at + 1)
    out.push_back(script.substr(start, at - start));
  return out;
}

// These words are stored in tokens.kind and compared as text by CheckToken and CheckSession, so
// changing one here means changing it there and in existing rows.
const char* KindName(TokenKind kind) { return kind == TokenKind::Upload ? "upload" : "viewer"; }

// A time some hours from now, in the form NowUtc writes.
std::string HoursFromNow(int hours) {
  // The result is fixed-width UTC text with the largest unit first, so comparing two such texts in
  // SQL, as the session queries do with expires, also compares the times.
  time_t when = time(nullptr) + time_t(hours) * 3600;
  struct tm t;
  gmtime_r(&when, &t);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
  return text;
}

}  // namespace

// A connection of the pool, for the length of one call.
class Store::Lease {
 public:
  // Waits until a connection is idle or another may be opened. A thread that already holds a Lease
  // must not ask for a second: with connections_ at 1 it would wait for itself. Helpers such as
  // ProductId and Count therefore work on the Connection& of their caller.
  explicit Lease(Store& store) : store_(store) {
    std::unique_lock<std::mutex> lock(store.mutex_);
    // An idle connection, or a new one while there are fewer than allowed.
    store.free_.wait(lock,
                     [&] { return !store.pool_.empty() || store.open_ < store.connections_; });
    // The place is counted before the mutex is let go, because connecting is slow and must not
    // hold up the others. With a limit of 4 and 3 open, this lease takes the fourth place at once,
    // and a thread arriving during Open waits instead of opening a fifth.
    if (store.pool_.empty()) {
      ++store.open_;
      lock.unlock();
      try {
        c_ = store.Open();
      } catch (...) {
        // A constructor that throws gets no destructor call, so the place has to be given back
        // here. The wake-up lets a waiting thread try to connect in its turn; without it that
        // thread could sleep although a place is free.
        std::lock_guard<std::mutex> again(store.mutex_);
        --store.open_;
        store.free_.notify_one();
        throw;
      }
      return;
    }
    // Takes the connection returned last. The mutex is still held here, so no other thread can
    // take the same one.
    c_ = std::move(store.pool_.back());
    store.pool_.pop_back();
  }
  // Gives back either the connection or, when it is broken, its place under the limit. Both make
  // the condition of the wait true for one thread, so one is woken in either case.
  ~Lease() {
    std::lock_guard<std::mutex> lock(store_.mutex_);
    if (c_->Healthy())
      store_.pool_.push_back(std::move(c_));
    else
      --store_.open_;  // the next lease connects again
    store_.free_.notify_one();
  }
  Connection& operator*() { return *c_; }
  Connection* operator->() { return c_.get(); }

 private:
  Store& store_;
  std::unique_ptr<Connection> c_;
};

Store::Store(const std::string& dataDir, const std::string& url, int connections)
    : url_(url), sqlitePath_(dataDir + "/pelorin.sqlite3"), connections_(connections) {
  // The first connection is opened and migrated before it enters the pool, and a failure of either
  // leaves no Store behind. url_ and sqlitePath_ must be set by then, since Open reads them.
  std::unique_ptr<Connection> c = Open();
  Migrate(*c);
  pool_.push_back(std::move(c));
  // The connection just pooled counts against the limit like those a Lease opens. No lock is
  // needed, as no other thread can know the object yet.
  open_ = 1;
}

Store::~Store() = default;

// SQLite allows one writer at a time, so the writers of this process queue on writer_; for
// PostgreSQL the returned lock is empty and holds nothing. The caller must keep the result in a
// variable, since a discarded one unlocks at once. Callers take it after their Lease, which means
// it is released before the connection goes back to the pool.
std::unique_lock<std::mutex> Store::Writing(Connection& c) {
  std::unique_lock<std::mutex> lock(writer_, std::defer_lock);
  if (!c.Postgres()) lock.lock();
  return lock;
}

std::unique_ptr<Connection> Store::Open() { return Connect(url_, sqlitePath_); }

// Brings the database from the version it records up to SchemaVersion. The scripts and the new
// version number are written in one transaction, so a failed script does not leave a number that
// claims it ran.
void Store::Migrate(Connection& c) {
  InTransaction(c, [&] {
    // One process migrates at a time; the others wait and find it done.
    if (c.Postgres()) c.Query("SELECT pg_advisory_xact_lock(8470)");
    // This comes after the advisory lock so that two processes starting on an empty PostgreSQL
    // database do not create the table at the same time. The lock is tied to the transaction and
    // ends with it.
    c.Query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    std::vector<SqlRow> rows = c.Query("SELECT version FROM schema_version");
    // No row means an empty database, taken as version 0. The table holds a single row: the first
    // run inserts it and later runs update it, which is why the UPDATE below needs no WHERE.
    int64_t version = rows.empty() ? 0 : AsInt(rows[0][0]);
    if (version > SchemaVersion)
      throw DatabaseError("the database has schema version " + std::to_string(version) +
                          ", newer than this program's " + std::to_string(SchemaVersion));
    // Migrations[v] leads from version v to v + 1, so an empty database starts with entry 0 and
    // one at version 1 would start with entry 1. A new script goes at the end of the array
    // together with a higher SchemaVersion. Pieces of nothing but spaces and line breaks are not
    // sent.
    for (int64_t v = version; v < SchemaVersion; ++v)
      for (const std::string& s : Statements(Dialect(Migrations[v], c.Postgres())))
        if (s.find_first_not_of(" \n") != std::string::npos) c.Query(s);
    if (rows.empty())
      c.Query("INSERT INTO schema_version (version) VALUES (?)", {Int(SchemaVersion)});
    else
      c.Query("UPDATE schema_version SET version = ?", {Int(SchemaVersion)});
  });
}

// Returns 0 for an unknown product when `create` is false; the databases hand out ids from 1, so 0
// cannot be a real one. With `create` the caller must be in a position to write.
int64_t Store::ProductId(Connection& c, const std::string& product, bool create) {
  std::vector<SqlRow> rows = c.Query("SELECT id FROM products WHERE name = ?", {Text(product)});
  if (!rows.empty()) return AsInt(rows[0][0]);
  if (!create) return 0;
  // Another writer may have added the name since the SELECT. Setting the name to itself changes
  // nothing, but makes RETURNING yield the existing id, where DO NOTHING would yield no row and
  // leave rows[0] out of range.
  rows = c.Query(
      "INSERT INTO products (name) VALUES (?) ON CONFLICT (name) DO UPDATE SET name = "
      "excluded.name RETURNING id",
      {Text(product)});
  return AsInt(rows[0][0]);
}

// Makes a token and returns its text. The row holds the public id, a salt and a salted hash of the
// secret, so the full text cannot be read back from the database later and has to be kept by the
// caller.
std::string Store::AddToken(TokenKind kind, const std::string& product) {
  Lease c(*this);
  TokenParts parts = NewToken();
  std::string salt = RandomBytes(16);
  auto writing = Writing(*c);
  InTransaction(*c, [&] {
    // An upload token belongs to a product, which is made here if it is new; a viewer token keeps
    // a null product_id and `product` is ignored for it.
    SqlValue productId = Null();
    if (kind == TokenKind::Upload) productId = Int(ProductId(*c, product, true));
    c->Query(
        "INSERT INTO tokens (public_id, kind, product_id, salt, hash, created) VALUES (?, ?, ?, "
        "?, ?, ?)",
        {Text(parts.PublicId), Text(KindName(kind)), productId, Blob(salt),
         Blob(HashSecret(salt, parts.Secret)), Text(NowUtc())});
  });
  return TokenText(parts);
}

// Finds the row by the public half of the token, then compares the hash of the secret half made
// with the stored salt. A malformed token, an unknown id and a wrong secret all return before
// Known is set, so callers cannot tell them apart.
Access Store::CheckToken(const std::string& token) {
  Access access;
  TokenParts parts;
  if (!SplitToken(token, &parts)) return access;
  Lease c(*this);
  // A LEFT JOIN, because a viewer token has no product and an inner join would lose its row.
  std::vector<SqlRow> rows = c->Query(
      "SELECT t.id, t.kind, t.salt, t.hash, p.name FROM tokens t LEFT JOIN products p ON p.id = "
      "t.product_id WHERE t.public_id = ?",
      {Text(parts.PublicId)});
  if (rows.empty()) return access;
  const SqlRow& row = rows[0];
  if (!SameHash(HashSecret(AsText(row[2]), parts.Secret), AsText(row[3]))) return access;
  access.Known = true;
  access.TokenId = AsInt(row[0]);
  access.Kind = AsText(row[1]) == "upload" ? TokenKind::Upload : TokenKind::Viewer;
  access.Product = AsText(row[4]);
  return access;
}

// Starts a session for a token already checked by the caller and returns the text for the cookie.
// It is built like a token: a public id to look it up, and a secret of which the salted hash is
// stored.
std::string Store::NewSession(int64_t tokenId) {
  Lease c(*this);
  TokenParts parts = NewToken();
  std::string salt = RandomBytes(16);
  auto writing = Writing(*c);
  InTransaction(*c, [&] {
    // Expired sessions are cleared whenever a new one is made, so no separate clean-up is needed.
    // CheckSession tests the time itself and does not depend on this.
    c->Query("DELETE FROM sessions WHERE expires < ?", {Text(NowUtc())});
    c->Query(
        "INSERT INTO sessions (public_id, token_id, salt, hash, expires) VALUES (?, ?, ?, ?, ?)",
        {Text(parts.PublicId), Int(tokenId), Blob(salt), Blob(HashSecret(salt, parts.Secret)),
         Text(HoursFromNow(12))});
  });
  return TokenText(parts);
}

// Accepts a cookie whose session has not expired, whose token is still in the table as a viewer
// token, and whose secret matches. A session made at 08:00:00 is accepted until just before
// 20:00:00, since expires must be greater than now.
Access Store::CheckSession(const std::string& cookie) {
  Access access;
  TokenParts parts;
  if (!SplitToken(cookie, &parts)) return access;
  Lease c(*this);
  std::vector<SqlRow> rows = c->Query(
      "SELECT s.token_id, s.salt, s.hash, t.kind FROM sessions s JOIN tokens t ON t.id = "
      "s.token_id WHERE s.public_id = ? AND s.expires > ?",
      {Text(parts.PublicId), Text(NowUtc())});
  if (rows.empty() || AsText(rows[0][3]) != "viewer") return access;
  if (!SameHash(HashSecret(AsText(rows[0][1]), parts.Secret), AsText(rows[0][2]))) return access;
  access.Known = true;
  access.Kind = TokenKind::Viewer;
  access.TokenId = AsInt(rows[0][0]);
  return access;
}

// A malformed cookie or an unknown session is quietly ignored. The single statement needs no
// transaction of its own, only its turn among the writers.
void Store::EndSession(const std::string& cookie) {
  TokenParts parts;
  if (!SplitToken(cookie, &parts)) return;
  Lease c(*this);
  auto writing = Writing(*c);
  c->Query("DELETE FROM sessions WHERE public_id = ?", {Text(parts.PublicId)});
}

// Adds `delta` to the group's total and to its tallies by version, system and day: 1 when a report
// joins the group, -1 when it leaves. Of `r` it reads just Version and System, which is what lets
// Resymbolized pass a report with nothing else filled in. Run it in the transaction that changes
// the report, so that tallies and reports agree.
void Store::Count(Connection& c, int64_t product, int64_t group, const NewReport& r,
                  const std::string& received, int delta) {
  // The seen times can only widen here, even when `delta` is -1; Resymbolized narrows them itself
  // once the report has left.
  const char* groups =
      "UPDATE crash_groups SET total = total + ?, first_seen = CASE WHEN ? < first_seen THEN ? "
      "ELSE first_seen END, last_seen = CASE WHEN ? > last_seen THEN ? ELSE last_seen END WHERE "
      "id = ?";
  // A tally that drops to zero keeps its row: a version with total 1 and a delta of -1 ends at 0.
  // The queries that list versions, systems and groups by their tallies therefore ask for total >
  // 0.
  const char* versions =
      "INSERT INTO group_versions (group_id, product_id, version, total) VALUES (?, ?, ?, ?) ON "
      "CONFLICT (group_id, version) DO UPDATE SET total = group_versions.total + excluded.total";
  const char* systems =
      "INSERT INTO group_systems (group_id, system, total) VALUES (?, ?, ?) ON CONFLICT "
      "(group_id, system) DO UPDATE SET total = group_systems.total + excluded.total";
  const char* days =
      "INSERT INTO group_days (group_id, day, total) VALUES (?, ?, ?) ON CONFLICT (group_id, "
      "day) DO UPDATE SET total = group_days.total + excluded.total";
  // Each question mark takes its own value, so `received` appears four times, once for each mark
  // in the two CASE expressions. The order of the values must follow the order of the marks.
  std::vector<SqlValue> p1 = {Int(delta),     Text(received), Text(received),
                              Text(received), Text(received), Int(group)};
  std::vector<SqlValue> p2 = {Int(group), Int(product), Text(r.Version), Int(delta)};
  std::vector<SqlValue> p3 = {Int(group), Text(r.System), Int(delta)};
  std::vector<SqlValue> p4 = {Int(group), Text(DayOf(received)), Int(delta)};
  if (c.Postgres()) {
    // One round trip for the four: PostgreSQL runs writing WITH clauses.
    std::vector<SqlValue> all = p1;
    // The values are joined in the order the statements appear in the text: 6 for the group, then
    // 4, 3 and 3, which makes 16. Moving a clause means moving its values too. The clauses write
    // to different tables, so it does not matter that none of them sees the changes of the others.
    for (auto* more : {&p2, &p3, &p4}) all.insert(all.end(), more->begin(), more->end());
    c.Query(std::string("WITH g AS (") + groups + "), v AS (" + versions + "), s AS (" + systems +
                ") " + days,
            all);
    return;
  }
  c.Query(groups, p1);
  c.Query(versions, p2);
  c.Query(systems, p3);
  c.Query(days, p4);
}

namespace {

// A PostgreSQL array literal of texts: every element quoted, with its `"`
// and `\` escaped, so that any text is one element as it is.
std::string ArrayOf(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const std::string& item : items) {
    // Longer than the opening brace means an element came before. The texts a"b and c become
    // {"a\"b","c"}, and an empty list becomes {}. With the quotes, an empty text or the word NULL
    // stays a text.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

// New reports to a statement, and their text: bounded, so that an upload of
// very many small reports, or ingest of very large ones, is a few statements
// of a reasonable size.
const size_t ReportsPerStatement = 1000;
// 64 MiB. The size is tested before a text is added, so a statement can exceed this by its last
// report.
const size_t TextPerStatement = size_t(64) << 20;

}  // namespace

// The PostgreSQL way of AddReports: one query finds the reports already stored, then one statement
// for each slice of new ones writes everything about them. It must run inside the caller's
// transaction, because it throws to have the whole batch undone and repeated. The minidump goes to
// the first new report, and is not stored when none is new.
std::vector<StoredReport> Store::AddReportsAtOnce(Connection& c, int64_t product,
                                                  const std::vector<NewReport>& reports,
                                                  const std::string& minidump,
                                                  const std::string& received) {
  std::vector<StoredReport> out(reports.size());
  if (reports.empty()) return out;
  // Which are stored already: one round trip for the batch.
  std::unordered_map<std::string, StoredReport> known;
  {
    std::vector<std::string> hashes;
    for (const NewReport& r : reports) hashes.push_back(r.Hash);
    for (const SqlRow& row : c.Query("SELECT content_hash, id, group_id FROM reports WHERE "
                                     "product_id = ?::bigint AND content_hash = ANY(?::text[])",
                                     {Int(product), Text(ArrayOf(hashes))}))
      known[AsText(row[0])] = StoredReport{AsInt(row[1]), AsInt(row[2]), false};
  }
  // The new ones, each text once: a report given twice is new the first time.
  std::vector<size_t> fresh;
  {
    // For the hashes A, B, A with B already stored, `fresh` becomes {0}: B is known, and the
    // second A is refused by the set. This matters for the counts, as the statement adds to a
    // group for every report it is given.
    std::unordered_set<std::string> seen;
    for (size_t i = 0; i < reports.size(); ++i)
      if (!known.count(reports[i].Hash) && seen.insert(reports[i].Hash).second) fresh.push_back(i);
  }
  // Each statement: the groups counted (made when new, in the order the
  // reports first name them), the reports in their order, their tallies
  // per version, system and day summed per group, and their annotations.
  // When another writer stored one of the reports meanwhile, nothing of the
  // batch may stay: the transaction runs again, and finds it stored.
  const char* insert =
      "WITH x AS (SELECT * FROM unnest(?::text[], ?::text[], ?::text[], ?::text[], ?::text[], "
      "?::integer[], ?::integer[], ?::integer[]) WITH ORDINALITY AS x(hash, signature, version, "
      "system, crashed, unresolved, at, length, n)), "
      "g AS (INSERT INTO crash_groups (product_id, signature, total, first_seen, last_seen) "
      "SELECT ?::bigint, signature, COUNT(*), ?::text, ?::text FROM x GROUP BY signature ORDER BY "
      "MIN(n) ON CONFLICT (product_id, signature) DO UPDATE SET total = crash_groups.total + "
      "excluded.total, first_seen = CASE WHEN excluded.first_seen < crash_groups.first_seen THEN "
      "excluded.first_seen ELSE crash_groups.first_seen END, last_seen = CASE WHEN "
      "excluded.last_seen > crash_groups.last_seen THEN excluded.last_seen ELSE "
      "crash_groups.last_seen END RETURNING id, signature), "
      "r AS (INSERT INTO reports (product_id, group_id, content_hash, version, system, crashed, "
      "received, signature, unresolved, text, minidump) SELECT ?::bigint, g.id, x.hash, "
      "x.version, x.system, x.crashed, ?::text, x.signature, x.unresolved, substring(?::bytea FROM "
      "x.at FOR x.length), "
      "CASE WHEN x.n = 1 THEN ?::bytea END FROM x JOIN g ON g.signature = x.signature ORDER BY "
      "x.n ON CONFLICT (product_id, content_hash) DO NOTHING RETURNING id, group_id, "
      "content_hash, version, system), "
      "v AS (INSERT INTO group_versions (group_id, product_id, version, total) SELECT group_id, "
      "?::bigint, version, COUNT(*) FROM r GROUP BY group_id, version ON CONFLICT (group_id, "
      "version) DO UPDATE SET total = group_versions.total + excluded.total), "
      "s AS (INSERT INTO group_systems (group_id, system, total) SELECT group_id, system, "
      "COUNT(*) FROM r GROUP BY group_id, system ON CONFLICT (group_id, system) DO UPDATE SET "
      "total = group_systems.total + excluded.total), "
      "d AS (INSERT INTO group_days (group_id, day, total) SELECT group_id, ?::text, COUNT(*) "
      "FROM r GROUP BY group_id ON CONFLICT (group_id, day) DO UPDATE SET total = "
      "group_days.total + excluded.total), "
      "a AS (INSERT INTO annotations (report_id, product_id, key, value) SELECT r.id, ?::bigint, "
      "k.key, k.value FROM unnest(?::text[], ?::text[], ?::text[]) WITH ORDINALITY AS k(hash, "
      "key, value, n) JOIN r ON r.content_hash = k.hash ORDER BY k.n) "
      "SELECT content_hash, id, group_id FROM r";
  // The inner loop moves `last` to the end of the slice. `texts` is empty at its start, so it
  // takes at least one report however large, and the outer loop makes progress. 2500 small reports
  // go out as 1000, 1000 and 500.
  for (size_t first = 0, last = 0; first < fresh.size(); first = last) {
    std::vector<std::string> hash, signature, version, system, crashed, unresolved, at, length;
    // The texts one after the other in one bytea: an array of them would be
    // parsed element by element, at several times the cost.
    std::string texts;
    std::vector<std::string> noteHash, noteKey, noteValue;
    for (last = first; last < fresh.size() && last - first < ReportsPerStatement &&
                       texts.size() < TextPerStatement;
         ++last) {
      const NewReport& r = reports[fresh[last]];
      hash.push_back(r.Hash);
      signature.push_back(r.Signature);
      version.push_back(r.Version);
      system.push_back(r.System);
      crashed.push_back(r.Crashed);
      unresolved.push_back(std::to_string(r.Unresolved));
      // substring counts bytes from 1, hence the + 1, and the position must be noted before the
      // text is appended. Texts of 3 and 2 bytes get positions 1 and 4 with lengths 3 and 2.
      at.push_back(std::to_string(texts.size() + 1));
      length.push_back(std::to_string(r.Text.size()));
      texts += r.Text;
      // A key given twice keeps its last value.
      std::map<std::string, std::string> notes;
      // The annotations are inserted without ON CONFLICT, so a repeated key would break the
      // primary key and fail the statement. The map settles the last value, and the second loop
      // emits a key where it first appears and then erases it: a=1, b=2, a=3 gives a=3, b=2.
      for (const auto& note : r.Notes) notes[note.first] = note.second;
      for (const auto& note : r.Notes) {
        auto found = notes.find(note.first);
        if (found == notes.end()) continue;
        noteHash.push_back(r.Hash);
        noteKey.push_back(found->first);
        noteValue.push_back(found->second);
        notes.erase(found);
      }
    }
    // The values follow the question marks of `insert` from top to bottom. The row number n starts
    // at 1 again in each statement, so the test for the first slice is needed as well: without it,
    // the first report of every slice would get the minidump.
    std::vector<SqlRow> rows =
        c.Query(insert, {Text(ArrayOf(hash)),
                         Text(ArrayOf(signature)),
                         Text(ArrayOf(version)),
                         Text(ArrayOf(system)),
                         Text(ArrayOf(crashed)),
                         Text(ArrayOf(unresolved)),
                         Text(ArrayOf(at)),
                         Text(ArrayOf(length)),
                         Int(product),
                         Text(received),
                         Text(received),
                         Int(product),
                         Text(received),
                         Blob(texts),
                         first == 0 && !minidump.empty() ? Blob(minidump) : Null(),
                         Int(product),
                         Text(DayOf(received)),
                         Int(product),
                         Text(ArrayOf(noteHash)),
                         Text(ArrayOf(noteKey)),
                         Text(ArrayOf(noteValue))});
    // Reports that hit the conflict return no row, while the group totals have already counted
    // them. Going on would leave those totals too high, so the exception abandons the transaction
    // and Retry marks it as worth running again.
    if (rows.size() != last - first) {
      DatabaseError raced("a report was stored by another writer meanwhile");
      raced.Retry = true;
      throw raced;
    }
    for (const SqlRow& row : rows)
      known[AsText(row[0])] = StoredReport{AsInt(row[1]), AsInt(row[2]), false};
  }
  for (size_t i = 0; i < reports.size(); ++i) {
    // A hash was either found by the first query or returned by an insert, so `at` finds them all.
    // A repeated report gets the id of its first occurrence, and New is then set just for the
    // positions in `fresh`.
    out[i] = known.at(reports[i].Hash);
    out[i].New = false;
  }
  for (size_t i : fresh) out[i].New = true;
  return out;
}

// Returns one entry for each report given, in the same order, with New telling whether this call
// stored it. The hash decides: a report with a hash the product already has gets the old id and
// group, and changes no tally.
std::vector<StoredReport> Store::AddReports(const std::string& product,
                                            const std::vector<NewReport>& reports,
                                            const std::string& minidump,
                                            const std::string& received) {
  Lease c(*this);
  auto writing = Writing(*c);
  return InTransaction(*c, [&] {
    // Declared inside the transaction's function, so that a repeated run starts with an empty
    // result instead of adding to the entries of the abandoned one.
    std::vector<StoredReport> out;
    int64_t productId = ProductId(*c, product, true);
    if (c->Postgres()) return AddReportsAtOnce(*c, productId, reports, minidump, received);
    // Starts as true when there is no minidump. Otherwise it stays false until a row is really
    // inserted, so the minidump goes to the first new report and not to one that was stored
    // before.
    bool dumpStored = minidump.empty();
    for (const NewReport& r : reports) {
      StoredReport stored;
      std::vector<SqlRow> rows =
          c->Query("SELECT id, group_id FROM reports WHERE product_id = ? AND content_hash = ?",
                   {Int(productId), Text(r.Hash)});
      if (rows.empty()) {
        // The group first (made with no reports when it is new), then the
        // report; a report that another writer stored meanwhile inserts
        // nothing and is an old one.
        rows = c->Query(
            "INSERT INTO crash_groups (product_id, signature, total, first_seen, last_seen) "
            "VALUES (?, ?, 0, ?, ?) ON CONFLICT (product_id, signature) DO UPDATE SET total = "
            "crash_groups.total RETURNING id",
            {Int(productId), Text(r.Signature), Text(received), Text(received)});
        // The group row comes first because the report refers to its id. It starts with a total of
        // 0, and Count below adds the 1; for an existing group the update changes nothing and
        // serves to return the id.
        int64_t group = AsInt(rows[0][0]);
        rows = c->Query(
            "INSERT INTO reports (product_id, group_id, content_hash, version, system, crashed, "
            "received, signature, unresolved, text, minidump) VALUES (?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?) ON CONFLICT (product_id, content_hash) DO NOTHING RETURNING id",
            {Int(productId), Int(group), Text(r.Hash), Text(r.Version), Text(r.System),
             Text(r.Crashed), Text(received), Text(r.Signature), Int(r.Unresolved), Blob(r.Text),
             dumpStored ? Null() : Blob(minidump)});
        if (!rows.empty()) {
          dumpStored = true;
          stored.Id = AsInt(rows[0][0]);
          stored.Group = group;
          stored.New = true;
          // Reached only after a real insert, so a report found stored is not counted twice.
          Count(*c, productId, group, r, received, 1);
          for (const auto& note : r.Notes)
            c->Query(
                "INSERT INTO annotations (report_id, product_id, key, value) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (report_id, key) DO UPDATE SET value = excluded.value",
                {Int(stored.Id), Int(productId), Text(note.first), Text(note.second)});
        } else {
          rows =
              c->Query("SELECT id, group_id FROM reports WHERE product_id = ? AND content_hash = ?",
                       {Int(productId), Text(r.Hash)});
        }
      }
      // For an old report `rows` now holds id and group_id, from the first query or from the one
      // repeated after the conflict; a new report has both filled in already.
      if (!stored.New) {
        stored.Id = AsInt(rows[0][0]);
        stored.Group = AsInt(rows[0][1]);
      }
      out.push_back(stored);
    }
    return out;
  });
}

std::vector<std::string> Store::Products() {
  Lease c(*this);
  std::vector<std::string> out;
  for (const SqlRow& row : c->Query("SELECT name FROM products ORDER BY name"))
    out.push_back(AsText(row[0]));
  return out;
}

// Lists the groups of a product with the most reports first, equal counts by id. An annotation key
// takes precedence and may be combined with a version; a version alone uses its tally; otherwise
// the group's total counts. An unknown product gives an empty list and is not created.
std::vector<GroupRow> Store::Groups(const GroupFilter& f) {
  Lease c(*this);
  int64_t productId = ProductId(*c, f.Product, false);
  std::vector<GroupRow> out;
  if (productId == 0) return out;
  std::vector<SqlRow> rows;
  SqlValue limit = Int(f.Limit);
  if (!f.Key.empty()) {
    // Counted over the reports that carry the annotation.
    std::string sql =
        "SELECT g.id, g.signature, COUNT(*), MIN(r.received), MAX(r.received) FROM annotations a "
        "JOIN reports r ON r.id = a.report_id JOIN crash_groups g ON g.id = r.group_id WHERE "
        "a.product_id = ? AND a.key = ? AND a.value = ?";
    // Here the count and the seen times cover the matching reports alone. An added version
    // condition must put its value after these three and before the limit, as the marks are filled
    // in order.
    std::vector<SqlValue> params = {Int(productId), Text(f.Key), Text(f.Value)};
    if (!f.Version.empty()) {
      sql += " AND r.version = ?";
      params.push_back(Text(f.Version));
    }
    sql += " GROUP BY g.id, g.signature ORDER BY COUNT(*) DESC, g.id LIMIT ?";
    params.push_back(limit);
    rows = c->Query(sql, params);
  } else if (!f.Version.empty()) {
    // The count is that of the version, but the seen times are those of the whole group. Groups
    // whose tally for the version fell to zero are left out.
    rows = c->Query(
        "SELECT g.id, g.signature, v.total, g.first_seen, g.last_seen FROM group_versions v JOIN "
        "crash_groups g ON g.id = v.group_id WHERE v.product_id = ? AND v.version = ? AND "
        "v.total > 0 ORDER BY v.total DESC, g.id LIMIT ?",
        {Int(productId), Text(f.Version), limit});
  } else {
    rows = c->Query(
        "SELECT id, signature, total, first_seen, last_seen FROM crash_groups WHERE product_id = "
        "? AND total > 0 ORDER BY total DESC, id LIMIT ?",
        {Int(productId), limit});
  }
  // Also needed for the query below, whose IN list would otherwise be empty.
  if (rows.empty()) return out;
  // One more query fetches the versions of all listed groups, with a mark for each id: three
  // groups give "?, ?, ?". `at` leads from a group id back to its position in `out`, so the rows
  // may come in any order of groups.
  std::string in;
  std::vector<SqlValue> ids;
  std::map<int64_t, size_t> at;
  for (const SqlRow& row : rows) {
    GroupRow g;
    g.Id = AsInt(row[0]);
    g.Product = f.Product;
    g.Signature = AsText(row[1]);
    g.Count = AsInt(row[2]);
    g.FirstSeen = AsText(row[3]);
    g.LastSeen = AsText(row[4]);
    // Noted before the push, when the size of `out` is the index the new row will get.
    at[g.Id] = out.size();
    out.push_back(std::move(g));
    in += in.empty() ? "?" : ", ?";
    ids.push_back(Int(out.back().Id));
  }
  for (const SqlRow& row : c->Query("SELECT group_id, version FROM group_versions WHERE group_id "
                                    "IN (" +
                                        in + ") AND total > 0 ORDER BY total DESC, version",
                                    ids))
    out[at[AsInt(row[0])]].Versions.push_back(AsText(row[1]));
  return out;
}

// Unlike the listings this does not ask for a positive total, so a group that has lost its reports
// can still be opened by its id. Versions is left empty; GroupVersions gives them with their
// counts.
std::optional<GroupRow> Store::Group(int64_t id) {
  Lease c(*this);
  std::vector<SqlRow> rows = c->Query(
      "SELECT g.id, p.name, g.signature, g.total, g.first_seen, g.last_seen FROM crash_groups g "
      "JOIN products p ON p.id = g.product_id WHERE g.id = ?",
      {Int(id)});
  if (rows.empty()) return std::nullopt;
  GroupRow g;
  g.Id = AsInt(rows[0][0]);
  g.Product = AsText(rows[0][1]);
  g.Signature = AsText(rows[0][2]);
  g.Count = AsInt(rows[0][3]);
  g.FirstSeen = AsText(rows[0][4]);
  g.LastSeen = AsText(rows[0][5]);
  return g;
}

// The most frequent version comes first, equal ones in text order. An unknown group simply gives
// an empty list.
std::vector<Tally> Store::GroupVersions(int64_t id) {
  Lease c(*this);
  std::vector<Tally> out;
  for (const SqlRow& row : c->Query("SELECT version, total FROM group_versions WHERE group_id = ? "
                                    "AND total > 0 ORDER BY total DESC, version",
                                    {Int(id)}))
    out.push_back({AsText(row[0]), AsInt(row[1])});
  return out;
}

std::vector<Tally> Store::GroupSystems(int64_t id) {
  Lease c(*this);
  std::vector<Tally> out;
  for (const SqlRow& row : c->Query("SELECT system, total FROM group_systems WHERE group_id = ? "
                                    "AND total > 0 ORDER BY total DESC, system",
                                    {Int(id)}))
    out.push_back({AsText(row[0]), AsInt(row[1])});
  return out;
}

// Tallies by day from `fromDay` on, oldest first, for several groups in one query. A group with no
// such day is missing from the map, and days without a row are not filled in, so a caller drawing
// a chart has to supply the gaps.
std::map<int64_t, std::vector<Tally>> Store::GroupDays(const std::vector<int64_t>& ids,
                                                       const std::string& fromDay) {
  std::map<int64_t, std::vector<Tally>> out;
  if (ids.empty()) return out;
  Lease c(*this);
  std::string in;
  std::vector<SqlValue> params;
  for (int64_t id : ids) {
    in += in.empty() ? "?" : ", ?";
    params.push_back(Int(id));
  }
  // The day's mark stands after the IN list, so its value must follow the ids. Days are compared
  // as text, which requires `fromDay` in the form DayOf gives.
  params.push_back(Text(fromDay));
  for (const SqlRow& row : c->Query("SELECT group_id, day, total FROM group_days WHERE group_id "
                                    "IN (" +
                                        in + ") AND day >= ? ORDER BY day",
                                    params))
    out[AsInt(row[0])].push_back({AsText(row[1]), AsInt(row[2])});
  return out;
}

namespace {
// The order here is the order of the indexes in ReadReportRow, 0 to 8; a change to one needs the
// other. Queries must name the tables r and p, and a further column goes after these, as Report
// does with the text at index 9.
const char ReportColumns[] =
    "r.id, r.group_id, p.name, r.version, r.system, r.crashed, r.received, r.signature, "
    "r.minidump IS NOT NULL";

ReportRow ReadReportRow(const SqlRow& row) {
  ReportRow r;
  r.Id = AsInt(row[0]);
  r.Group = AsInt(row[1]);
  r.Product = AsText(row[2]);
  r.Version = AsText(row[3]);
  r.System = AsText(row[4]);
  r.Crashed = AsText(row[5]);
  r.Received = AsText(row[6]);
  r.Signature = AsText(row[7]);
  // The databases give a truth value as different words, 1 in SQLite and t in PostgreSQL, so the
  // common spellings are accepted.
  std::string dump = AsText(row[8]);
  r.HasMinidump = dump == "1" || dump == "t" || dump == "true";
  return r;
}
}  // namespace

// Newest first by id, that is by order of storing. Text and Notes are left out to keep the list
// light; Report loads them.
std::vector<ReportRow> Store::GroupReports(int64_t id, int limit) {
  Lease c(*this);
  std::vector<ReportRow> out;
  for (const SqlRow& row :
       c->Query(std::string("SELECT ") + ReportColumns +
                    " FROM reports r JOIN products p ON p.id = r.product_id WHERE r.group_id = ? "
                    "ORDER BY r.id DESC LIMIT ?",
                {Int(id), Int(limit)}))
    out.push_back(ReadReportRow(row));
  return out;
}

std::optional<ReportRow> Store::Report(int64_t id) {
  Lease c(*this);
  std::vector<SqlRow> rows =
      c->Query(std::string("SELECT ") + ReportColumns +
                   ", r.text FROM reports r JOIN products p ON p.id = r.product_id WHERE "
                   "r.id = ?",
               {Int(id)});
  if (rows.empty()) return std::nullopt;
  ReportRow r = ReadReportRow(rows[0]);
  r.Text = AsText(rows[0][9]);
  for (const SqlRow& row :
       c->Query("SELECT key, value FROM annotations WHERE report_id = ?", {Int(id)}))
    r.Notes.emplace_back(AsText(row[0]), AsText(row[1]));
  return r;
}

std::optional<std::string> Store::Minidump(int64_t id) {
  Lease c(*this);
  std::vector<SqlRow> rows = c->Query("SELECT minidump FROM reports WHERE id = ?", {Int(id)});
  // An unknown report and a report without a minidump give the same answer.
  if (rows.empty() || !rows[0][0]) return std::nullopt;
  return rows[0][0];
}

int64_t Store::ReportCount() {
  Lease c(*this);
  return AsInt(c->Query("SELECT COUNT(*) FROM reports")[0][0]);
}

std::vector<int64_t> Store::ReportsToReprocess(bool all, const std::string& product) {
  Lease c(*this);
  std::string sql = "SELECT r.id FROM reports r JOIN products p ON p.id = r.product_id WHERE ";
  // The condition that is true for every row keeps the WHERE complete, so that the product can be
  // added with AND in both cases. An empty product stands for all of them.
  sql += all ? "1 = 1" : "r.unresolved > 0";
  std::vector<SqlValue> params;
  if (!product.empty()) {
    sql += " AND p.name = ?";
    params.push_back(Text(product));
  }
  std::vector<int64_t> out;
  for (const SqlRow& row : c->Query(sql + " ORDER BY r.id", params)) out.push_back(AsInt(row[0]));
  return out;
}

// Records the result of symbolizing a report anew. With an unchanged signature just the unresolved
// count is written; with a new one the report is counted out of its old group and into the group
// of the new signature, which is made if needed. A report that is gone by now is passed over.
void Store::Resymbolized(int64_t id, const std::string& signature, int unresolved) {
  Lease c(*this);
  auto writing = Writing(*c);
  InTransaction(*c, [&] {
    std::vector<SqlRow> rows = c->Query(
        "SELECT product_id, group_id, signature, version, system, received FROM reports WHERE id "
        "= ?",
        {Int(id)});
    if (rows.empty()) return;
    int64_t product = AsInt(rows[0][0]), group = AsInt(rows[0][1]);
    NewReport r;
    r.Version = AsText(rows[0][3]);
    r.System = AsText(rows[0][4]);
    std::string received = AsText(rows[0][5]);
    // Stays 0 when the report keeps its group; ids start at 1, so 0 can mark that no group was
    // left.
    int64_t left = 0;
    if (AsText(rows[0][2]) != signature) {
      left = group;
      // The version, system and received time come from the stored report, so this takes back the
      // same tallies that were raised when it was added.
      Count(*c, product, group, r, received, -1);
      rows = c->Query(
          "INSERT INTO crash_groups (product_id, signature, total, first_seen, last_seen) VALUES "
          "(?, ?, 0, ?, ?) ON CONFLICT (product_id, signature) DO UPDATE SET total = "
          "crash_groups.total RETURNING id",
          {Int(product), Text(signature), Text(received), Text(received)});
      group = AsInt(rows[0][0]);
      Count(*c, product, group, r, received, 1);
    }
    // Must come before the update of the old group, whose MIN and MAX would otherwise still see
    // this report. If a group holds reports received on the 1st, 5th and 9th and the first one
    // leaves, first_seen becomes the 5th.
    c->Query("UPDATE reports SET group_id = ?, signature = ?, unresolved = ? WHERE id = ?",
             {Int(group), Text(signature), Int(unresolved), Int(id)});
    // The group it left: when the report was its first or last, the reports
    // it still holds tell the new first or last (none left: they stay).
    if (left)
      c->Query(
          "UPDATE crash_groups SET first_seen = CASE WHEN first_seen = ? THEN COALESCE((SELECT "
          "MIN(received) FROM reports WHERE group_id = ?), first_seen) ELSE first_seen END, "
          "last_seen = CASE WHEN last_seen = ? THEN COALESCE((SELECT MAX(received) FROM reports "
          "WHERE group_id = ?), last_seen) ELSE last_seen END WHERE id = ?",
          {Text(received), Int(left), Text(received), Int(left), Int(left)});
  });
}

// Deletes the reports received at or before `time` and returns how many there were. The comparison
// is between texts, so `time` must be in the form of the received column. Groups and their tallies
// are not touched and go on counting the deleted reports.
int64_t Store::Prune(const std::string& time) {
  Lease c(*this);
  auto writing = Writing(*c);
  return InTransaction(*c, [&] {
    // Annotations refer to reports, so they go first; after the second DELETE the subquery would
    // no longer find the ids.
    c->Query(
        "DELETE FROM annotations WHERE report_id IN (SELECT id FROM reports WHERE received <= ?)",
        {Text(time)});
    // RETURNING gives one row for each deleted report, and their number is the result.
    return int64_t(
        c->Query("DELETE FROM reports WHERE received <= ? RETURNING id", {Text(time)}).size());
  });
}

}  // namespace server
