/*
 * Runs one set of `?`-style statements on SQLite or PostgreSQL and returns each row as optional
 * strings. Connect picks the engine; Query binds the values, runs the statement and copies the
 * rows out. Both connections cache prepared statements under the exact SQL text, so a value
 * written into the text would add a cache entry each time. Failed queries become DatabaseError,
 * whose Retry flag decides whether InTransaction runs its body again. A connection has no lock of
 * its own and holds one transaction at a time, so it belongs to one thread at a time.
 */
#include "Database.h"

#include <sqlite3.h>

#include <unordered_map>
#include <pqxx/pqxx>

#include "Text.h"

namespace server {

SqlValue Text(std::string text) { return SqlValue{false, false, std::move(text)}; }
// Goes to the engine as decimal text, 42 as "42". SQLite converts it by the affinity of the column
// it meets, PostgreSQL by the parameter type it infers.
SqlValue Int(int64_t value) { return SqlValue{false, false, std::to_string(value)}; }
SqlValue Blob(std::string bytes) { return SqlValue{false, true, std::move(bytes)}; }
SqlValue Null() { return SqlValue{true, false, {}}; }

// NULL and empty text both give 0; a caller that must tell them from a stored 0 has to look at the
// optional itself.
int64_t AsInt(const std::optional<std::string>& v) { return v && !v->empty() ? std::stoll(*v) : 0; }
std::string AsText(const std::optional<std::string>& v) { return v ? *v : std::string(); }

namespace {

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the close.
      std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw DatabaseError("cannot open " + path + ": " + why);
    }
    // Other processes (a second serve, an ingest) wait for the write lock
    // instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
    Query("PRAGMA journal_mode=WAL");
    Query("PRAGMA synchronous=NORMAL");
    Query("PRAGMA cache_size=-65536");  // 64 MiB
    // SQLite keeps this setting per connection, so it is made at every open.
    Query("PRAGMA foreign_keys=ON");
  }
  ~SqliteConnection() override {
    // Statements go first: sqlite3_close refuses to close a connection that still has some.
    for (auto& s : statements_) sqlite3_finalize(s.second);
    sqlite3_close(db_);
  }

  std::vector<SqlRow> Query(const std::string& sql,
                            const std::vector<SqlValue>& params = {}) override {
    sqlite3_stmt* st = Prepare(sql);
    sqlite3_reset(st);
    // Bindings outlive a reset. Without this, a parameter left out of this call would keep the
    // last call's pointer, bound as SQLITE_STATIC and by now stale.
    sqlite3_clear_bindings(st);
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& p = params[i];
      int at = int(i + 1);
      if (p.Null)
        sqlite3_bind_null(st, at);
      else if (p.Blob)
        sqlite3_bind_blob64(st, at, p.Data.data(), p.Data.size(), SQLITE_STATIC);
      else
        sqlite3_bind_text64(st, at, p.Data.data(), p.Data.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    std::vector<SqlRow> rows;
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        DatabaseError e(std::string("sqlite: ") + sqlite3_errmsg(db_));
        // Only a lock held elsewhere is worth another run; a constraint failure would come back
        // the same.
        e.Retry = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
        sqlite3_reset(st);
        throw e;
      }
      int n = sqlite3_column_count(st);
      SqlRow row(n);
      for (int k = 0; k < n; ++k) {
        int type = sqlite3_column_type(st, k);
        if (type == SQLITE_NULL) continue;
        const void* data = type == SQLITE_BLOB
                               ? sqlite3_column_blob(st, k)
                               : static_cast<const void*>(sqlite3_column_text(st, k));
        // Asked after the fetch above, since sqlite3_column_text may convert the value and the
        // size must be that of the converted text.
        int size = sqlite3_column_bytes(st, k);
        row[k] = std::string(static_cast<const char*>(data), size_t(size));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(st);
    return rows;
  }

  // A transaction that reads first and asks for the write lock later can fail halfway; this one
  // waits for the lock before any work is done.
  void Begin() override { Query("BEGIN IMMEDIATE"); }
  void Commit() override { Query("COMMIT"); }
  void Rollback() override {
    // SQLite ends the transaction itself after some errors, such as a full disk. A ROLLBACK would
    // then fail and hide the first error.
    if (!sqlite3_get_autocommit(db_)) Query("ROLLBACK");
  }
  bool Postgres() const override { return false; }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt* st = nullptr;
    // Compiles only the first statement in the text, so each Query call carries one.
    if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK)
      throw DatabaseError(std::string("sqlite: ") + sqlite3_errmsg(db_) + " in " + sql);
    statements_[sql] = st;
    return st;
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// `?` placeholders made into PostgreSQL's $1, $2, ... (none of our
// statements holds a `?` inside a quoted literal).
std::string Numbered(const std::string& sql) {
  std::string out;
  // "a = ? AND b = ?" becomes "a = $1 AND b = $2"; a value used twice is therefore passed twice.
  int n = 0;
  for (char c : sql) {
    if (c == '?')
      out += "$" + std::to_string(++n);
    else
      out += c;
  }
  return out;
}

