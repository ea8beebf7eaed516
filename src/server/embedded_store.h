// Opening the embedded configuration database (SQLite) in a directory a client names: the
// checks that keep other users and links away from the saved passwords, and the mode fixes
// for files earlier versions left readable. Serving thread only, like Config.SetConnection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "storage/database.h"

namespace orv::server {

struct EmbeddedStore {
  std::unique_ptr<storage::Database> db;
  std::string file;  // the database file, by its real path
};

// Opens (or creates) `<dir>/orv5config.db`. Directories on the way may be links; the
// database and its companions may not (neither symbolic nor hard links). `prepare` runs on
// the opened database (the schema upgrade) before anything else changes: when the open or
// `prepare` throws, no file's mode has changed and a database file created here is gone
// again.
EmbeddedStore openEmbeddedStore(const std::string& dir,
                                const std::function<void(storage::Database&)>& prepare);

}  // namespace orv::server
