// The configuration database's schema: creating it in an empty database and bringing
// an older one to the current version. The whole upgrade is one transaction.
#pragma once

#include <string>
#include <string_view>

#include "storage/database.h"

namespace orv::server::schema {

// The version the last step leaves a database at.
int currentVersion();

// Creates the base schema when the database has no Config table yet, then runs the
// upgrade steps from the stored version to the current one and records it.
void upgradeConfigSchema(storage::Database& db);

// An index for every foreign key that no index leads with yet. Part of every open, like
// the change log: indexes change no version number, so older servers still open the store.
void ensureForeignKeyIndexes(storage::Database& db);

// A schema script with the dialect's auto-increment key filled in.
std::string render(std::string_view script, storage::Dialect dialect);

}  // namespace orv::server::schema
