// The server-side stored procedures and functions of the configuration database,
// written as C++ over the storage interface. Each runs on the caller's transaction and
// is identical on SQLite and PostgreSQL. GUID arguments are canonical GUID text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/storage/database.h"

namespace orv::server {

using OptId = std::optional<int64_t>;  // a number, or NULL

// The alias of a registered server, or the empty text when there is none.
std::string GetServerAliasFromID(storage::Database& db, const std::string& aServerID);

// Inserts or updates the registration and files the server into `aFolderID` (its
// ServerInFolder row is replaced; the position takes its default).
void P_SaveServerRegistration(storage::Database& db, const std::string& aServerID,
                              int64_t aServerType, const std::string& aServerAlias,
                              const std::string& aHost, const std::string& aUsername,
                              const std::string& aAddAttributes, const std::string& aTreeAttributes,
                              const std::string& aPassword, OptId aFolderID);

}  // namespace orv::server
