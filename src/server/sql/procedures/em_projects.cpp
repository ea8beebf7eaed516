// The backup and restore project procedures: one shape, two tables.
#include <stdexcept>

#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// A NULL aProjectID inserts a row and returns its generated id; another value updates that row.
// The table name is spliced into the SQL because an identifier cannot be a bound parameter, so
// callers must pass fixed text, never input; the values themselves travel as binds.
int64_t saveProject(storage::Database& db, std::string_view table, std::string_view kind,
                    OptId aProjectID, const std::string& aServerID, const std::string& aDatabase,
                    const std::string& aProjectData) {
  checkLength(aDatabase, 256, "Database");
  const std::string t(table);
  storage::Binds binds{
      {"aServerID", aServerID}, {"aDatabase", aDatabase}, {"aProjectData", aProjectData}};
  // Only NULL means new here: 0 takes the UPDATE path and throws unless a row with id 0 exists.
  if (!aProjectID)
    return *db.queryInt("INSERT INTO " + t +
                            " (ServerID, Database, ProjectData) "
                            "VALUES (:aServerID, :aDatabase, :aProjectData) RETURNING ProjectID",
                        binds);
  // Added after the insert branch, since the INSERT text has no :aProjectID.
  binds.push_back({"aProjectID", *aProjectID});
  // The changed-row count doubles as the existence test: saving a backup project 7 that is gone
  // throws "Backup project 7 does not exist." instead of dropping the data silently.
  if (db.execute("UPDATE " + t +
                     " SET ServerID = :aServerID, Database = :aDatabase, "
                     "ProjectData = :aProjectData WHERE ProjectID = :aProjectID",
                 binds) == 0)
    throw std::runtime_error(std::string(kind) + " project " + std::to_string(*aProjectID) +
                             " does not exist.");
  return *aProjectID;
}

}  // namespace

int64_t P_SaveBackupProject(storage::Database& db, OptId aProjectID, const std::string& aServerID,
                            const std::string& aDatabase, const std::string& aProjectData) {
  return saveProject(db, "BackupProjects", "Backup", aProjectID, aServerID, aDatabase,
                     aProjectData);
}

int64_t P_SaveRestoreProject(storage::Database& db, OptId aProjectID, const std::string& aServerID,
                             const std::string& aDatabase, const std::string& aProjectData) {
  return saveProject(db, "RestoreProjects", "Restore", aProjectID, aServerID, aDatabase,
                     aProjectData);
}

}  // namespace orv::server
