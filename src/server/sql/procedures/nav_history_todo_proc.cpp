// The procedures behind a project's SQL history and its to-do items.
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {

using nav_detail::requireRow;

// Unlike the to-do save below, this accepts both NULL and 0 as "new". In either case the caller
// gets back the id to use for later saves of the same entry.
int64_t P_SaveProjectSQLHistoryItem(storage::Database& db, OptId aID, int64_t aProjectID,
                                    int64_t aItemPosition, const std::string& aItemText) {
  storage::Binds binds{
      {"aProjectID", aProjectID}, {"aItemPosition", aItemPosition}, {"aItemText", aItemText}};
  // The caller sends a plain number; 0 is "new" because no history id is ever 0.
  if (!aID || *aID == 0)
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO NavSQLHistory (ProjectID, ItemPosition, SQLText) "
        "VALUES (:aProjectID, :aItemPosition, :aItemText) RETURNING SQLHistoryID",
        binds);
  binds.push_back({"aID", *aID});
  // aProjectID takes no part in the update: saving id 7 with project 3 changes the position and
  // text of row 7 and leaves its project as it was. If row 7 is gone, requireRow throws rather
  // than inserting it again.
  requireRow(db.execute("UPDATE NavSQLHistory SET ItemPosition = :aItemPosition, "
                        "SQLText = :aItemText WHERE SQLHistoryID = :aID",
                        binds),
             "SQL history item", *aID);
  return *aID;
}

void P_DeleteProjectSQLHistoryItem(storage::Database& db, int64_t aID) {
  // Removing an id that no longer exists changes no row and raises nothing.
  db.execute("DELETE FROM NavSQLHistory WHERE SQLHistoryID = :aID", {{"aID", aID}});
}

int64_t P_SaveTODOItem(storage::Database& db, int64_t aProjectID, int64_t aStatus,
                       int64_t aPriority, const std::string& aItemText,
                       const std::string& aAssignedTo, const std::string& aObjectName,
                       const std::string& aObjectSchema, int64_t aObjectType, OptId aTodoID) {
  // These three checks come before any SQL, so an overlong value stops the save with nothing
  // written. aItemText is not checked here.
  checkLength(aAssignedTo, 256, "AssignedTo");
  checkLength(aObjectName, 256, "ObjectName");
  checkLength(aObjectSchema, 256, "ObjectSchema");
  storage::Binds binds{{"aProjectID", aProjectID},       {"aStatus", aStatus},
                       {"aPriority", aPriority},         {"aItemText", aItemText},
                       {"aAssignedTo", aAssignedTo},     {"aObjectName", aObjectName},
                       {"aObjectSchema", aObjectSchema}, {"aObjectType", aObjectType}};
  // Only NULL creates an item; 0 is treated as an ordinary id and fails in requireRow unless such
  // a row exists.
  if (!aTodoID)
    return nav_detail::insertReturningId(
        db,
        "INSERT INTO NavTodoItems (ProjectID, TodoStatus, Priority, TodoText, AssignedTo, "
        "ObjectName, ObjectSchema, ObjectType) VALUES (:aProjectID, :aStatus, :aPriority, "
        ":aItemText, :aAssignedTo, :aObjectName, :aObjectSchema, :aObjectType) "
        "RETURNING TodoID",
        binds);
  // The project of an item never changes.
  binds.push_back({"aTodoID", *aTodoID});
  // Each column in the SET list is overwritten, so a caller changing just the status must still
  // send the current priority, text, assignee and object fields, or they are lost.
  requireRow(db.execute("UPDATE NavTodoItems SET TodoStatus = :aStatus, Priority = :aPriority, "
                        "TodoText = :aItemText, AssignedTo = :aAssignedTo, "
                        "ObjectName = :aObjectName, ObjectSchema = :aObjectSchema, "
                        "ObjectType = :aObjectType WHERE TodoID = :aTodoID",
                        binds),
             "To-do item", *aTodoID);
  return *aTodoID;
}

void P_DeleteTODOItem(storage::Database& db, int64_t aTodoID) {
  db.execute("DELETE FROM NavTodoItems WHERE TodoID = :aTodoID", {{"aTodoID", aTodoID}});
}

}  // namespace orv::server
