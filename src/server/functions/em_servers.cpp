// EM.Servers.* and EM.Folders.*: registered servers and the folder tree they are filed in.
#include "server/functions/handler.h"
#include "server/sql/procedures/em_procedures.h"
#include "server/sql/procedures/folder_tree.h"

namespace orv::server {
namespace {

// The LEFT JOIN keeps servers that have no row in ServerInFolder; an inner join would drop them
// from the list. Their FolderID and Pos come back as NULL. Servers with the same ServerType have
// no defined order among themselves, so Pos has to be applied by the reader.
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

// The server functions and the folder functions both call their key "ID", but here it is a GUID
// and in kFolderNumber an integer. A handler has to read it with guidParam or p.integer to match
// the spec it was registered with.
constexpr rpc::ParamSpec kServerGuid = guid("ID", "the server's GUID");
constexpr rpc::ParamSpec kFolderNumber = integer("ID", "the EM folder's number");
// Null and 0 are different values here: null means no parent at all, 0 names the top level.
// Handlers pass the difference on to the database and do not fold one into the other.
constexpr rpc::ParamSpec kParentFolder =
    sqlLiteral("ParentFolderIDStr", "the parent EM folder (0: the top level); null: none");

// FolderID > 0 leaves out the row that stands for the top level. Because the sort is by Pos alone,
// a child can arrive before its parent: a folder at Pos 1 inside a folder at Pos 4 is listed
// first. Whoever builds the tree has to read all rows before linking them.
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
  h.addLoad("EM.Servers.LoadServers",
            about("Lists the registered servers with their EM folder and position.",
                  "Sorted by ServerType. A server filed in no folder has neither FolderID nor "
                  "Pos."),
            kLoadServers);

  h.add("EM.Servers.SaveServer",
        about("Registers a server or updates it, and files it into an EM folder at position 0."),
        {guid("ID", "the server's GUID; one not registered yet registers the server"),
         sqlLiteral("FolderIDStr", "the EM folder to file it in (0: the top level); null: none"),
         integer("aSERVERTYPE", "the server's type number"),
         text("aSERVERALIAS", "the name the tree shows, at most 256 characters"),
         text("aHOST", "the server's host, at most 1024 characters"),
         text("aUSERNAME", "the user name to log in with, at most 256 characters"),
         text("aPASSWORD", "the password to log in with, at most 1024 characters"),
         text("aADDATTRIBUTES", "further settings of the server, stored as sent"),
         kTreeAttributesParam},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          std::string id = guidParam(p, "ID");
          OptId folder = sqlLiteralParam(p, "FolderIDStr");
          h.ownTransaction([&](storage::Database& db) {
            P_SaveServerRegistration(db, id, p.integer("aSERVERTYPE"), p.text("aSERVERALIAS"),
                                     p.text("aHOST"), p.text("aUSERNAME"), p.text("aADDATTRIBUTES"),
                                     p.text("aTREEATTRIBUTES"), p.text("aPASSWORD"), folder);
          });
        });

  h.add("EM.Servers.DeleteServer",
        about("Deletes a registered server and everything that belongs to it.",
              "Its place in the EM tree, its connection folders, connections and their "
              "options, their favourites, and its backup and restore projects go with it."),
        {kServerGuid}, returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          h.executeStatement("DELETE FROM RegisteredServers WHERE ServerID = :id",
                             {{"id", guidParam(p, "ID")}});
        });

  h.add("EM.Servers.SavePosition", about("Sets a server's position in its EM folder."),
        {kPositionParam, kServerGuid}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t pos = p.integer("Position");
          h.executeStatement("UPDATE ServerInFolder SET Pos = :pos WHERE ServerID = :id",
                             {{"pos", pos}, {"id", guidParam(p, "ID")}});
        });

  h.add("EM.Servers.SaveToFolder", about("Moves a server into an EM folder, at position 0."),
        {kServerGuid, integer("FolderID", "the EM folder (0: the top level)")}, returnsNothing(),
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

  h.add("EM.Servers.SaveVisualState",
        about("Stores a server node's tree state; inside a configuration transaction only."),
        {kServerGuid, kTreeAttributesParam}, returnsNothing(),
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

  h.addLoad("EM.Folders.LoadFolders",
            about("Lists the EM folders, sorted by Pos over the whole tree.",
                  "Children of different parents interleave; the top level (folder 0) is not "
                  "listed."),
            kLoadFolders);

  h.add("EM.Folders.InsertFolder", about("Creates an EM folder and answers its number."),
        {kNewFolderNameParam, kParentFolder}, returnsInteger(),
        [&h](const Caller&, const Params& p, Value& result) {
          storage::Binds binds{{"name", newFolderName(p)},
                               {"parent", argOf(sqlLiteralParam(p, "ParentFolderIDStr"))}};
          result = h.ownTransaction([&](storage::Database& db) {
            // The schema's own refusal would be a raw constraint text naming no folder.
            const storage::Arg& parent = binds[1].value;
            if (std::holds_alternative<int64_t>(parent) &&
                !db.exists("SELECT 1 FROM EMFolders WHERE FolderID = :parent", {binds[1]}))
              throw std::runtime_error("There is no EM folder " +
                                       std::to_string(std::get<int64_t>(parent)) +
                                       " to create the new folder in (ParentFolderIDStr).");
            return *db.queryInt(
                "INSERT INTO EMFolders (FolderName, ParentFolder) VALUES (:name, :parent) "
                "RETURNING FolderID",
                binds);
          });
        });

  h.add("EM.Folders.RenameFolder", about("Renames an EM folder."),
        {kNewFolderNameParam, kFolderNumber}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          std::string name = newFolderName(p);
          h.executeStatement("UPDATE EMFolders SET FolderName = :name WHERE FolderID = :id",
                             {{"name", name}, {"id", p.integer("ID")}});
        });

  h.add("EM.Folders.MoveFolder",
        about("Moves an EM folder under another parent; its position stays.",
              "A folder cannot move into itself or one of its subfolders."),
        {kParentFolder, kFolderNumber}, returnsNothing(),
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

  h.add("EM.Folders.DeleteFolder",
        about("Deletes an EM folder that holds no subfolders.",
              "The servers filed in it move to the top level."),
        {kFolderNumber}, returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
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

  h.add("EM.Folders.SavePosition", about("Sets an EM folder's position in its parent folder."),
        {kPositionParam, kFolderNumber}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          int64_t pos = p.integer("Position");
          h.executeStatement("UPDATE EMFolders SET Pos = :pos WHERE FolderID = :id",
                             {{"pos", pos}, {"id", p.integer("ID")}});
        });

  h.add("EM.Folders.SaveVisualState",
        about("Stores an EM folder node's tree state; inside a configuration transaction only."),
        {kFolderNumber, kTreeAttributesParam}, returnsNothing(),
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
