// The procedures behind project folders and project objects. An object's places live in
// NavObjectPlaces, one row per folder it stands in (FolderID NULL: the top level).
#include <stdexcept>
#include <string>

#include "server/sql/procedures/folder_tree.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {

using nav_detail::folderArg;
using nav_detail::requireRow;

namespace {

// The folder and its subfolders, all levels down; UNION stops on a cycle.
constexpr const char* kSubtree =
    "WITH RECURSIVE Subtree (FolderID) AS ("
    " SELECT FolderID FROM NavFolders WHERE FolderID = :aFolderID"
    " UNION SELECT f.FolderID FROM NavFolders f JOIN Subtree s ON f.ParentFolder = s.FolderID) ";

// The condition that picks an object's place in `folder`; the text is one of two fixed
// forms, the folder itself is bound as :aPlaceFolder.
std::string placeIs(const storage::Arg& folder) {
  return std::holds_alternative<std::monostate>(folder) ? "FolderID IS NULL"
                                                        : "FolderID = :aPlaceFolder";
}

bool hasPlace(storage::Database& db, int64_t object, const storage::Arg& folder) {
  return db.exists(
      "SELECT 1 FROM NavObjectPlaces WHERE ObjectID = :aObjectID AND " + placeIs(folder),
      {{"aObjectID", object}, {"aPlaceFolder", folder}});
}

void insertPlace(storage::Database& db, int64_t object, const storage::Arg& folder,
                 int64_t position) {
  db.execute(
      "INSERT INTO NavObjectPlaces (ObjectID, FolderID, ObjectPosition) "
      "VALUES (:aObjectID, :aFolderID, :aPosition)",
      {{"aObjectID", object}, {"aFolderID", folder}, {"aPosition", position}});
}

void deletePlace(storage::Database& db, int64_t object, const storage::Arg& folder) {
  db.execute("DELETE FROM NavObjectPlaces WHERE ObjectID = :aObjectID AND " + placeIs(folder),
             {{"aObjectID", object}, {"aPlaceFolder", folder}});
}

// Moves the object's place from `from` to `to` (keeping its position unless one is
// given); when it already stands in `to` the two places merge into that one.
void movePlace(storage::Database& db, int64_t object, const storage::Arg& from,
               const storage::Arg& to, std::optional<int64_t> position) {
  auto setPosition = [&] {
    db.execute(
        "UPDATE NavObjectPlaces SET ObjectPosition = :aPosition "
        "WHERE ObjectID = :aObjectID AND " +
            placeIs(to),
        {{"aPosition", *position}, {"aObjectID", object}, {"aPlaceFolder", to}});
  };
  if (from == to) {
    if (!hasPlace(db, object, to))
      insertPlace(db, object, to, position.value_or(0));
    else if (position)
      setPosition();
    return;
  }
  if (hasPlace(db, object, to)) {
    deletePlace(db, object, from);
    if (position) setPosition();
    return;
  }
  int64_t changed = 0;
  if (position)
    changed = db.execute(
        "UPDATE NavObjectPlaces SET FolderID = :aFolderID, "
        "ObjectPosition = :aPosition WHERE ObjectID = :aObjectID AND " +
            placeIs(from),
        {{"aFolderID", to},
         {"aPosition", *position},
         {"aObjectID", object},
         {"aPlaceFolder", from}});
  else
    changed = db.execute(
        "UPDATE NavObjectPlaces SET FolderID = :aFolderID WHERE ObjectID = :aObjectID AND " +
            placeIs(from),
        {{"aFolderID", to}, {"aObjectID", object}, {"aPlaceFolder", from}});
  // Not in the old folder after all: it ends up where it was dropped all the same.
  if (changed == 0) insertPlace(db, object, to, position.value_or(0));
}

}  // namespace

// --- folders ---

int64_t P_SaveProjectFolder(storage::Database& db, int64_t aProjectID, OptId aParentFolder,
                            const std::string& aFolderName, int64_t aPosition, OptId aFolderID) {
  checkLength(aFolderName, 256, "FolderName");
  storage::Binds binds{{"aProjectID", aProjectID},
                       {"aParentFolder", folderArg(aParentFolder)},
                       {"aFolderName", aFolderName},
                       {"aPosition", aPosition}};
  if (!aFolderID)
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO NavFolders (ProjectID, ParentFolder, FolderName, FolderPosition) "
        "VALUES (:aProjectID, :aParentFolder, :aFolderName, :aPosition) RETURNING FolderID",
        binds);
  if (aParentFolder && *aParentFolder != 0) P_MoveProjectFolder(db, *aFolderID, aParentFolder);
  binds.push_back({"aFolderID", *aFolderID});
  requireRow(db.execute("UPDATE NavFolders SET ParentFolder = :aParentFolder, "
                        "FolderName = :aFolderName, FolderPosition = :aPosition "
                        "WHERE FolderID = :aFolderID",
                        binds),
             "Folder", *aFolderID);
  return *aFolderID;
}

void P_SaveProjectFolderPosition(storage::Database& db, int64_t aFolderID, int64_t aPosition) {
  db.execute("UPDATE NavFolders SET FolderPosition = :aPosition WHERE FolderID = :aFolderID",
             {{"aPosition", aPosition}, {"aFolderID", aFolderID}});
}

