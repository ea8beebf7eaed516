// The configuration database as the server sees it: one connection, explicit
// transactions, statements with `:name` parameters and a forward-only row cursor.
// Two drivers sit behind it (SQLite, PostgreSQL). Not thread-safe: one thread at a time
// uses it (the server's serving thread, or a worker while the server's lock is held for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "storage/error.h"

namespace orv::storage {

enum class Dialect { SQLite, PostgreSQL };

// A value bound to a statement parameter. Text is UTF-8.
using Arg = std::variant<std::monostate, int64_t, double, std::string>;

struct Bind {
  std::string_view name;  // without the leading colon; matched without regard to case
  Arg value;
};
using Binds = std::vector<Bind>;

// Forward-only view of a statement's result. Column accessors are valid until next().
class Rows {
 public:
  virtual ~Rows() = default;
  virtual bool next() = 0;
  virtual int columnCount() const = 0;
  virtual bool isNull(int i) const = 0;
  virtual int64_t getInt(int i) const = 0;
  virtual double getDouble(int i) const = 0;
  virtual std::string_view getText(int i) const = 0;
  virtual bool getBool(int i) const = 0;
};

class Database {
 public:
  virtual ~Database() = default;

  virtual Dialect dialect() const = 0;

  // Runs a script of several statements without parameters (schema scripts).
  virtual void runScript(std::string_view sql) = 0;

  // Runs one statement; returns the number of rows it changed.
  virtual int64_t execute(std::string_view sql, const Binds& binds = {}) = 0;

  // Runs one statement that yields rows. The cursor must be dropped before the next
  // statement with the same text runs.
  virtual std::unique_ptr<Rows> query(std::string_view sql, const Binds& binds = {}) = 0;

  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual bool inTransaction() const = 0;

  // A call that may be made from any thread while this database lives: the statement
  // running on it now (or the next one) fails soon. For stopping long work at shutdown.
  virtual std::function<void()> interrupter() { return {}; }

  // How long one statement may wait for the store (a lock held by another session or
  // process, a server that does not answer) before it fails with StoreTimeout; zero for no
  // bound (long work that keeps its own). A PostgreSQL connection that does not answer in
  // time is dropped: its transaction is gone, as inTransaction() then says.
  virtual void setWaitBound(std::chrono::milliseconds bound) { (void)bound; }

  // Whether the transaction that inTransaction() reports is still there, looked at without
  // waiting: false when its connection is known to be lost (a restart, an ended backend).
  virtual bool transactionAlive() { return inTransaction(); }

  // Closes a connection that has no transaction open; the next statement opens one again.
  // For a store that should hold no connection while it has no work (PostgreSQL); nothing
  // for a file.
  virtual void closeConnection() {}

  // Where a server database was told to connect ("host=H port=P dbname=D", never a
  // password): a pooler's address when it goes through one. Empty for a file.
  virtual std::string givenAddress() const { return {}; }

  // Nested atomic sections inside an open transaction.
  void savepoint(std::string_view name);
  void releaseSavepoint(std::string_view name);
  void rollbackToSavepoint(std::string_view name);

  // First column of the first row, or nothing when there is no row or it is null.
  std::optional<int64_t> queryInt(std::string_view sql, const Binds& binds = {});
  bool exists(std::string_view sql, const Binds& binds = {});
};

// `path` is the database file; it is created when missing. WAL, foreign keys on,
// synchronous=FULL so that a commit survives a power cut.
std::unique_ptr<Database> openSQLite(const std::string& path);

// How the PostgreSQL driver uses its connection.
struct PgOptions {
  // The database is reached through a pooler in transaction mode, which may hand each
  // transaction (and each statement outside one) to another server session: nothing may
  // outlive a transaction, so no named prepared statements and no session settings.
  bool pooled = false;
};

// A wait as the store's messages show it: "5 s", "750 ms".
std::string waitText(std::chrono::milliseconds bound);

// `conninfo` is a libpq connection string or URI.
std::unique_ptr<Database> openPostgres(const std::string& conninfo, const PgOptions& options = {});

}  // namespace orv::storage
