// The procedures behind the catalog (global and per project) and the code templates.
// Both catalogs live in CatalogFolders / CatalogItems (ProjectID NULL: global), so one
// id names one row and the two deletes serve both.
#include <stdexcept>

#include "server/sql/procedures/folder_tree.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {

using nav_detail::folderArg;
using nav_detail::requireRow;

namespace {

// The callers send plain numbers: 0 (no catalog id is ever 0) asks for a new row.
bool isNew(const OptId& id) {
  // A false result also proves that the id holds a value, so the saves below dereference it
  // without another check.
  return !id || *id == 0;
}

// Shared by the global and the project save, which differ only in `project`: NULL or the project's
// number. It is stored on insert only. In a tree where 5 lies under 3, saving folder 3 with parent
// 5, or with parent 3, throws before the UPDATE runs.
int64_t saveFolder(storage::Database& db, OptId aFolderID, const storage::Arg& project,
                   int64_t aParentFolder, int64_t aFolderPosition, int64_t aContentType,
                   const std::string& aFolderName) {
  // Comes before either statement, so a refused name leaves the table untouched: 256 code points
  // pass, 257 throw.
  checkLength(aFolderName, 256, "FolderName");
  // One list serves both statements; the INSERT uses it as it stands, and the UPDATE gets the
  // folder's id appended.
  storage::Binds binds{{"aProjectID", project},
                       {"aParentFolder", folderArg(aParentFolder)},
                       {"aFolderPosition", aFolderPosition},
                       {"aContentType", aContentType},
                       {"aFolderName", aFolderName}};
  // The insert needs no subtree check: a row that does not exist yet has no descendants, so its
  // parent cannot lie below it.
  if (isNew(aFolderID))
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO CatalogFolders (ProjectID, ParentFolder, FolderPosition, ContentType, "
        "FolderName) VALUES (:aProjectID, :aParentFolder, :aFolderPosition, :aContentType, "
        ":aFolderName) RETURNING FolderID",
        binds);
  // A folder filed under itself or one of its subfolders would vanish from the tree.
  if (aParentFolder != 0 && isInSubtree(db, FolderTable::CatalogFolders, *aFolderID, aParentFolder))
    throw std::runtime_error("Catalog folder " + std::to_string(*aFolderID) +
                             " cannot be filed under itself or one of its subfolders.");
  // The catalog a folder belongs to never changes.
  binds.push_back({"aFolderID", *aFolderID});
  // FolderID alone selects the row, since ids are shared by the global and the project catalogs.
  // The affected-row count goes to requireRow so that an id naming no row fails instead of passing
  // for a save.
  requireRow(db.execute("UPDATE CatalogFolders SET ParentFolder = :aParentFolder, "
                        "FolderPosition = :aFolderPosition, ContentType = :aContentType, "
                        "FolderName = :aFolderName WHERE FolderID = :aFolderID",
                        binds),
             "Catalog folder", *aFolderID);
  // Both paths hand back the row's id: 7 comes back as 7, while NULL or 0 comes back as the number
  // the database assigned.
  return *aFolderID;
}

// Follows the same insert-or-update path as saveFolder, but without a subtree check: items hold no
// children, so moving one cannot form a cycle.
int64_t saveItem(storage::Database& db, OptId aItemID, const storage::Arg& project,
                 int64_t aFolderID, int64_t aItemPosition, int64_t aContentType,
                 const std::string& aItemText, const std::string& aItemName) {
  // Only the name is measured; the item's text is passed on with no limit applied here.
  checkLength(aItemName, 256, "ItemName");
  storage::Binds binds{{"aProjectID", project},          {"aFolderID", folderArg(aFolderID)},
                       {"aItemPosition", aItemPosition}, {"aContentType", aContentType},
                       {"aItemText", aItemText},         {"aItemName", aItemName}};
  if (isNew(aItemID))
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO CatalogItems (ProjectID, FolderID, ItemPosition, ContentType, ItemText, "
        "ItemName) VALUES (:aProjectID, :aFolderID, :aItemPosition, :aContentType, "
        ":aItemText, :aItemName) RETURNING ItemID",
        binds);
  // Appended only past the insert branch, because the INSERT has no :aItemID.
  binds.push_back({"aItemID", *aItemID});
  // ProjectID is missing from the SET list, so a save can move an item to another folder but
  // leaves its project as it was.
  requireRow(db.execute("UPDATE CatalogItems SET FolderID = :aFolderID, "
                        "ItemPosition = :aItemPosition, ContentType = :aContentType, "
                        "ItemText = :aItemText, ItemName = :aItemName WHERE ItemID = :aItemID",
                        binds),
             "Catalog item", *aItemID);
  return *aItemID;
}

}  // namespace

