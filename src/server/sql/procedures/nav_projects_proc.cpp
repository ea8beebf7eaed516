// P_SaveNavProjectForRegisteredDB, P_SaveNavProjectForConnectionTemplate,
// P_SaveNavProjectForServerSideDB, and the helpers the project-side procedures share.
#include <stdexcept>

#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {

namespace nav_detail {

// An absent id and 0 both become a null bind; any other id is passed on as it is.
storage::Arg folderArg(const OptId& folder) {
  if (!folder || *folder == 0) return std::monostate{};
  return *folder;
}

// `changed` is a row count such as execute() returns, so 0 means that no row matched the key. For
// what = "Folder" and id = 7 the message is "Folder 7 does not exist."
void requireRow(int64_t changed, const char* what, int64_t id) {
  if (changed == 0)
    throw std::runtime_error(std::string(what) + " " + std::to_string(id) + " does not exist.");
}

// The statement must carry its own RETURNING clause with the id as first column, because queryInt
// reads that column of the first row. No row and a null id both throw.
int64_t insertReturningId(storage::Database& db, std::string_view sql,
                          const storage::Binds& binds) {
  std::optional<int64_t> id = db.queryInt(sql, binds);
  if (!id) throw std::runtime_error("The new row's id could not be read back.");
  return *id;
}

}  // namespace nav_detail

namespace {

// The three connection kinds differ only in the table, the key column and the words of
// their messages; the steps are the same.
struct ConnectionKind {
  const char* select;  // NavProjectID of the connection, bound :aServerID and :aKey
  const char* update;  // sets NavProjectID = :aProjectID for the same key
  const char* noRow;   // "CONFIG: No database " ...
  const char* hasOne;  // "CONFIG: Database " ...
  // Stands between the key and the server's alias in both messages, so it carries a space at each
  // end: "CONFIG: No database 5 on server Main."
  const char* onServer;
};

// Links a connection that has no project yet and returns the project's id. It opens no
// transaction: the check, the insert and the update are one atomic unit only inside a transaction
// of the caller.
int64_t saveNavProjectFor(storage::Database& db, const ConnectionKind& kind,
                          const std::string& aServerID, const storage::Arg& key,
                          const std::string& keyText, OptId aProjectID) {
  storage::Binds binds{{"aServerID", aServerID}, {"aKey", key}};
  auto rows = db.query(kind.select, binds);
  if (!rows->next())
    throw std::runtime_error(std::string(kind.noRow) + keyText + kind.onServer +
                             GetServerAliasFromID(db, aServerID) + ".");
  bool linked = !rows->isNull(0);
  // The null flag is copied out first, since the row can't be read once the cursor is dropped.
  rows.reset();
  if (linked)
    throw std::runtime_error(std::string(kind.hasOne) + keyText + kind.onServer +
                             GetServerAliasFromID(db, aServerID) + " already has a NavProjectID.");
  // An absent id and 0 both ask for a new project; 42 would be linked as given, with no lookup
  // here.
  int64_t project = aProjectID.value_or(0);
  if (project == 0)
    project = nav_detail::insertReturningId(
        db, "INSERT INTO NavProjects DEFAULT VALUES RETURNING ProjectID", {});
  // Added only now because the select names just the first two parameters, while the update needs
  // all three.
  binds.push_back({"aProjectID", project});
  db.execute(kind.update, binds);
  return project;
}

// The fields are filled by position and all have the same type, so two swapped strings would still
// compile.
const ConnectionKind kRegisteredDB{
    "SELECT NavProjectID FROM RegisteredDatabases "
    "WHERE DatabaseID = :aKey AND ServerID = :aServerID",
    "UPDATE RegisteredDatabases SET NavProjectID = :aProjectID "
    "WHERE DatabaseID = :aKey AND ServerID = :aServerID",
    "CONFIG: No database ", "CONFIG: Database ", " on server "};

const ConnectionKind kTemplate{
    "SELECT NavProjectID FROM ConnectionTemplateOptions "
    "WHERE TemplateID = :aKey AND ServerID = :aServerID",
    "UPDATE ConnectionTemplateOptions SET NavProjectID = :aProjectID "
    "WHERE TemplateID = :aKey AND ServerID = :aServerID",
    "CONFIG: No template ", "CONFIG: Template ", " for server "};

// The key here is the database's name, so it is bound as text and not as an integer.
const ConnectionKind kServerSideDB{
    "SELECT NavProjectID FROM ServerSideDatabaseOptions "
    "WHERE DatabaseName = :aKey AND ServerID = :aServerID",
    "UPDATE ServerSideDatabaseOptions SET NavProjectID = :aProjectID "
    "WHERE DatabaseName = :aKey AND ServerID = :aServerID",
    "CONFIG: No database ", "CONFIG: Database ", " on server "};

}  // namespace

int64_t P_SaveNavProjectForRegisteredDB(storage::Database& db, const std::string& aServerID,
                                        int64_t aRegDatabaseID, OptId aProjectID) {
  return saveNavProjectFor(db, kRegisteredDB, aServerID, aRegDatabaseID,
                           std::to_string(aRegDatabaseID), aProjectID);
}

int64_t P_SaveNavProjectForConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                              int64_t aTemplateID, OptId aProjectID) {
  return saveNavProjectFor(db, kTemplate, aServerID, aTemplateID, std::to_string(aTemplateID),
                           aProjectID);
}

int64_t P_SaveNavProjectForServerSideDB(storage::Database& db, const std::string& aServerID,
                                        const std::string& aDBName, OptId aProjectID) {
  return saveNavProjectFor(db, kServerSideDB, aServerID, aDBName, aDBName, aProjectID);
}

}  // namespace orv::server
