// GetServerAliasFromID and P_SaveServerRegistration.
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {

// An unknown server and a null alias both give an empty string, so a caller that is building an
// error message, such as saveNavProjectFor, still gets to throw its own error.
std::string GetServerAliasFromID(storage::Database& db, const std::string& aServerID) {
  auto rows = db.query("SELECT ServerAlias FROM RegisteredServers WHERE ServerID = :aServerID",
                       {{"aServerID", aServerID}});
  if (!rows->next() || rows->isNull(0)) return {};
  return std::string(rows->getText(0));
}

// Inserts or updates the server's row by ServerID, then writes its folder row. The statements
// belong together, but no transaction is opened here; that is up to the caller.
void P_SaveServerRegistration(storage::Database& db, const std::string& aServerID,
                              int64_t aServerType, const std::string& aServerAlias,
                              const std::string& aHost, const std::string& aUsername,
                              const std::string& aAddAttributes, const std::string& aTreeAttributes,
                              const std::string& aPassword, OptId aFolderID) {
  // The limits count UTF-8 characters, not bytes. They are checked before the first statement, so
  // a text that is too long changes no row.
  checkLength(aServerAlias, 256, "ServerAlias");
  checkLength(aHost, 1024, "Host");
  checkLength(aUsername, 256, "Username");
  checkLength(aPassword, 1024, "Password");
  // One list serves both the insert and the update, which name the same eight parameters.
  storage::Binds binds{{"aServerID", aServerID},
                       {"aServerType", aServerType},
                       {"aServerAlias", aServerAlias},
                       {"aHost", aHost},
                       {"aUsername", aUsername},
                       {"aAddAttributes", aAddAttributes},
                       {"aTreeAttributes", aTreeAttributes},
                       {"aPassword", aPassword}};
  if (!db.exists("SELECT 1 FROM RegisteredServers WHERE ServerID = :aServerID",
                 {{"aServerID", aServerID}})) {
    db.execute(
        "INSERT INTO RegisteredServers (ServerID, ServerType, ServerAlias, Host, Username, "
        "AddAttributes, TreeAttributes, Password) VALUES (:aServerID, :aServerType, "
        ":aServerAlias, :aHost, :aUsername, :aAddAttributes, :aTreeAttributes, :aPassword)",
        binds);
  } else {
    db.execute(
        "UPDATE RegisteredServers SET ServerType = :aServerType, ServerAlias = :aServerAlias, "
        "Host = :aHost, Username = :aUsername, AddAttributes = :aAddAttributes, "
        "TreeAttributes = :aTreeAttributes, Password = :aPassword WHERE ServerID = :aServerID",
        binds);
    // The old folder row goes first, so that the insert below moves the server instead of adding a
    // second row for it.
    db.execute("DELETE FROM ServerInFolder WHERE ServerID = :aServerID",
               {{"aServerID", aServerID}});
  }
  // Unlike in folderArg, just an absent id becomes null here; 0 is bound as 0.
  db.execute("INSERT INTO ServerInFolder (ServerID, FolderID) VALUES (:aServerID, :aFolderID)",
             {{"aServerID", aServerID},
              {"aFolderID", aFolderID ? storage::Arg(*aFolderID) : storage::Arg()}});
}

}  // namespace orv::server
