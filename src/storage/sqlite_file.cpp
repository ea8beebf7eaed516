/*
 * Wraps opening, running and compiling in SQLite's C API, so that handles have an owner from the
 * start and error codes become StorageError.
 */
#include "storage/sqlite_file.h"

#include "storage/error.h"

namespace orv::storage::sqlite {

Handle open(const std::string& path, int flags, std::chrono::milliseconds busyTimeout,
            std::string_view label) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before the check, because a failed open usually still yields a handle, which holds the
  // message and must be closed.
  Handle db(raw);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    throw StorageError("Cannot open " + std::string(label) + " \"" + path + "\": " + msg);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), static_cast<int>(busyTimeout.count()));
  return db;
}

std::string errorText(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

void exec(sqlite3* db, std::string_view script) {
  char* err = nullptr;
  std::string text(script);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free() releases the buffer.
    std::string msg = err ? err : errorText(db);
    sqlite3_free(err);
    throw StorageError(msg);
  }
}

Statement prepare(sqlite3* db, std::string_view sql, const char** tail) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, tail) != SQLITE_OK) {
    sqlite3_finalize(raw);
    throw StorageError(errorText(db));
  }
  // Null when `sql` holds only blanks or comments, which SQLite does not count as an error.
  return Statement(raw);
}

}  // namespace orv::storage::sqlite
