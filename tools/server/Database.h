#pragma once
// The server's two databases behind one small interface: SQLite (a file
// under the data directory, the default) and PostgreSQL. Statements are
// written once with `?` placeholders; every value from outside goes in as a
// bound parameter, never into the statement's text.
#include <stdint.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace server {

struct SqlValue {
  bool Null = false;
  bool Blob = false;  // bytes, not text
  std::string Data;
};
SqlValue Text(std::string text);
SqlValue Int(int64_t value);
SqlValue Blob(std::string bytes);
SqlValue Null();

// A result row: each column as text (integers in decimal, blobs as their
// bytes), nullopt for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
  bool Retry = false;  // a conflict with another writer: the transaction may be run again
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::vector<SqlRow> Query(const std::string& sql,
                                    const std::vector<SqlValue>& params = {}) = 0;
  // A transaction that writes (SQLite takes its write lock at once).
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool Postgres() const = 0;
  // False once the connection is lost (the server went away): a pool drops it.
  virtual bool Healthy() const { return true; }
};

// A connection to `url` (postgresql://USER@HOST:PORT/DB), or to the SQLite
// file `sqlitePath` when url is empty.
std::unique_ptr<Connection> Connect(const std::string& url, const std::string& sqlitePath);

// Runs `body` in a write transaction, again (up to a few times) when it
// conflicted with another writer; rolls back on any exception.
template <class Body>
auto InTransaction(Connection& c, Body body) -> decltype(body()) {
  for (int attempt = 0;; ++attempt) {
    c.Begin();
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        c.Commit();
        return;
      } else {
        auto result = body();
        c.Commit();
        return result;
      }
    } catch (const DatabaseError& e) {
      c.Rollback();
      if (!e.Retry || attempt >= 4) throw;
    } catch (...) {
      c.Rollback();
      throw;
    }
  }
}

int64_t AsInt(const std::optional<std::string>& v);
std::string AsText(const std::optional<std::string>& v);

}  // namespace server
