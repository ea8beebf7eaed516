// A consistent copy of a SQLite database file that is in use, through SQLite's online
// backup: it reads on a connection of its own, so the copy holds committed data only,
// whatever transaction the file's owner has open.
#pragma once

#include <atomic>
#include <string>

namespace orv::storage::sqlite {

// Copies the database `source` into `target`, an empty (or new) file. Throws StorageError,
// also when `stop` is set before the copy is complete (it is looked at between steps).
void backupDatabase(const std::string& source, const std::string& target,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace orv::storage::sqlite
