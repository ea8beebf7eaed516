// SQLite for both programs: one owner type per handle, opening a file, running a script and
// the error text, so that every part reports SQLite's failures the same way.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace orv::storage::sqlite {

struct Closer {
  // close_v2: statements a caller still holds finish the close when they are finalized.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

struct Finalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// Opens `path` with `flags` (SQLITE_OPEN_*), extended result codes on and the busy timeout
// set. Throws StorageError "Cannot open <label> \"<path>\": <SQLite's message>".
Handle open(const std::string& path, int flags, std::chrono::milliseconds busyTimeout,
            std::string_view label = "database");

// SQLite's message for the last failure on `db`.
std::string errorText(sqlite3* db);

// Runs a script of statements without parameters; throws StorageError with SQLite's message.
void exec(sqlite3* db, std::string_view script);

// Prepares one statement (the first of `sql`); throws StorageError with SQLite's message.
Statement prepare(sqlite3* db, std::string_view sql, const char** tail = nullptr);

}  // namespace orv::storage::sqlite
