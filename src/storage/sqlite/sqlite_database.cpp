// SQLite driver: one connection, prepared statements kept in a cache by text.
#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <thread>
#include <unordered_map>

#include "common/ascii.h"
#include "storage/database.h"
#include "storage/named_params.h"
#include "storage/sqlite_file.h"

namespace orv::storage {
namespace {

// Runs SQL on one SQLite connection and keeps each prepared statement for reuse under its exact
// text. A call to query() takes an idle cached statement or prepares one, wraps it in a row
// reader, then binds the values by name; execute() drives that reader to its end. Destroying the
// reader gives the statement back, so readers must go before the database does. Lock waits and
// interrupts share one atomic flag, which refuses new work until begin() or rollback() clears it.
class SQLiteDatabase;

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  // Set while a reader holds the statement; binding or stepping it for a second query would
  // disturb the rows still being read.
  bool busy = false;
};

// What the busy handler needs: how long to wait for another connection's lock, and the
// interrupt that ends the wait early (shutdown).
struct BusyWait {
  std::string file;
  // Zero or less means no time limit: only the interrupt then ends the wait.
  std::chrono::milliseconds bound{5000};
  std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);
  std::chrono::steady_clock::time_point since;

  // SQLite's own busy timeout sleeps through an interrupt; this one looks every few ms.
  static int onBusy(void* self, int attempt) {
    auto* w = static_cast<BusyWait*>(self);
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0) w->since = now;
    if (*w->interrupted) return 0;
    if (w->bound.count() > 0 && now - w->since >= w->bound) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 10 ? 1 : 5));
    return 1;
  }
};

[[noreturn]] void fail(sqlite3* db, const BusyWait& wait) {
  int code = sqlite3_errcode(db);
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5,
  // SQLITE_BUSY. A wait cut short by the interrupt is reported as a StorageError, not as a
  // timeout.
  if ((code & 0xff) == SQLITE_BUSY && !*wait.interrupted)
    throw StoreTimeout("The configuration store (SQLite database \"" + wait.file +
                       "\") did not answer within " + waitText(wait.bound) +
                       ": another process holds its lock (" + sqlite::errorText(db) + ").");
  throw StorageError(sqlite::errorText(db));
}

class SQLiteRows final : public Rows {
 public:
  // Exactly one of `cached` and `owned` is set; it decides whether the destructor returns the
  // statement or finalizes it.
  SQLiteRows(sqlite3* db, const BusyWait& wait, CachedStatement* cached, sqlite3_stmt* owned)
      : db_(db),
        wait_(wait),
        cached_(cached),
        stmt_(cached ? cached->stmt : owned),
        owned_(owned) {}
  ~SQLiteRows() override {
    if (owned_) {
      sqlite3_finalize(owned_);
    } else {
      sqlite3_reset(stmt_);
      // A reset keeps the bound values, so without this a parameter left out of the next call
      // would reuse the old one instead of being NULL.
      sqlite3_clear_bindings(stmt_);
      cached_->busy = false;
    }
  }
  bool next() override {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, wait_);
  }
  int columnCount() const override { return sqlite3_column_count(stmt_); }
  bool isNull(int i) const override { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  int64_t getInt(int i) const override {
    if (sqlite3_column_type(stmt_, i) == SQLITE_TEXT) {
      // Text that holds a number (a version kept as text, say) reads as that number.
      std::string_view t = getText(i);
      int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be a number that fits: "42" gives 42, while "42x", "4.2" and empty
      // text throw.
      if (ec != std::errc() || p != t.data() + t.size())
        throw StorageError("\"" + std::string(t) + "\" is not a valid integer value");
      return v;
    }
    return sqlite3_column_int64(stmt_, i);
  }
  double getDouble(int i) const override { return sqlite3_column_double(stmt_, i); }
  std::string_view getText(int i) const override {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length is asked for after the text, since fetching the text may convert the value. The
    // view lasts only until the next step, reset or conversion of that column.
    return p ? std::string_view(p, sqlite3_column_bytes(stmt_, i)) : std::string_view();
  }
  bool getBool(int i) const override { return sqlite3_column_int64(stmt_, i) != 0; }

 private:
  sqlite3* db_;
  const BusyWait& wait_;
  CachedStatement* cached_;
  sqlite3_stmt* stmt_;
  sqlite3_stmt* owned_;
};

class SQLiteDatabase final : public Database {
 public:
  explicit SQLiteDatabase(const std::string& path)
      : handle_(sqlite::open(
            path,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
            std::chrono::seconds(5))),
        db_(handle_.get()) {
    wait_.file = path;
    sqlite3_busy_handler(db_, &BusyWait::onBusy, &wait_);
    sqlite::exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
  }
  ~SQLiteDatabase() override {
    // The statements go first; handle_ closes the connection after this body.
    for (auto& [text, cached] : cache_) sqlite3_finalize(cached.stmt);
  }

