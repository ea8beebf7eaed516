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

// An object that stands in two folders gives two rows with the same ObjectID, so ObjectID together
// with FolderID identifies a row, not ObjectID alone. The sort runs over the whole project:
// position 0 of one folder comes before position 1 of another, and schema and name settle equal
// positions.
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

constexpr rpc::ParamSpec kObjectNumber = integer("ID", "the object's number");
constexpr rpc::ParamSpec kObjectType = integer("ObjectType", "the object's type number");
constexpr rpc::ParamSpec kObjectSchema =
    text("aObjectSchema", "the object's schema, at most 256 characters");
constexpr rpc::ParamSpec kObjectName =
    text("aObjectName", "the object's name, at most 256 characters");
// Null and 0 mean the same place for project folders, unlike the parent of an EM folder. The
// handlers pass the optional on unchanged, so the procedures are the ones that have to treat both
// alike.
constexpr rpc::ParamSpec kOldFolder =
    sqlLiteral("OldFolderIDStr", "the folder it stands in now; null or 0: the top level");
constexpr rpc::ParamSpec kNewFolder =
    sqlLiteral("NewFolderIDStr", "the folder to move it to; null or 0: the top level");
// Named "FolderID", whereas Folders.SavePosition calls the same number "ID" and so declares its
// own parameter instead of using this one.
constexpr rpc::ParamSpec kFolderNumber = integer("FolderID", "the project folder's number");

}  // namespace

void registerNavFolderObjectFunctions(CommandHandler& h) {
  // --- folders ---

  h.addRead("NavProject.Folders.LoadFolders",
            about("Lists a project's folders, the top level first, then by FolderID."),
            {kProjectIdParam}, returnsDataset(kLoadFolders.fields),
            [&h](const Caller&, const Params& p, Value& result) {
              h.read(result, kLoadFolders, {{"ProjectID", p.integer("ProjectID")}});
            });

  h.add("NavProject.Folders.SaveFolder",
        about("Creates or updates a project folder and answers its number.",
              "A folder cannot be saved under itself or one of its subfolders."),
        {sqlLiteral("ID", "the folder to update; null: a new folder"), kProjectIdParam,
         sqlLiteral("ParentFolder", "the parent folder; null or 0: the top level"), kPositionParam,
         text("FolderName", "the folder's name, at most 256 characters")},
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

  h.add("NavProject.Folders.MoveFolder",
        about("Moves a project folder under another folder.",
              "A folder cannot move into itself or one of its subfolders."),
        {kFolderNumber, kNewFolder}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t folder = p.integer("FolderID");
          const OptId parent = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction([&](storage::Database& db) { P_MoveProjectFolder(db, folder, parent); });
        });

  h.add("NavProject.Folders.DeleteFolder",
        about("Deletes a project folder with its subfolders and everything filed in them.",
              "An object that stood only in those folders is deleted; one that stands elsewhere "
              "too keeps its other places."),
        {kFolderNumber,
         integer("ProjectID", "its project; another project's number changes nothing")},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t folder = p.integer("FolderID");
          const int64_t project = p.integer("ProjectID");
          h.ownTransaction(
              [&](storage::Database& db) { P_DeleteProjectFolder(db, folder, project); });
        });

  h.add("NavProject.Folders.SavePosition",
        about("Sets a project folder's position; inside a configuration transaction only."),
        {integer("ID", "the project folder's number"), kPositionParam}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t position = p.integer("Position");
          h.callersTransaction(
              [&](storage::Database& db) { P_SaveProjectFolderPosition(db, id, position); });
        });

  // --- objects ---

  h.addRead("NavProject.Objects.LoadObjects",
            about("Lists a project's objects, one row for each folder an object stands in.",
                  "Ordered by position, schema and name."),
            {kProjectIdParam}, returnsDataset(kLoadObjects.fields),
            [&h](const Caller&, const Params& p, Value& result) {
              h.read(result, kLoadObjects, {{"ProjectID", p.integer("ProjectID")}});
            });

  h.add(
      "NavProject.Objects.SaveObject",
      about("Saves a database object in a project and answers its number.",
            "A new object is filed in FolderIDStr; an existing one moves its place in "
            "OldFolderIDStr to FolderIDStr at the new position."),
      {sqlLiteral("IDStr", "the object to update; null: a new object"), kProjectIdParam,
       kObjectType, sqlLiteral("FolderIDStr", "the folder to file it in; null or 0: the top level"),
       kOldFolder, kPositionParam, kObjectSchema, kObjectName},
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
        about("Sets an object's type, schema and name; it keeps its folders and positions."),
        {kObjectNumber, kProjectIdParam, kObjectType, kObjectSchema, kObjectName}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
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
        about("Moves an object's place from one folder to another; its position stays.",
              "When the object already stands in the new folder the two places merge."),
        {kObjectNumber, kOldFolder, kNewFolder}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const OptId oldFolder = sqlLiteralParam(p, "OldFolderIDStr");
          const OptId newFolder = sqlLiteralParam(p, "NewFolderIDStr");
          h.ownTransaction(
              [&](storage::Database& db) { P_MoveProjectObject(db, id, oldFolder, newFolder); });
        });

  h.add(
      "NavProject.Objects.RemoveFromFolder",
      about("Takes an object out of one folder.",
            "Taken out of its last folder, it stays in the project at the top level."),
      {kObjectNumber, integer("FolderID", "the folder to take it out of (0: the top level)")},
      returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
        const int64_t id = p.integer("ID");
        const int64_t folder = p.integer("FolderID");
        h.ownTransaction([&](storage::Database& db) { P_DeleteObjectFromFolder(db, id, folder); });
      });

  h.add("NavProject.Objects.DeleteObject", about("Removes an object from its project."),
        {kObjectNumber}, returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { P_DeleteProjectObject(db, id); });
        });

  h.add("NavProject.Objects.SavePosition",
        about("Sets an object's position in one of its folders; inside a configuration "
              "transaction only."),
        {kObjectNumber, integer("FolderID", "the folder of the place (0: the top level)"),
         kPositionParam},
        returnsNothing(), [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          const int64_t folder = p.integer("FolderID");
          const int64_t position = p.integer("Position");
          h.callersTransaction([&](storage::Database& db) {
            P_SaveProjectObjectPosition(db, id, folder, position);
          });
        });
}

}  // namespace orv::server
