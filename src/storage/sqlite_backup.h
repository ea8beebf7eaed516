// A consistent copy of a SQLite database file that is in use, through SQLite's online
// backup: it reads on a connection of its own, so the copy holds committed data only,
// whatever transaction the file's owner has open.
#pragma once

#include <string>

namespace orv::storage::sqlite {

// Copies the database `source` into `target`, an empty (or new) file. Throws StorageError.
void backupDatabase(const std::string& source, const std::string& target);

}  // namespace orv::storage::sqlite
