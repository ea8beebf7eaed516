// The connection procedures: registered databases, server-side databases and connection
// templates of a registered server, each with its login and options.
#include <stdexcept>

#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// Turns an optional id into a bind value, with monostate standing for SQL NULL. The saves can then
// build their whole bind list before they know whether the row is new.
storage::Arg argOf(const OptId& v) {
  if (v) return *v;
  return std::monostate{};
}

// Registered databases and templates are numbered per server. MAX + 1 inside the
// caller's transaction; should another server sharing the database take the same number
// at the same moment, the key refuses the second insert and that save fails whole.
int64_t nextNumber(storage::Database& db, std::string_view sql, const std::string& aServerID) {
  // The COALESCE inside the SQL covers a server without rows: MAX is NULL, so the result is 0 + 1
  // = 1. With ids 1, 2 and 5 the next is 6, since gaps are not filled. Once 5 is deleted the next
  // is 3, so a number can come back after its row is gone.
  return db.queryInt(sql, {{"aServerID", aServerID}}).value_or(1);
}

// The saves here call this before their first statement, so a login that is too long ends the call
// with nothing written.
void checkLogin(const std::string& aUsername, const std::string& aPassword) {
  checkLength(aUsername, 256, "Username");
  checkLength(aPassword, 1024, "Password");
}

}  // namespace

// Writes two tables, first the registration and then its options, without opening a transaction.
// The caller's transaction has to cover both, or a failure in the second step would leave a
// registration whose options were not saved.
int64_t P_SaveDatabaseAndRegOptions(storage::Database& db, const std::string& aServerID,
                                    const std::string& aDatabase, const std::string& aDisplayName,
                                    const std::string& aUsername, const std::string& aPassword,
                                    const std::string& aRegOptions,
                                    const std::string& aDBDescription, OptId aDatabaseID) {
  checkLength(aDatabase, 256, "DatabaseName");
  checkLength(aDisplayName, 256, "DisplayName");
  checkLogin(aUsername, aPassword);
  int64_t id = 0;
  // One list serves every statement below, although the statements on RegisteredDatabases use only
  // some of its entries. Keep aDatabaseID last: the insert branch reaches it through binds.back().
  storage::Binds binds{{"aServerID", aServerID},           {"aDatabase", aDatabase},
                       {"aDisplayName", aDisplayName},     {"aUsername", aUsername},
                       {"aPassword", aPassword},           {"aRegOptions", aRegOptions},
                       {"aDBDescription", aDBDescription}, {"aDatabaseID", argOf(aDatabaseID)}};
  if (!aDatabaseID) {
    id = nextNumber(db,
                    "SELECT COALESCE(MAX(DatabaseID), 0) + 1 FROM RegisteredDatabases "
                    "WHERE ServerID = :aServerID",
                    aServerID);
    // Replaces the NULL bound for a new database with its number. Both the insert below and the
    // options statements after the branch need it to address the same row.
    binds.back().value = id;
    db.execute(
        "INSERT INTO RegisteredDatabases (ServerID, DatabaseID, DatabaseName, DisplayName) "
        "VALUES (:aServerID, :aDatabaseID, :aDatabase, :aDisplayName)",
        binds);
  } else {
    id = *aDatabaseID;
    // A row count of 0 means that this server has no database with that number. An update that
    // stores unchanged values still counts its row, so saving the same data twice does not throw.
    // The throw comes before the options are touched.
    if (db.execute("UPDATE RegisteredDatabases SET DatabaseName = :aDatabase, "
                   "DisplayName = :aDisplayName "
                   "WHERE ServerID = :aServerID AND DatabaseID = :aDatabaseID",
                   binds) == 0)
      throw std::runtime_error("Registered database " + std::to_string(id) + " of server " +
                               aServerID + " does not exist.");
  }
  // Update first, insert if no row was hit. A new database normally takes the insert; an existing
  // one is updated, or gets its options row here if it had none.
  if (db.execute("UPDATE RegisteredDatabaseOptions SET Username = :aUsername, "
                 "Password = :aPassword, RegOptions = :aRegOptions, "
                 "Description = :aDBDescription "
                 "WHERE ServerID = :aServerID AND DatabaseID = :aDatabaseID",
                 binds) == 0)
    db.execute(
        "INSERT INTO RegisteredDatabaseOptions (ServerID, DatabaseID, Username, Password, "
        "RegOptions, Description) VALUES (:aServerID, :aDatabaseID, :aUsername, :aPassword, "
        ":aRegOptions, :aDBDescription)",
        binds);
  return id;
}

