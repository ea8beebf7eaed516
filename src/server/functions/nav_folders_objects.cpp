// NavProject.Folders.* and NavProject.Objects.*: the folder tree of a navigator project
// and the database objects filed in it. Position calls run only inside the caller's
// configuration transaction; everything else takes the lock itself.
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

// Top-level folders (no parent) come first on both engines.
const Select kLoadFolders{
    "SELECT FolderID, ParentFolder, FolderName, ProjectID, FolderPosition "
    "FROM V_FoldersPerProject WHERE ProjectID = :ProjectID "
    "ORDER BY ParentFolder NULLS FIRST, FolderID",
    {{"FolderID", FT::AutoInc},
     {"ParentFolder", FT::LongWord},
     {"FolderName", FT::WideString, 256},
     {"ProjectID", FT::LongWord},
     {"FolderPosition", FT::Word}}};

const Select kLoadObjects{
    "SELECT ObjectID, ObjectName, ObjectSchema, ObjectType, FolderID, FolderName, "
    "ObjectPosition, ProjectID FROM V_ObjectsPerProject WHERE ProjectID = :ProjectID "
    "ORDER BY ObjectPosition, ObjectSchema, ObjectName",
    {{"ObjectID", FT::AutoInc},
     {"ObjectName", FT::WideString, 256},
     {"ObjectSchema", FT::WideString, 256},
     {"ObjectType", FT::Integer},
     {"FolderID", FT::LongWord},
     {"FolderName", FT::WideString, 256},
     {"ObjectPosition", FT::Word},
     {"ProjectID", FT::LongWord}}};

}  // namespace

void registerNavFolderObjectFunctions(CommandHandler& h) {
  // --- folders ---

  h.add("NavProject.Folders.LoadFolders", {integer("ProjectID")},
        returnsDataset(kLoadFolders.fields), [&h](const Caller&, const Params& p, Value& result) {
          h.read(result, kLoadFolders, {{"ProjectID", p.integer("ProjectID")}});
        });

  h.add("NavProject.Folders.SaveFolder",
        {sqlLiteral("ID"), integer("ProjectID"), sqlLiteral("ParentFolder"), integer("Position"),
         text("FolderName")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const OptId id = sqlLiteralParam(p, "ID");
          const int64_t project = p.integer("ProjectID");
          const OptId parent = sqlLiteralParam(p, "ParentFolder");
          const int64_t position = p.integer("Position");
          const std::string name = p.text("FolderName");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveProjectFolder(db, project, parent, name, position, id);
          });
        });

  h.add("NavProject.Folders.MoveFolder", {integer("FolderID"), sqlLiteral("NewFolderIDStr")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t folder = p.integer("FolderID");
          const OptId parent = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction([&](storage::Database& db) { P_MoveProjectFolder(db, folder, parent); });
        });

  h.add("NavProject.Folders.DeleteFolder", {integer("FolderID"), integer("ProjectID")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t folder = p.integer("FolderID");
          const int64_t project = p.integer("ProjectID");
          h.ownTransaction(
              [&](storage::Database& db) { P_DeleteProjectFolder(db, folder, project); });
        });

  h.add("NavProject.Folders.SavePosition", {integer("ID"), integer("Position")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t position = p.integer("Position");
          h.callersTransaction(
              [&](storage::Database& db) { P_SaveProjectFolderPosition(db, id, position); });
        });

  // --- objects ---

  h.add("NavProject.Objects.LoadObjects", {integer("ProjectID")},
        returnsDataset(kLoadObjects.fields), [&h](const Caller&, const Params& p, Value& result) {
          h.read(result, kLoadObjects, {{"ProjectID", p.integer("ProjectID")}});
        });

  h.add("NavProject.Objects.SaveObject",
        {sqlLiteral("IDStr"), integer("ProjectID"), integer("ObjectType"),
         sqlLiteral("FolderIDStr"), sqlLiteral("OldFolderIDStr"), integer("Position"),
         text("aObjectSchema"), text("aObjectName")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const OptId id = sqlLiteralParam(p, "IDStr");
          const int64_t project = p.integer("ProjectID");
          const int64_t type = p.integer("ObjectType");
          const OptId folder = sqlLiteralParam(p, "FolderIDStr");
          const OptId oldFolder = sqlLiteralParam(p, "OldFolderIDStr");
          const int64_t position = p.integer("Position");
          const std::string schema = p.text("aObjectSchema");
          const std::string name = p.text("aObjectName");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveProjectObject(db, project, schema, name, type, folder, oldFolder, position,
                                       id);
          });
        });

  h.add("NavProject.Objects.SaveRenameObject",
        {integer("ID"), integer("ProjectID"), integer("ObjectType"), text("aObjectSchema"),
         text("aObjectName")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t project = p.integer("ProjectID");
          const int64_t type = p.integer("ObjectType");
          const std::string schema = p.text("aObjectSchema");
          const std::string name = p.text("aObjectName");
          h.ownTransaction([&](storage::Database& db) {
            // Folder, previous folder and position 0: the object keeps its places.
            P_SaveProjectObject(db, project, schema, name, type, 0, 0, 0, id);
          });
        });

  h.add("NavProject.Objects.MoveObject",
        {integer("ID"), sqlLiteral("OldFolderIDStr"), sqlLiteral("NewFolderIDStr")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const OptId oldFolder = sqlLiteralParam(p, "OldFolderIDStr");
          const OptId newFolder = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction(
              [&](storage::Database& db) { P_MoveProjectObject(db, id, oldFolder, newFolder); });
        });

  h.add(
      "NavProject.Objects.RemoveFromFolder", {integer("ID"), integer("FolderID")}, returnsNothing(),
      [&h](const Caller&, const Params& p, Value&) {
        const int64_t id = p.integer("ID");
        const int64_t folder = p.integer("FolderID");
        h.ownTransaction([&](storage::Database& db) { P_DeleteObjectFromFolder(db, id, folder); });
      });

  h.add("NavProject.Objects.DeleteObject", {integer("ID")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { P_DeleteProjectObject(db, id); });
        });

  h.add("NavProject.Objects.SavePosition",
        {integer("ID"), integer("FolderID"), integer("Position")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t folder = p.integer("FolderID");
          const int64_t position = p.integer("Position");
          h.callersTransaction([&](storage::Database& db) {
            P_SaveProjectObjectPosition(db, id, folder, position);
          });
        });
}

}  // namespace orv::server
