// EM.Backup.* and EM.Restore.*: saved backup and restore projects. The two groups
// differ only in their table and save procedure.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {
namespace {

using SaveProcedure = int64_t (*)(storage::Database&, OptId, const std::string&, const std::string&,
                                  const std::string&);

// Both Selects call this function and so declare the same columns. Their queries have to keep to
// this order too: ServerType first, from the joined server, then the project's own columns.
std::vector<rpc::FieldDef> projectFields() {
  return {{"ServerType", FT::Word},
          {"ProjectID", FT::AutoInc},
          {"ServerID", FT::Guid, 38},
          {"Database", FT::WideString, 256},
          {"ProjectData", FT::WideMemo}};
}

// An inner join: a project whose server is no longer registered is not listed.
const Select kLoadBackups{
    "SELECT srvr.ServerType, bp.ProjectID, bp.ServerID, bp.Database, bp.ProjectData "
    "FROM BackupProjects bp JOIN RegisteredServers srvr ON (bp.ServerID = srvr.ServerID)",
    projectFields()};
// The alias bp is the same as in the backup query; only the table behind it differs.
const Select kLoadRestores{
    "SELECT srvr.ServerType, bp.ProjectID, bp.ServerID, bp.Database, bp.ProjectData "
    "FROM RestoreProjects bp JOIN RegisteredServers srvr ON (bp.ServerID = srvr.ServerID)",
    projectFields()};

// `kind` names the projects in the descriptions: "backup" or "restore".
void registerGroup(CommandHandler& h, const std::string& group, const std::string& kind,
                   const Select& load, SaveProcedure save, std::string_view deleteSql) {
  // The call names are built from the group, so "EM.Backup" gives EM.Backup.LoadItems,
  // EM.Backup.Save and EM.Backup.Delete.
  h.addLoad(group + ".LoadItems",
            about("Lists the saved " + kind + " projects of the registered servers.",
                  "A project whose server is no longer registered is not listed."),
            load);

  h.add(group + ".Save", about("Saves a " + kind + " project and answers its number."),
        {sqlLiteral("ID", "the project to update; null: a new project"), kServerIdParam,
         text("Database", "the database the project is for, at most 256 characters"),
         text("ProjectData", "the project's settings, stored as sent")},
        returnsInteger(), [&h, save](const Caller&, const Params& p, Value& result) {
          // A null ID leaves the OptId empty, which the procedure takes as a new project;
          // otherwise it holds the number to update.
          OptId id = sqlLiteralParam(p, "ID");
          std::string server = guidParam(p, "ServerID");
          std::string database = p.text("Database");
          std::string data = p.text("ProjectData");
          // save is captured by value because it is a parameter of registerGroup, which has
          // returned long before the first call arrives.
          result = h.ownTransaction(
              [&](storage::Database& db) { return save(db, id, server, database, data); });
        });

  h.add(group + ".Delete",
        about("Deletes a " + kind + " project; a number that names none changes nothing."),
        {integer("ID", "the project's number")}, returnsNothing(),
        [&h, deleteSql](const Caller&, const Params& p, Value&) {
          // The captured deleteSql is a view, so copying it copies no text: the SQL has to live as
          // long as the handler. The string literals passed below do.
          h.executeStatement(deleteSql, {{"id", p.integer("ID")}});
        });
}

}  // namespace

void registerEmBackupRestoreFunctions(CommandHandler& h) {
  // The Select, the procedure and the DELETE must all belong to the same table. Both groups use
  // the same types, so a mix-up of backup and restore would compile.
  registerGroup(h, "EM.Backup", "backup", kLoadBackups, P_SaveBackupProject,
                "DELETE FROM BackupProjects WHERE ProjectID = :id");
  registerGroup(h, "EM.Restore", "restore", kLoadRestores, P_SaveRestoreProject,
                "DELETE FROM RestoreProjects WHERE ProjectID = :id");
}

}  // namespace orv::server