// A template is a single row that holds both its number and its login, so one statement is enough
// where a registered database needs two.
int64_t P_SaveConnectionTemplateAndOptions(storage::Database& db, const std::string& aServerID,
                                           const std::string& aUsername,
                                           const std::string& aPassword,
                                           const std::string& aRegOptions, OptId aTemplateID) {
  checkLogin(aUsername, aPassword);
  storage::Binds binds{{"aServerID", aServerID},
                       {"aUsername", aUsername},
                       {"aPassword", aPassword},
                       {"aRegOptions", aRegOptions},
                       {"aTemplateID", argOf(aTemplateID)}};
  if (!aTemplateID) {
    int64_t id = nextNumber(db,
                            "SELECT COALESCE(MAX(TemplateID), 0) + 1 FROM "
                            "ConnectionTemplateOptions WHERE ServerID = :aServerID",
                            aServerID);
    // The last entry again, this time aTemplateID: it was bound as NULL and must carry the new
    // number before the insert runs.
    binds.back().value = id;
    db.execute(
        "INSERT INTO ConnectionTemplateOptions (ServerID, TemplateID, Username, Password, "
        "RegOptions) VALUES (:aServerID, :aTemplateID, :aUsername, :aPassword, :aRegOptions)",
        binds);
    return id;
  }
  // The server is part of the condition, because numbers repeat between servers: template 1 of one
  // server is not template 1 of another.
  if (db.execute("UPDATE ConnectionTemplateOptions SET Username = :aUsername, "
                 "Password = :aPassword, RegOptions = :aRegOptions "
                 "WHERE ServerID = :aServerID AND TemplateID = :aTemplateID",
                 binds) == 0)
    throw std::runtime_error("Connection template " + std::to_string(*aTemplateID) + " of server " +
                             aServerID + " does not exist.");
  return *aTemplateID;
}

// The key is the name, so there is no number to return and an unknown name is not an error but a
// new row. Saving under a changed name leaves the row of the old name in place.
void P_SaveRegOptionsForDB(storage::Database& db, const std::string& aServerID,
                           const std::string& aDatabaseName, const std::string& aUsername,
                           const std::string& aPassword, const std::string& aRegOptions,
                           const std::string& aDBDescription) {
  checkLength(aDatabaseName, 256, "DatabaseName");
  checkLogin(aUsername, aPassword);
  storage::Binds binds{{"aServerID", aServerID},     {"aDatabaseName", aDatabaseName},
                       {"aUsername", aUsername},     {"aPassword", aPassword},
                       {"aRegOptions", aRegOptions}, {"aDBDescription", aDBDescription}};
  // Both statements name only the login, options and description, so an update leaves the other
  // columns of the row alone.
  if (db.execute("UPDATE ServerSideDatabaseOptions SET Username = :aUsername, "
                 "Password = :aPassword, RegOptions = :aRegOptions, "
                 "Description = :aDBDescription "
                 "WHERE ServerID = :aServerID AND DatabaseName = :aDatabaseName",
                 binds) == 0)
    db.execute(
        "INSERT INTO ServerSideDatabaseOptions (ServerID, DatabaseName, Username, Password, "
        "RegOptions, Description) VALUES (:aServerID, :aDatabaseName, :aUsername, :aPassword, "
        ":aRegOptions, :aDBDescription)",
        binds);
}

// Deleting a number that does not exist changes nothing and raises no error, unlike saving with
// one. The other deletes below behave the same way.
void P_DeleteRegisteredDB(storage::Database& db, const std::string& aServerID,
                          int64_t aDatabaseID) {
  // Options and favourites follow through their foreign keys.
  db.execute(
      "DELETE FROM RegisteredDatabases WHERE ServerID = :aServerID AND "
      "DatabaseID = :aDatabaseID",
      {{"aServerID", aServerID}, {"aDatabaseID", aDatabaseID}});
}

void P_DeleteServerSideDBOptions(storage::Database& db, const std::string& aServerID,
                                 const std::string& aDatabaseName) {
  db.execute(
      "DELETE FROM ServerSideDatabaseOptions WHERE ServerID = :aServerID AND "
      "DatabaseName = :aDatabaseName",
      {{"aServerID", aServerID}, {"aDatabaseName", aDatabaseName}});
}

// Clears all registered databases of one server but leaves its templates and server-side options.
// Numbering then starts at 1 again.
void P_DeleteRegisteredDBsAndOptions(storage::Database& db, const std::string& aServerID) {
  db.execute("DELETE FROM RegisteredDatabases WHERE ServerID = :aServerID",
             {{"aServerID", aServerID}});
}

// Both key columns are needed: the template number alone would also match templates of other
// servers.
void P_DeleteConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                int64_t aTemplateID) {
  db.execute(
      "DELETE FROM ConnectionTemplateOptions WHERE ServerID = :aServerID AND "
      "TemplateID = :aTemplateID",
      {{"aServerID", aServerID}, {"aTemplateID", aTemplateID}});
}

}  // namespace orv::server
