// The project-side stored procedures of the configuration database: navigator projects
// and their folders, objects, notes, reports, SQL history and to-do items, the catalog
// and the code templates. C++ over the storage interface, identical on SQLite and
// PostgreSQL; each runs on the caller's transaction and raises std::runtime_error.
//
// Conventions shared by all of them:
// - An INOUT id comes in as OptId and the procedure returns its value afterwards: NULL
//   creates a row and returns the new id; any other id updates that row and is returned
//   unchanged. The catalog and SQL-history saves receive a plain number from their
//   callers, and there 0 (as well as NULL) asks for a new row.
// - Saving with the id of a row that does not exist is an error, never a silent no-op.
// - A folder argument that is NULL or 0 means "no folder" (folder id 0 never exists),
//   except where a procedure says otherwise.
// - Names longer than their column fail with the same message on both engines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/sql/procedures/em_procedures.h"
#include "storage/database.h"

namespace orv::server {

// --- projects (one per connection) ---
int64_t P_SaveNavProjectForRegisteredDB(storage::Database& db, const std::string& aServerID,
                                        int64_t aRegDatabaseID, OptId aProjectID);
int64_t P_SaveNavProjectForConnectionTemplate(storage::Database& db, const std::string& aServerID,
                                              int64_t aTemplateID, OptId aProjectID);
int64_t P_SaveNavProjectForServerSideDB(storage::Database& db, const std::string& aServerID,
                                        const std::string& aDBName, OptId aProjectID);

// --- project folders ---
int64_t P_SaveProjectFolder(storage::Database& db, int64_t aProjectID, OptId aParentFolder,
                            const std::string& aFolderName, int64_t aPosition, OptId aFolderID);
void P_SaveProjectFolderPosition(storage::Database& db, int64_t aFolderID, int64_t aPosition);
// Refuses a parent inside the folder's own subtree (the folder would vanish from the tree).
void P_MoveProjectFolder(storage::Database& db, int64_t aFolderID, OptId aNewParent);
// Deletes the folder only when it belongs to aProjectID, with its subfolders and what is
// filed in them; objects that stood nowhere else go too.
void P_DeleteProjectFolder(storage::Database& db, int64_t aFolderID, int64_t aProjectID);

// --- project objects ---
// aFolderID 0 on an existing object keeps its place (the rename call); otherwise the
// object's place in aPrevFolderID moves to aFolderID with aPosition.
int64_t P_SaveProjectObject(storage::Database& db, int64_t aProjectID,
                            const std::string& aObjectSchema, const std::string& aObjectName,
                            int64_t aObjectType, OptId aFolderID, OptId aPrevFolderID,
                            int64_t aPosition, OptId aObjectID);
void P_SaveProjectObjectPosition(storage::Database& db, int64_t aObjectID, OptId aFolderID,
                                 int64_t aPosition);
void P_MoveProjectObject(storage::Database& db, int64_t aObjectID, OptId aOldFolderID,
                         OptId aNewFolderID);
// Taken out of its last folder, the object stays in the project at the top level.
void P_DeleteObjectFromFolder(storage::Database& db, int64_t aObjectID, OptId aFolderID);
void P_DeleteProjectObject(storage::Database& db, int64_t aObjectID);

// --- notes and reports (twins) ---
int64_t P_SaveProjectNote(storage::Database& db, OptId aNoteID, int64_t aProjectID, OptId aFolderID,
                          const std::string& aNotesName, const std::string& aNotesText,
                          int64_t aPosition);
void P_SaveProjectNotePosition(storage::Database& db, int64_t aNoteID, int64_t aPosition);
void P_MoveProjectNote(storage::Database& db, int64_t aNoteID, OptId aNewFolder);
void P_DeleteProjectNote(storage::Database& db, int64_t aProjectID, int64_t aNoteID);

int64_t P_SaveProjectReport(storage::Database& db, OptId aReportID, int64_t aProjectID,
                            OptId aFolderID, const std::string& aReportName,
                            const std::string& aReportData, int64_t aPosition);
void P_SaveProjectReportPosition(storage::Database& db, int64_t aReportID, int64_t aPosition);
void P_MoveProjectReport(storage::Database& db, int64_t aReportID, OptId aNewFolder);
void P_DeleteProjectReport(storage::Database& db, int64_t aProjectID, int64_t aReportID);

// --- SQL history and to-do items ---
int64_t P_SaveProjectSQLHistoryItem(storage::Database& db, OptId aID, int64_t aProjectID,
                                    int64_t aItemPosition, const std::string& aItemText);
void P_DeleteProjectSQLHistoryItem(storage::Database& db, int64_t aID);

int64_t P_SaveTODOItem(storage::Database& db, int64_t aProjectID, int64_t aStatus,
                       int64_t aPriority, const std::string& aItemText,
                       const std::string& aAssignedTo, const std::string& aObjectName,
                       const std::string& aObjectSchema, int64_t aObjectType, OptId aTodoID);
void P_DeleteTODOItem(storage::Database& db, int64_t aTodoID);

// --- catalog (global, and per project) ---
// aParentFolder / aFolderID 0 is the catalog's top level.
int64_t P_SaveCatalogFolder(storage::Database& db, OptId aFolderID, int64_t aParentFolder,
                            int64_t aFolderPosition, int64_t aContentType,
                            const std::string& aFolderName);
int64_t P_SaveProjectCatalogFolder(storage::Database& db, OptId aFolderID, int64_t aProjectID,
                                   int64_t aParentFolder, int64_t aFolderPosition,
                                   int64_t aContentType, const std::string& aFolderName);
int64_t P_SaveCatalogItem(storage::Database& db, OptId aItemID, int64_t aFolderID,
                          int64_t aItemPosition, int64_t aContentType, const std::string& aItemText,
                          const std::string& aItemName);
int64_t P_SaveProjectCatalogItem(storage::Database& db, OptId aItemID, int64_t aProjectID,
                                 int64_t aFolderID, int64_t aItemPosition, int64_t aContentType,
                                 const std::string& aItemText, const std::string& aItemName);
// Global or project entry alike; a folder takes its subfolders and items along.
void P_DeleteCatalogFolder(storage::Database& db, int64_t aFolderID);
void P_DeleteCatalogItem(storage::Database& db, int64_t aItemID);

// --- code templates ---
void P_SaveCodeTemplate(storage::Database& db, int64_t aServerType,
                        const std::string& aCodeTemplates);

namespace nav_detail {

// NULL for no folder (NULL or 0), else the folder id.
storage::Arg folderArg(const OptId& folder);
// Throws "<what> <id> does not exist." when an update changed no row.
void requireRow(int64_t changed, const char* what, int64_t id);
// Runs an INSERT ... RETURNING <id> and gives the new id.
int64_t insertReturningId(storage::Database& db, std::string_view sql, const storage::Binds& binds);

}  // namespace nav_detail

}  // namespace orv::server
