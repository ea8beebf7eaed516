// The favourites procedures: favourite folders and the three link tables that make a
// connection a favourite.
#include <stdexcept>

#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// Insert-or-move for one link table; `keyColumn` is the connection's second key column.
void saveFavourite(storage::Database& db, std::string_view table, std::string_view keyColumn,
                   const std::string& aServerID, storage::Arg key, int64_t aFolderID,
                   int64_t aPos) {
  // Table and column names cannot be bound as parameters, so they are joined into the SQL text.
  // Pass only fixed names here, as the three callers below do; values belong in the binds.
  const std::string t(table), k(keyColumn);
  // The key is a storage::Arg so that the same statements take a number for templates and
  // registered databases, and text for server-side ones.
  storage::Binds binds{
      {"aServerID", aServerID}, {"aKey", std::move(key)}, {"aFolderID", aFolderID}, {"aPos", aPos}};
  // If template 3 is in folder 2 and is saved with folder 5, the update hits its row and moves it,
  // and no insert follows. Only a count of 0 leads to the insert, which keeps one row per
  // connection.
  if (db.execute("UPDATE " + t + " SET FolderID = :aFolderID, Pos = :aPos " +
                     "WHERE ServerID = :aServerID AND " + k + " = :aKey",
                 binds) == 0)
    db.execute("INSERT INTO " + t + " (ServerID, " + k + ", FolderID, Pos) " +
                   "VALUES (:aServerID, :aKey, :aFolderID, :aPos)",
               binds);
}

}  // namespace

void P_SaveFavConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                 int64_t aTemplateID, int64_t aFolderID, int64_t aPos) {
  saveFavourite(db, "FavConnectionTemplates", "TemplateID", aServerID, aTemplateID, aFolderID,
                aPos);
}

void P_SaveFavRegisteredDB(storage::Database& db, const std::string& aServerID, int64_t aDatabaseID,
                           int64_t aFolderID, int64_t aPos) {
  saveFavourite(db, "FavRegisteredDatabases", "DatabaseID", aServerID, aDatabaseID, aFolderID,
                aPos);
}

void P_SaveFavServerSideDB(storage::Database& db, const std::string& aServerID,
                           const std::string& aDBName, int64_t aFolderID, int64_t aPos) {
  // Only this favourite is keyed by text, so only here is there a length to check.
  checkLength(aDBName, 256, "DatabaseName");
  saveFavourite(db, "FavServerSideDatabases", "DatabaseName", aServerID, aDBName, aFolderID, aPos);
}

int64_t P_SaveFavFolder(storage::Database& db, OptId aFolderID, const std::string& aFolderName,
                        OptId aParentFolder, int64_t aPos, const std::string& aTreeAttributes) {
  checkLength(aFolderName, 100, "FolderName");
  // Stays NULL for a folder without a parent.
  storage::Arg parent = std::monostate{};
  if (aParentFolder) parent = *aParentFolder;
  // The database assigns the folder number and RETURNING hands it back, so no MAX + 1 query is
  // needed as for connections.
  if (!aFolderID)
    // A new folder gets its name and parent only; position and tree attributes are
    // applied by the next save with its number.
    return *db.queryInt(
        "INSERT INTO FavFolders (FolderName, ParentFolder) VALUES (:aFolderName, "
        ":aParentFolder) RETURNING FolderID",
        {{"aFolderName", aFolderName}, {"aParentFolder", parent}});
  // All four columns are overwritten, so the caller must pass the current values of those it does
  // not mean to change. A NULL parent, for instance, detaches the folder from the one it was in.
  if (db.execute("UPDATE FavFolders SET FolderName = :aFolderName, ParentFolder = "
                 ":aParentFolder, Pos = :aPos, TreeAttributes = :aTreeAttributes "
                 "WHERE FolderID = :aFolderID",
                 {{"aFolderName", aFolderName},
                  {"aParentFolder", parent},
                  {"aPos", aPos},
                  {"aTreeAttributes", aTreeAttributes},
                  {"aFolderID", *aFolderID}}) == 0)
    throw std::runtime_error("Favourites folder " + std::to_string(*aFolderID) +
                             " does not exist.");
  return *aFolderID;
}

}  // namespace orv::server