  Dialect dialect() const override { return Dialect::SQLite; }

  void setWaitBound(std::chrono::milliseconds bound) override { wait_.bound = bound; }

  std::function<void()> interrupter() override {
    // The flag is set before the running statement is stopped, so the caller cannot slip in
    // another one between the two. The connection must still be open when this is called.
    return [db = db_, flag = interrupted_] {
      *flag = true;
      sqlite3_interrupt(db);
    };
  }

  void runScript(std::string_view sql) override {
    refuseIfInterrupted();
    try {
      sqlite::exec(db_, sql);
    } catch (const StorageError&) {
      if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) fail(db_, wait_);
      throw;
    }
  }

  int64_t execute(std::string_view sql, const Binds& binds) override {
    auto rows = query(sql, binds);
    while (rows->next()) {
    }
    // SQLite counts only INSERT, UPDATE and DELETE here; after other statements the number is
    // still that of the last such change.
    return sqlite3_changes64(db_);
  }

  std::unique_ptr<Rows> query(std::string_view sql, const Binds& binds) override {
    refuseIfInterrupted();
    CachedStatement* cached = nullptr;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_stmt* owned = nullptr;
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.busy) {
      cached = &it->second;
      stmt = cached->stmt;
    } else {
      if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        fail(db_, wait_);
      // Blank or comment-only text prepares without an error but yields no statement.
      if (!stmt) throw StorageError("empty statement");
      if (it == cache_.end()) {
        cached = &cache_.emplace(std::string(sql), CachedStatement{stmt, false}).first->second;
      } else {
        owned = stmt;  // the cached one is in use further up the stack
      }
    }
    if (cached) cached->busy = true;
    // The reader exists before binding starts, so a failed bind still releases the statement
    // through its destructor.
    auto rows = std::make_unique<SQLiteRows>(db_, wait_, cached, owned);
    for (const Bind& b : binds) bindOne(stmt, b);
    return rows;
  }

  // An interrupt stops the work that was running, not the work that starts after it.
  void begin() override {
    *interrupted_ = false;
    // The flag must be cleared first, as this too passes through refuseIfInterrupted(). IMMEDIATE
    // takes the write lock now, so the wait for it falls here and not at the first write.
    execute("BEGIN IMMEDIATE", {});
  }
  // The flag is left alone, so interrupted work cannot be committed.
  void commit() override { execute("COMMIT", {}); }
  void rollback() override {
    *interrupted_ = false;
    execute("ROLLBACK", {});
  }
  bool inTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

 private:
  // sqlite3_interrupt reaches the statements running at that moment; the flag stops the
  // ones after them too, until the work is rolled back.
  void refuseIfInterrupted() const {
    if (*interrupted_) throw StorageError("interrupted");
  }

  void bindOne(sqlite3_stmt* stmt, const Bind& b) {
    std::string key = ":" + std::string(b.name);
    int index = sqlite3_bind_parameter_index(stmt, key.c_str());
    if (index == 0) {
      // Names are matched without regard to case: look through the statement's own.
      std::string lower = common::ascii::lower(key);
      // Parameter indexes start at 1, and 0 means not found. A bind named "id" misses ":ID" in the
      // exact lookup and finds it here; nameless parameters have a null name and are skipped.
      for (int i = 1; i <= sqlite3_bind_parameter_count(stmt) && index == 0; ++i) {
        const char* n = sqlite3_bind_parameter_name(stmt, i);
        if (n && common::ascii::lower(n) == lower) index = i;
      }
      if (index == 0) return;  // the statement does not use this parameter
    }
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            return sqlite3_bind_null(stmt, index);
          else if constexpr (std::is_same_v<T, int64_t>)
            return sqlite3_bind_int64(stmt, index, v);
          else if constexpr (std::is_same_v<T, double>)
            return sqlite3_bind_double(stmt, index, v);
          else
            return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        },
        b.value);
    if (rc != SQLITE_OK) fail(db_, wait_);
  }

  // Lets find() take a string_view without building a string for each lookup.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite::Handle handle_;
  sqlite3* db_;  // handle_'s, for the calls below
  BusyWait wait_;
  std::shared_ptr<std::atomic<bool>> interrupted_ = wait_.interrupted;
  // Readers keep pointers to these entries: a rehash does not move them, but erasing one in use
  // would leave its reader dangling.
  std::unordered_map<std::string, CachedStatement, Hash, std::equal_to<>> cache_;
};

}  // namespace

std::unique_ptr<Database> openSQLite(const std::string& path) {
  return std::make_unique<SQLiteDatabase>(path);
}

}  // namespace orv::storage