// The monostate binds NULL as ProjectID, which is what marks a new row as belonging to the global
// catalog.
int64_t P_SaveCatalogFolder(storage::Database& db, OptId aFolderID, int64_t aParentFolder,
                            int64_t aFolderPosition, int64_t aContentType,
                            const std::string& aFolderName) {
  return saveFolder(db, aFolderID, std::monostate{}, aParentFolder, aFolderPosition, aContentType,
                    aFolderName);
}

// aProjectID takes effect only when the folder is new; for an existing id the stored project
// stays.
int64_t P_SaveProjectCatalogFolder(storage::Database& db, OptId aFolderID, int64_t aProjectID,
                                   int64_t aParentFolder, int64_t aFolderPosition,
                                   int64_t aContentType, const std::string& aFolderName) {
  return saveFolder(db, aFolderID, aProjectID, aParentFolder, aFolderPosition, aContentType,
                    aFolderName);
}

int64_t P_SaveCatalogItem(storage::Database& db, OptId aItemID, int64_t aFolderID,
                          int64_t aItemPosition, int64_t aContentType, const std::string& aItemText,
                          const std::string& aItemName) {
  return saveItem(db, aItemID, std::monostate{}, aFolderID, aItemPosition, aContentType, aItemText,
                  aItemName);
}

// As with folders, the project number is written only for a new item.
int64_t P_SaveProjectCatalogItem(storage::Database& db, OptId aItemID, int64_t aProjectID,
                                 int64_t aFolderID, int64_t aItemPosition, int64_t aContentType,
                                 const std::string& aItemText, const std::string& aItemName) {
  return saveItem(db, aItemID, aProjectID, aFolderID, aItemPosition, aContentType, aItemText,
                  aItemName);
}

// The order matters: flattening must come first so that the delete cascades through one level of
// folders. Both statements belong in one transaction, or a failed delete could leave the subtree
// flattened but still present.
void P_DeleteCatalogFolder(storage::Database& db, int64_t aFolderID) {
  // Subfolders and the items filed in any of them follow by the foreign keys.
  flattenSubtree(db, FolderTable::CatalogFolders, aFolderID);
  // For 1 > 2 > 3, folder 3 is by now a direct child of 1, and this removes all three. An id
  // without a row deletes nothing and raises no error.
  db.execute("DELETE FROM CatalogFolders WHERE FolderID = :aFolderID", {{"aFolderID", aFolderID}});
}

// The row count is ignored, so deleting an item that is already gone succeeds quietly.
void P_DeleteCatalogItem(storage::Database& db, int64_t aItemID) {
  db.execute("DELETE FROM CatalogItems WHERE ItemID = :aItemID", {{"aItemID", aItemID}});
}

// Replaces the whole template text of one server type, creating the row on the first save.
void P_SaveCodeTemplate(storage::Database& db, int64_t aServerType,
                        const std::string& aCodeTemplates) {
  storage::Binds binds{{"aServerType", aServerType}, {"aCodeTemplates", aCodeTemplates}};
  // Both engines count matched rows, not changed ones, so saving identical text again still gives
  // a nonzero count and does not fall through to the INSERT.
  if (db.execute("UPDATE CodeTemplates SET Templates = :aCodeTemplates "
                 "WHERE ServerType = :aServerType",
                 binds) == 0)
    db.execute(
        "INSERT INTO CodeTemplates (ServerType, Templates) "
        "VALUES (:aServerType, :aCodeTemplates)",
        binds);
}

}  // namespace orv::server
