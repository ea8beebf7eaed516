// The server-side stored procedures and functions of the configuration database,
// written as C++ over the storage interface. Each runs on the caller's transaction and
// is identical on SQLite and PostgreSQL. GUID arguments are canonical GUID text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/database.h"

namespace orv::server {

using OptId = std::optional<int64_t>;  // a number, or NULL

// Every text stored in a column of declared length passes here first, so that both
// engines refuse the same texts with the same message: "<column> is longer than <max>
// characters." Characters are UTF-8 code points, as PostgreSQL counts VARCHAR(n).
void checkLength(const std::string& text, size_t max, const char* column);

// The alias of a registered server, or the empty text when there is none.
std::string GetServerAliasFromID(storage::Database& db, const std::string& aServerID);

// Inserts or updates the registration and files the server into `aFolderID` (its
// ServerInFolder row is replaced; the position takes its default).
void P_SaveServerRegistration(storage::Database& db, const std::string& aServerID,
                              int64_t aServerType, const std::string& aServerAlias,
                              const std::string& aHost, const std::string& aUsername,
                              const std::string& aAddAttributes, const std::string& aTreeAttributes,
                              const std::string& aPassword, OptId aFolderID);

// --- connections of a server ---
// The saves with an id follow one rule: a NULL id creates the row and returns its new
// number; any other id updates that row and returns the id unchanged. An id that names
// no row fails rather than reporting a save that stored nothing.

// A registered database with its options; returns its DatabaseID.
int64_t P_SaveDatabaseAndRegOptions(storage::Database& db, const std::string& aServerID,
                                    const std::string& aDatabase, const std::string& aDisplayName,
                                    const std::string& aUsername, const std::string& aPassword,
                                    const std::string& aRegOptions,
                                    const std::string& aDBDescription, OptId aDatabaseID);

// A connection template with its options; returns its TemplateID.
int64_t P_SaveConnectionTemplateAndOptions(storage::Database& db, const std::string& aServerID,
                                           const std::string& aUsername,
                                           const std::string& aPassword,
                                           const std::string& aRegOptions, OptId aTemplateID);

// The options of a database that the server lists itself, keyed by its name (inserted or
// updated; its project and folder stay as they are).
void P_SaveRegOptionsForDB(storage::Database& db, const std::string& aServerID,
                           const std::string& aDatabaseName, const std::string& aUsername,
                           const std::string& aPassword, const std::string& aRegOptions,
                           const std::string& aDBDescription);

// Deletes. What refers to the deleted rows (favourites) goes with them.
void P_DeleteRegisteredDB(storage::Database& db, const std::string& aServerID, int64_t aDatabaseID);
void P_DeleteServerSideDBOptions(storage::Database& db, const std::string& aServerID,
                                 const std::string& aDatabaseName);
void P_DeleteRegisteredDBsAndOptions(storage::Database& db, const std::string& aServerID);
void P_DeleteConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                int64_t aTemplateID);

// --- favourites ---
// Each makes the connection a favourite in `aFolderID` at `aPos`, or moves it there when
// it already is one: a connection is a favourite at most once.
void P_SaveFavConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                 int64_t aTemplateID, int64_t aFolderID, int64_t aPos);
void P_SaveFavRegisteredDB(storage::Database& db, const std::string& aServerID, int64_t aDatabaseID,
                           int64_t aFolderID, int64_t aPos);
void P_SaveFavServerSideDB(storage::Database& db, const std::string& aServerID,
                           const std::string& aDBName, int64_t aFolderID, int64_t aPos);

// A NULL id inserts a folder with name and parent only (position 0, no tree attributes);
// any other id updates name, parent, position and tree attributes. Returns the id.
int64_t P_SaveFavFolder(storage::Database& db, OptId aFolderID, const std::string& aFolderName,
                        OptId aParentFolder, int64_t aPos, const std::string& aTreeAttributes);

// --- backup and restore projects ---
// Return the project's ProjectID.
int64_t P_SaveBackupProject(storage::Database& db, OptId aProjectID, const std::string& aServerID,
                            const std::string& aDatabase, const std::string& aProjectData);
int64_t P_SaveRestoreProject(storage::Database& db, OptId aProjectID, const std::string& aServerID,
                             const std::string& aDatabase, const std::string& aProjectData);

}  // namespace orv::server