void P_MoveProjectFolder(storage::Database& db, int64_t aFolderID, OptId aNewParent) {
  storage::Arg parent = folderArg(aNewParent);
  if (!std::holds_alternative<std::monostate>(parent) &&
      isInSubtree(db, FolderTable::NavFolders, aFolderID, std::get<int64_t>(parent)))
    throw std::runtime_error("Folder " + std::to_string(aFolderID) +
                             " cannot be moved into itself or one of its subfolders.");
  db.execute("UPDATE NavFolders SET ParentFolder = :aNewParent WHERE FolderID = :aFolderID",
             {{"aNewParent", parent}, {"aFolderID", aFolderID}});
}

void P_DeleteProjectFolder(storage::Database& db, int64_t aFolderID, int64_t aProjectID) {
  storage::Binds binds{{"aFolderID", aFolderID}, {"aProjectID", aProjectID}};
  if (!db.exists("SELECT 1 FROM NavFolders WHERE FolderID = :aFolderID AND ProjectID = :aProjectID",
                 binds))
    return;
  // Objects that stand only in the folders about to go would be left with no place at
  // all; they go with the folder, as its notes and reports do. Objects that also stand
  // elsewhere keep their other places.
  db.execute(std::string(kSubtree) +
                 "DELETE FROM NavObjects WHERE ObjectID IN ("
                 " SELECT p.ObjectID FROM NavObjectPlaces p"
                 " WHERE p.FolderID IN (SELECT FolderID FROM Subtree)"
                 " AND NOT EXISTS (SELECT 1 FROM NavObjectPlaces q WHERE q.ObjectID = p.ObjectID"
                 "  AND (q.FolderID IS NULL OR q.FolderID NOT IN (SELECT FolderID FROM Subtree))))",
             {{"aFolderID", aFolderID}});
  // Subfolders, notes, reports and the remaining places follow by the foreign keys.
  flattenSubtree(db, FolderTable::NavFolders, aFolderID);
  db.execute("DELETE FROM NavFolders WHERE FolderID = :aFolderID AND ProjectID = :aProjectID",
             binds);
}

// --- objects ---

int64_t P_SaveProjectObject(storage::Database& db, int64_t aProjectID,
                            const std::string& aObjectSchema, const std::string& aObjectName,
                            int64_t aObjectType, OptId aFolderID, OptId aPrevFolderID,
                            int64_t aPosition, OptId aObjectID) {
  checkLength(aObjectSchema, 256, "ObjectSchema");
  checkLength(aObjectName, 256, "ObjectName");
  storage::Binds binds{{"aProjectID", aProjectID},
                       {"aObjectSchema", aObjectSchema},
                       {"aObjectName", aObjectName},
                       {"aObjectType", aObjectType}};
  if (!aObjectID) {
    int64_t id = nav_detail::insertReturningId(
        db,
        "INSERT INTO NavObjects (ProjectID, ObjectSchema, ObjectName, ObjectType) "
        "VALUES (:aProjectID, :aObjectSchema, :aObjectName, :aObjectType) RETURNING ObjectID",
        binds);
    insertPlace(db, id, folderArg(aFolderID), aPosition);
    return id;
  }
  // The project of an object never changes.
  binds.erase(binds.begin());
  binds.push_back({"aObjectID", *aObjectID});
  requireRow(db.execute("UPDATE NavObjects SET ObjectSchema = :aObjectSchema, "
                        "ObjectName = :aObjectName, ObjectType = :aObjectType "
                        "WHERE ObjectID = :aObjectID",
                        binds),
             "Object", *aObjectID);
  // Folder 0 is what the rename call sends: the object keeps its places and positions.
  if (aFolderID && *aFolderID == 0) return *aObjectID;
  movePlace(db, *aObjectID, folderArg(aPrevFolderID), folderArg(aFolderID), aPosition);
  return *aObjectID;
}

void P_SaveProjectObjectPosition(storage::Database& db, int64_t aObjectID, OptId aFolderID,
                                 int64_t aPosition) {
  storage::Arg folder = folderArg(aFolderID);
  db.execute(
      "UPDATE NavObjectPlaces SET ObjectPosition = :aPosition "
      "WHERE ObjectID = :aObjectID AND " +
          placeIs(folder),
      {{"aPosition", aPosition}, {"aObjectID", aObjectID}, {"aPlaceFolder", folder}});
}

void P_MoveProjectObject(storage::Database& db, int64_t aObjectID, OptId aOldFolderID,
                         OptId aNewFolderID) {
  if (!db.exists("SELECT 1 FROM NavObjects WHERE ObjectID = :aObjectID",
                 {{"aObjectID", aObjectID}}))
    return;
  movePlace(db, aObjectID, folderArg(aOldFolderID), folderArg(aNewFolderID), std::nullopt);
}

void P_DeleteObjectFromFolder(storage::Database& db, int64_t aObjectID, OptId aFolderID) {
  deletePlace(db, aObjectID, folderArg(aFolderID));
  // An object stays in its project until it is deleted: out of its last folder, it
  // goes to the top level.
  if (db.exists("SELECT 1 FROM NavObjects WHERE ObjectID = :aObjectID",
                {{"aObjectID", aObjectID}}) &&
      !db.exists("SELECT 1 FROM NavObjectPlaces WHERE ObjectID = :aObjectID",
                 {{"aObjectID", aObjectID}}))
    insertPlace(db, aObjectID, std::monostate{}, 0);
}

void P_DeleteProjectObject(storage::Database& db, int64_t aObjectID) {
  db.execute("DELETE FROM NavObjects WHERE ObjectID = :aObjectID", {{"aObjectID", aObjectID}});
}

}  // namespace orv::server
