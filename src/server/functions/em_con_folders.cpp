// EM.ConFolders.*: the connection folders of each registered server, and filing a
// connection into one of them.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

// Pos is the only sort key, so folders of different servers and parents come interleaved, and
// equal positions, such as the 0 of new folders, come in no defined order. A caller builds each
// tree from ServerID and ParentFolder.
const Select kLoadFolders{
    "SELECT FolderID, FolderName, ParentFolder, Pos, ServerID FROM DatabaseFolders ORDER BY Pos",
    {{"FolderID", FT::AutoInc},
     {"FolderName", FT::WideString, 256},
     {"ParentFolder", FT::LongWord},
     {"Pos", FT::Word},
     {"ServerID", FT::Guid, 38}}};

// Shared by the rename and the delete, which both find the folder by this number alone, without a
// ServerID.
constexpr rpc::ParamSpec kFolderNumber = integer("ID", "the connection folder's number");

}  // namespace

void registerEmConFolderFunctions(CommandHandler& h) {
  h.addLoad("EM.ConFolders.LoadFolders",
            about("Lists the connection folders of every server, sorted by Pos."), kLoadFolders);

  h.add("EM.ConFolders.Insert",
        about("Creates a connection folder of a server and answers its number.",
              "The new folder has no parent and position 0."),
        {kNewFolderNameParam, kServerIdParam}, returnsInteger(),
        [&h](const Caller&, const Params& p, Value& result) {
          // The binds are built before the transaction opens, so a name or ServerID that is
          // refused stops the call before any database work.
          storage::Binds binds{{"name", newFolderName(p)}, {"server", guidParam(p, "ServerID")}};
          result = h.ownTransaction([&](storage::Database& db) {
            // An INSERT that succeeds returns its one row, so the optional holds a value here; a
            // failing one throws before the dereference. ParentFolder and Pos are not listed and
            // take the defaults of their columns.
            return *db.queryInt(
                "INSERT INTO DatabaseFolders (FolderName, ServerID) VALUES (:name, :server) "
                "RETURNING FolderID",
                binds);
          });
        });

  h.add("EM.ConFolders.RenameFolder", about("Renames a connection folder."),
        {kNewFolderNameParam, kFolderNumber}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          // The name goes through the same newFolderName() as in Insert, so both calls accept the
          // same names.
          std::string name = newFolderName(p);
          // A number that names no folder matches no row, and the call still succeeds.
          h.executeStatement("UPDATE DatabaseFolders SET FolderName = :name WHERE FolderID = :id",
                             {{"name", name}, {"id", p.integer("ID")}});
        });

  // Connections filed in the folder fall back to no folder (the schema sets their
  // DatabaseFolderID to NULL); a folder that still has subfolders stays.
  h.add("EM.ConFolders.DeleteFolder",
        about("Deletes a connection folder that holds no subfolders.",
              "The connections filed in it are left in no folder."),
        {kFolderNumber}, returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          int64_t id = p.integer("ID");
          // The check and the delete share one transaction, so no subfolder can be added between
          // them.
          h.ownTransaction([&](storage::Database& db) {
            // The throw leaves the transaction before the DELETE, so a folder with subfolders is
            // left untouched. One subfolder is enough to refuse.
            if (db.exists("SELECT 1 FROM DatabaseFolders WHERE ParentFolder = :id", {{"id", id}}))
              throw std::runtime_error("Cannot delete connection folder " + std::to_string(id) +
                                       ": it still holds subfolders.");
            db.execute("DELETE FROM DatabaseFolders WHERE FolderID = :id", {{"id", id}});
          });
        });

  // The kind word must match exactly (case and length); "null" takes the connection out
  // of its folder. The folder is not checked against the connection's server.
  h.add("EM.ConFolders.AddConnection",
        about("Files a connection into a connection folder, or takes it out of its folder.",
              "The folder must exist but is not checked to belong to the connection's server; "
              "a connection that does not exist changes nothing."),
        {required(text("ITEM_TYPE", "TEMPLATE, REGDB or SERVERDB, exact case")),
         sqlLiteral("FolderIDStr", "the connection folder; null: none"), kServerIdParam,
         integer("ConnectionID", "the TemplateID or DatabaseID; for TEMPLATE and REGDB"),
         text("DBName", "the server-side database's name; for SERVERDB")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const std::string kind = p.text("ITEM_TYPE");
          // Stays null only until the kind is matched: each branch below either sets it or throws,
          // so the statement run at the end is never null.
          const char* sql = nullptr;
          // The three statements differ in table and key column but use the same bind names,
          // :folder, :server and :key, which is why a single execute at the end serves them all. A
          // new kind has to keep to these names.
          if (kind == "TEMPLATE")
            sql =
                "UPDATE ConnectionTemplateOptions SET DatabaseFolderID = :folder "
                "WHERE ServerID = :server AND TemplateID = :key";
          else if (kind == "REGDB")
            sql =
                "UPDATE RegisteredDatabaseOptions SET DatabaseFolderID = :folder "
                "WHERE ServerID = :server AND DatabaseID = :key";
          else if (kind == "SERVERDB")
            sql =
                "UPDATE ServerSideDatabaseOptions SET DatabaseFolderID = :folder "
                "WHERE ServerID = :server AND DatabaseName = :key";
          else
            throw std::runtime_error(
                "No ITEM_TYPE recognized in funcEMConFolderAddConnectionExecute.");
          // A null FolderIDStr becomes an SQL NULL, so taking a connection out of its folder is
          // the same UPDATE with DatabaseFolderID set to NULL.
          storage::Arg folder = argOf(sqlLiteralParam(p, "FolderIDStr"));
          std::string server = guidParam(p, "ServerID");
          // A server-side database is known by its name, the other two kinds by a number, so the
          // key is bound as text or as an integer to suit the column it is compared with. With
          // REGDB and ConnectionID 12, :key is 12 and DBName is not read.
          storage::Arg key = kind == "SERVERDB" ? storage::Arg(p.text("DBName"))
                                                : storage::Arg(p.integer("ConnectionID"));
          h.executeStatement(sql, {{"folder", folder}, {"server", server}, {"key", key}});
        });
}

}  // namespace orv::server
