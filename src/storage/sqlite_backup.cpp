/*
 * Copies in small steps through two connections of its own; between steps the source is unlocked,
 * so that its writers can go on, and the stop flag is looked at.
 */
#include "storage/sqlite_backup.h"

#include <thread>

#include "storage/error.h"
#include "storage/sqlite_file.h"

namespace orv::storage::sqlite {
namespace {

// Pages per step: a step holds the source's read lock only as long as it copies them.
constexpr int kPagesPerStep = 256;

}  // namespace

void backupDatabase(const std::string& source, const std::string& target,
                    const std::atomic<bool>* stop) {
  Handle from =
      open(source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, std::chrono::seconds(5), "database");
  // Without SQLITE_OPEN_CREATE the target file must already exist.
  Handle to = open(target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, std::chrono::seconds(5),
                   "backup file");
  sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
  // The backup API leaves its errors on the target connection, not the source.
  if (!backup) throw StorageError("Cannot back up \"" + source + "\": " + errorText(to.get()));
  int rc = SQLITE_OK;
  int busyRetries = 0;
  while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    if (stop && *stop) {
      sqlite3_backup_finish(backup);
      throw StorageError("The backup of \"" + source + "\" was stopped before it was complete.");
    }
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // Counts busy results over the whole backup, not in a row: after 500 pauses of 10 ms (5
      // seconds) the next one leaves the loop with `rc` still busy, and the check below throws.
      if (++busyRetries > 500) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    std::string why = sqlite3_errcode(to.get()) != SQLITE_OK ? errorText(to.get())
                                                             : std::string(sqlite3_errstr(rc));
    throw StorageError("Cannot back up \"" + source + "\": " + why);
  }
}

}  // namespace orv::storage::sqlite