class PostgresConnection : public Connection {
 public:
  explicit PostgresConnection(const std::string& url) try : db_(url) {
    // Report texts are compressed as they are stored: LZ4 where the server
    // has it, several times faster than its default at about the same size.
    // The values read back are the same either way.
    try {
      pqxx::nontransaction(db_).exec("SET default_toast_compression = lz4");
    } catch (const pqxx::sql_error&) {
    }
  } catch (const std::exception& e) {
    throw DatabaseError(std::string("cannot connect to PostgreSQL: ") + e.what());
  }

  std::vector<SqlRow> Query(const std::string& sql,
                            const std::vector<SqlValue>& params = {}) override {
    // Sized up front, because values points into these strings; an entry left null is sent as SQL
    // NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].Null) continue;
      // A blob goes in as bytea's hex input form.
      texts[i] = params[i].Blob ? "\\x" + Hex(params[i].Data) : params[i].Data;
      values[i] = texts[i].c_str();
    }
    try {
      pqxx::result r;
      // Each statement is prepared once per connection, then only run.
      auto found = prepared_.find(sql);
      if (found == prepared_.end()) {
        // Entries are not removed, so the map's size gives an unused name: s0, s1 and so on.
        std::string name = "s" + std::to_string(prepared_.size());
        db_.prepare(name, Numbered(sql));
        found = prepared_.emplace(sql, name).first;
      }
      if (work_) {
        r = work_->exec_prepared(found->second, pqxx::prepare::make_dynamic_params(values));
      } else {
        // Outside Begin and Commit each statement takes effect by itself.
        pqxx::nontransaction once(db_);
        r = once.exec_prepared(found->second, pqxx::prepare::make_dynamic_params(values));
      }
      std::vector<SqlRow> rows;
      rows.reserve(r.size());
      for (const auto& row : r) {
        SqlRow out(row.size());
        for (pqxx::row::size_type k = 0; k < row.size(); ++k) {
          if (row[k].is_null()) continue;
          std::string text = row[k].c_str();
          if (r.column_type(k) == 17) {  // bytea, hex output form
            std::string bytes;
            // Skips the leading \x, so \x4142 gives the bytes "AB".
            FromHex(text.substr(2), &bytes);
            text = std::move(bytes);
          }
          out[k] = std::move(text);
        }
        rows.push_back(std::move(out));
      }
      return rows;
    } catch (const pqxx::sql_error& e) {
      DatabaseError error(std::string("postgresql: ") + e.what());
      // After a unique violation the next run can find the row that won. A body that inserts the
      // same key regardless fails for good on its fifth run.
      std::string state = e.sqlstate();
      // serialization failure, deadlock, unique violation of a racing insert
      error.Retry = state == "40001" || state == "40P01" || state == "23505";
      throw error;
    } catch (const pqxx::broken_connection& e) {
      throw DatabaseError(std::string("postgresql: ") + e.what());
    }
  }

  // work_ must be empty here: the new transaction is built before reset drops the old one, and
  // pqxx allows one per connection.
  void Begin() override { work_.reset(new pqxx::work(db_)); }
  void Commit() override {
    try {
      work_->commit();
    } catch (const pqxx::sql_error& e) {
      // Dropped before the throw, so the Rollback that follows in InTransaction finds nothing to
      // do.
      work_.reset();
      DatabaseError error(std::string("postgresql: ") + e.what());
      error.Retry = e.sqlstate() == "40001" || e.sqlstate() == "40P01";
      throw error;
    }
    work_.reset();
  }
  void Rollback() override {
    // Does nothing when no transaction is open, and swallows a failing abort so that the caller's
    // first error survives.
    if (work_) {
      try {
        work_->abort();
      } catch (...) {
      }
      work_.reset();
    }
  }
  bool Postgres() const override { return true; }
  bool Healthy() const override { return db_.is_open(); }

 private:
  pqxx::connection db_;
  // Declared after db_ and so destroyed before it, while the connection still exists.
  std::unique_ptr<pqxx::work> work_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text to its name
};

}  // namespace

std::unique_ptr<Connection> Connect(const std::string& url, const std::string& sqlitePath) {
  if (url.empty()) return std::make_unique<SqliteConnection>(sqlitePath);
  return std::make_unique<PostgresConnection>(url);
}

}  // namespace server
