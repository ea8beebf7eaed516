// NavProject.SQLHistory.* and NavProject.Todo.*: the SQL texts a project remembers and
// its to-do items (general ones, and ones about a database object).
#include "server/functions/handler.h"
#include "server/sql/procedures/nav_procedures.h"

namespace orv::server {
namespace {

// The field list names the selected columns in the same order and is also what Load declares as
// its result, so change both together. Items that share an ItemPosition come in no fixed order
// among themselves.
const Select kLoadHistory{
    "SELECT SQLHistoryID, ItemPosition, SQLText FROM NavSQLHistory "
    "WHERE ProjectID = :ProjectID ORDER BY ItemPosition",
    {{"SQLHistoryID", FT::Integer}, {"ItemPosition", FT::Word}, {"SQLText", FT::WideMemo}}};

// ProjectID is both the filter and a returned column, so every row repeats the number the client
// asked for.
const Select kLoadGenericTodo{
    "SELECT TodoID, ProjectID, TodoStatus, TodoText, AssignedTo, Priority "
    "FROM V_TODOItemsPerProject WHERE ProjectID = :ProjectID",
    {{"TodoID", FT::AutoInc},
     {"ProjectID", FT::LongWord},
     {"TodoStatus", FT::Integer},
     {"TodoText", FT::WideMemo},
     {"AssignedTo", FT::WideString, 256},
     {"Priority", FT::Integer}}};

// The first six columns are those of the general list, in the same order; the three that name the
// object follow. A column added to the shared part belongs in both lists.
const Select kLoadObjectTodo{
    "SELECT TodoID, ProjectID, TodoStatus, TodoText, AssignedTo, Priority, ObjectType, "
    "ObjectSchema, ObjectName FROM V_TODOItemsPerObject WHERE ProjectID = :ProjectID",
    {{"TodoID", FT::AutoInc},
     {"ProjectID", FT::LongWord},
     {"TodoStatus", FT::Integer},
     {"TodoText", FT::WideMemo},
     {"AssignedTo", FT::WideString, 256},
     {"Priority", FT::Integer},
     {"ObjectType", FT::Integer},
     {"ObjectSchema", FT::WideString, 256},
     {"ObjectName", FT::WideString, 256}}};

}  // namespace

void registerNavHistoryTodoFunctions(CommandHandler& h) {
  h.addRead("NavProject.SQLHistory.Load",
            about("Lists a project's remembered SQL texts, by ItemPosition."), {kProjectIdParam},
            returnsDataset(kLoadHistory.fields),
            [&h](const Caller&, const Params& p, Value& result) {
              h.read(result, kLoadHistory, {{"ProjectID", p.integer("ProjectID")}});
            });

  h.add("NavProject.SQLHistory.SaveItem",
        about("Creates or updates an SQL history item and answers its number."),
        {integer("ID", "the item to update; 0 or absent: a new item"), kProjectIdParam,
         integer("Position", "the item's position in the history"),
         text("ItemText", "the SQL text, stored as sent")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // The id travels as a number; 0 (also when absent) asks for a new item.
          const int64_t id = p.integer("ID");
          const int64_t project = p.integer("ProjectID");
          const int64_t position = p.integer("Position");
          const std::string text = p.text("ItemText");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveProjectSQLHistoryItem(db, id, project, position, text);
          });
        });

  h.add("NavProject.SQLHistory.DeleteItem", about("Deletes an SQL history item."),
        {integer("ID", "the item's number")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { P_DeleteProjectSQLHistoryItem(db, id); });
        });

  h.addRead("NavProject.Todo.LoadItems",
            about("Lists a project's general to-do items or those about database objects.",
                  "Neither list has a defined order."),
            {text("ITEM_TYPE",
                  "GENERIC (exact case): the general list; anything else: the "
                  "per-object one"),
             kProjectIdParam},
            returnsDataset({{kLoadGenericTodo.fields, "ITEM_TYPE is GENERIC"},
                            {kLoadObjectTodo.fields, "ITEM_TYPE is anything else"}}),
            [&h](const Caller&, const Params& p, Value& result) {
              // Exactly "GENERIC" picks the general list; anything else the per-object one.
              const Select& select =
                  p.text("ITEM_TYPE") == "GENERIC" ? kLoadGenericTodo : kLoadObjectTodo;
              h.read(result, select, {{"ProjectID", p.integer("ProjectID")}});
            });

  h.add("NavProject.Todo.SaveItem",
        about("Creates or updates a to-do item and answers its number.",
              "An item with an empty ObjectName is a general item; one with a name is about "
              "that database object."),
        {integer("ID", "the item to update; 0 or absent: a new item"), kProjectIdParam,
         integer("Status", "the item's status number"),
         integer("Priority", "the item's priority number"),
         integer("ObjectType", "the object's type number"),
         text("ItemText", "what is to be done, stored as sent"),
         text("AssignedTo", "who is to do it, at most 256 characters"),
         text("ObjectName", "the object's name, at most 256 characters; empty: a general item"),
         text("ObjectSchema", "the object's schema, at most 256 characters")},
        returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          // ID 0 (or absent) is a new item: the procedure gets NULL and makes one.
          const int64_t rawId = p.integer("ID");
          const OptId id = rawId == 0 ? OptId() : OptId(rawId);
          const int64_t project = p.integer("ProjectID");
          const int64_t status = p.integer("Status");
          const int64_t priority = p.integer("Priority");
          const int64_t type = p.integer("ObjectType");
          const std::string text = p.text("ItemText");
          const std::string assignedTo = p.text("AssignedTo");
          const std::string objectName = p.text("ObjectName");
          const std::string objectSchema = p.text("ObjectSchema");
          result = h.ownTransaction([&](storage::Database& db) {
            return P_SaveTODOItem(db, project, status, priority, text, assignedTo, objectName,
                                  objectSchema, type, id);
          });
        });

  h.add("NavProject.Todo.DeleteItem", about("Deletes a to-do item."),
        {integer("ID", "the item's number")}, returnsNothing(),
        [&h](const Caller&, const Params& p, Value&) {
          const int64_t id = p.integer("ID");
          h.ownTransaction([&](storage::Database& db) { P_DeleteTODOItem(db, id); });
        });
}

}  // namespace orv::server
