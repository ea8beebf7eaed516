// EM.Servers.* and EM.Folders.*: registered servers and the folder tree they are filed in.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"
#include "server/sql/procedures/folder_tree.h"

namespace orv::server {
namespace {

const Select kLoadServers{
    "SELECT rs.ServerID, rs.ServerType, rs.ServerAlias, rs.Host, rs.Username, rs.Password, "
    "rs.AddAttributes, rs.TreeAttributes, sif.FolderID, sif.Pos "
    "FROM RegisteredServers rs LEFT JOIN ServerInFolder sif ON (sif.ServerID = rs.ServerID) "
    "ORDER BY rs.ServerType",
    {{"ServerID", FT::Guid, 38},
     {"ServerType", FT::Word},
     {"ServerAlias", FT::WideString, 256},
     {"Host", FT::WideString, 1024},
     {"Username", FT::WideString, 256},
     {"Password", FT::String, 1024},
     {"AddAttributes", FT::WideMemo},
     {"TreeAttributes", FT::WideMemo},
     {"FolderID", FT::LongWord},
     {"Pos", FT::Word}}};

const Select kLoadFolders{
    "SELECT FolderID, FolderName, ParentFolder, Pos, TreeAttributes FROM EMFolders "
    "WHERE FolderID > 0 ORDER BY Pos",
    {{"FolderID", FT::AutoInc},
     {"FolderName", FT::WideString, 256},
     {"ParentFolder", FT::LongWord},
     {"Pos", FT::Word},
     {"TreeAttributes", FT::WideMemo}}};

}  // namespace

void registerEmServerFunctions(CommandHandler& h) {
  h.addLoad("EM.Servers.LoadServers", kLoadServers);

  h.add("EM.Servers.SaveServer",
        {guid("ID"), sqlLiteral("FolderIDStr"), integer("aSERVERTYPE"), text("aSERVERALIAS"),
         text("aHOST"), text("aUSERNAME"), text("aPASSWORD"), text("aADDATTRIBUTES"),
         text("aTREEATTRIBUTES")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          std::string id = guidParam(p, "ID");
          OptId folder = sqlLiteralParam(p, "FolderIDStr");
          h.ownTransaction([&](storage::Database& db) {
            P_SaveServerRegistration(db, id, p.integer("aSERVERTYPE"), p.text("aSERVERALIAS"),
                                     p.text("aHOST"), p.text("aUSERNAME"), p.text("aADDATTRIBUTES"),
                                     p.text("aTREEATTRIBUTES"), p.text("aPASSWORD"), folder);
          });
        });

  h.add("EM.Servers.DeleteServer", {guid("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          h.executeStatement("DELETE FROM RegisteredServers WHERE ServerID = :id",
                             {{"id", guidParam(p, "ID")}});
        });

  h.add("EM.Servers.SavePosition", {integer("Position"), guid("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t pos = p.integer("Position");
          h.executeStatement("UPDATE ServerInFolder SET Pos = :pos WHERE ServerID = :id",
                             {{"pos", pos}, {"id", guidParam(p, "ID")}});
        });

  h.add("EM.Servers.SaveToFolder", {guid("ID"), integer("FolderID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          std::string id = guidParam(p, "ID");
          int64_t folder = p.integer("FolderID");
          h.ownTransaction([&](storage::Database& db) {
            storage::Binds binds{{"id", id}, {"folder", folder}};
            if (db.execute("UPDATE ServerInFolder SET FolderID = :folder, Pos = 0 "
                           "WHERE ServerID = :id",
                           binds) == 0)
              db.execute(
                  "INSERT INTO ServerInFolder (ServerID, FolderID, Pos) "
                  "VALUES (:id, :folder, 0)",
                  binds);
          });
        });

  h.add("EM.Servers.SaveVisualState", {guid("ID"), text("aTREEATTRIBUTES")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          storage::Binds binds{{"id", guidParam(p, "ID")},
                               {"aTreeAttributes", p.text("aTREEATTRIBUTES")}};
          h.callersTransaction([&](storage::Database& db) {
            db.execute(
                "UPDATE RegisteredServers SET TreeAttributes = :aTreeAttributes "
                "WHERE ServerID = :id",
                binds);
          });
        });

  h.addLoad("EM.Folders.LoadFolders", kLoadFolders);

  h.add("EM.Folders.InsertFolder", {text("NewFolderName"), sqlLiteral("ParentFolderIDStr")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          storage::Binds binds{{"name", newFolderName(p)},
                               {"parent", argOf(sqlLiteralParam(p, "ParentFolderIDStr"))}};
          result = h.ownTransaction([&](storage::Database& db) {
            return *db.queryInt(
                "INSERT INTO EMFolders (FolderName, ParentFolder) VALUES (:name, :parent) "
                "RETURNING FolderID",
                binds);
          });
        });

  h.add("EM.Folders.RenameFolder", {text("NewFolderName"), integer("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          std::string name = newFolderName(p);
          h.executeStatement("UPDATE EMFolders SET FolderName = :name WHERE FolderID = :id",
                             {{"name", name}, {"id", p.integer("ID")}});
        });

  h.add("EM.Folders.MoveFolder", {sqlLiteral("ParentFolderIDStr"), integer("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          OptId parent = sqlLiteralParam(p, "ParentFolderIDStr");
          int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) {
            // Under itself or its own subfolder the folder would drop out of the tree for good.
            if (parent && isInSubtree(db, FolderTable::EMFolders, id, *parent))
              throw std::runtime_error("Cannot move folder " + std::to_string(id) +
                                       " into itself or one of its subfolders.");
            db.execute("UPDATE EMFolders SET ParentFolder = :parent WHERE FolderID = :id",
                       {{"parent", argOf(parent)}, {"id", id}});
          });
        });

  h.add("EM.Folders.DeleteFolder", {integer("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) {
            if (db.exists("SELECT 1 FROM EMFolders WHERE ParentFolder = :id AND FolderID > 0",
                          {{"id", id}}))
              throw std::runtime_error("Cannot delete folder " + std::to_string(id) +
                                       ": it still holds subfolders.");
            // Folder 0 is the top level, not a folder: deleting it changes nothing.
            db.execute("DELETE FROM EMFolders WHERE FolderID = :id AND FolderID > 0", {{"id", id}});
          });
        });

  h.add("EM.Folders.SavePosition", {integer("Position"), integer("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t pos = p.integer("Position");
          h.executeStatement("UPDATE EMFolders SET Pos = :pos WHERE FolderID = :id",
                             {{"pos", pos}, {"id", p.integer("ID")}});
        });

  h.add("EM.Folders.SaveVisualState", {integer("ID"), text("aTREEATTRIBUTES")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          storage::Binds binds{{"id", p.integer("ID")},
                               {"aTreeAttributes", p.text("aTREEATTRIBUTES")}};
          h.callersTransaction([&](storage::Database& db) {
            db.execute(
                "UPDATE EMFolders SET TreeAttributes = :aTreeAttributes "
                "WHERE FolderID = :id",
                binds);
          });
        });
}

}  // namespace orv::server
