/*
 * Describes the configuration tables as fixed data and compares a live database with that
 * description. The table list drives the export: exportConfiguration builds its SELECT statements
 * and the column headers from tableDefs() and asks kindOf() how to sort the keys. It runs
 * checkCatalog() before it writes anything, so a schema that does not match is refused with no
 * piece of the document handed out. documentTables() gives the same list in the public types. A
 * schema step that adds a table or column needs its counterpart here, or in notExported() for a
 * bookkeeping table, or exports throw.
 */
#include "server/config_tables.h"

#include <map>
#include <stdexcept>

#include "common/ascii.h"
#include "server/config_document.h"

namespace orv::server::format {

namespace {
// The kind decides how the export reads a column that is not NULL: Integer through getInt and out
// as a bare number, Text through getText and out as a JSON string. NULL is written as null for
// both.
constexpr Kind I = Kind::Integer;
constexpr Kind T = Kind::Text;
}  // namespace

// Every configuration table, parents before the tables that point at them: the order
// rows are inserted in (and deleted in, backwards).
const std::vector<TableDef>& tableDefs() {
  // Columns; primary key; auto-increment key; the column that names a parent row.
  // clang-format off
  static const std::vector<TableDef> defs = {
    {"NavProjects", {{"ProjectID", I}, {"ProjectDescription", T}},
     {"ProjectID"}, "ProjectID", {}},
    {"NavFolders", {{"FolderID", I}, {"ProjectID", I}, {"ParentFolder", I}, {"FolderName", T},
                    {"FolderPosition", I}},
     {"FolderID"}, "FolderID", "ParentFolder"},
    {"NavObjects", {{"ObjectID", I}, {"ProjectID", I}, {"ObjectSchema", T}, {"ObjectName", T},
                    {"ObjectType", I}},
     {"ObjectID"}, "ObjectID", {}},
    {"NavObjectPlaces", {{"PlaceID", I}, {"ObjectID", I}, {"FolderID", I}, {"ObjectPosition", I}},
     {"PlaceID"}, "PlaceID", {}},
    {"NavNotes", {{"NoteID", I}, {"ProjectID", I}, {"FolderID", I}, {"NotesName", T},
                  {"NotePosition", I}, {"Notes", T}},
     {"NoteID"}, "NoteID", {}},
    {"NavSQLHistory", {{"SQLHistoryID", I}, {"ProjectID", I}, {"ItemPosition", I},
                       {"SQLText", T}},
     {"SQLHistoryID"}, "SQLHistoryID", {}},
    {"NavTodoItems", {{"TodoID", I}, {"ProjectID", I}, {"TodoStatus", I}, {"Priority", I},
                      {"TodoText", T}, {"AssignedTo", T}, {"ObjectType", I},
                      {"ObjectSchema", T}, {"ObjectName", T}},
     {"TodoID"}, "TodoID", {}},
    {"CatalogFolders", {{"FolderID", I}, {"ProjectID", I}, {"ParentFolder", I},
                        {"FolderName", T}, {"FolderPosition", I}, {"ContentType", I}},
     {"FolderID"}, "FolderID", "ParentFolder"},
    {"CatalogItems", {{"ItemID", I}, {"ProjectID", I}, {"FolderID", I}, {"ItemName", T},
                      {"ItemPosition", I}, {"ContentType", I}, {"ItemText", T}},
     {"ItemID"}, "ItemID", {}},
    {"CodeTemplates", {{"ServerType", I}, {"Templates", T}},
     {"ServerType"}, {}, {}},
    {"NavProjectReports", {{"ReportID", I}, {"ProjectID", I}, {"FolderID", I},
                           {"ReportName", T}, {"ReportPosition", I}, {"ReportData", T}},
     {"ReportID"}, "ReportID", {}},
    {"Config", {{"ConfigID", T}, {"ConfigValue", T}},
     {"ConfigID"}, {}, {}},
    {"RegisteredServers", {{"ServerID", T}, {"ServerType", I}, {"ServerAlias", T}, {"Host", T},
                           {"Username", T}, {"Password", T}, {"AddAttributes", T},
                           {"TreeAttributes", T}},
     {"ServerID"}, {}, {}},
    {"EMFolders", {{"FolderID", I}, {"FolderName", T}, {"ParentFolder", I}, {"Pos", I},
                   {"TreeAttributes", T}},
     {"FolderID"}, "FolderID", "ParentFolder"},
    {"ServerInFolder", {{"ServerID", T}, {"FolderID", I}, {"Pos", I}},
     {"ServerID"}, {}, {}},
    {"DatabaseFolders", {{"FolderID", I}, {"FolderName", T}, {"ParentFolder", I}, {"Pos", I},
                         {"ServerID", T}},
     {"FolderID"}, "FolderID", "ParentFolder"},
    {"RegisteredDatabases", {{"ServerID", T}, {"DatabaseID", I}, {"DatabaseName", T},
                             {"DisplayName", T}, {"NavProjectID", I}},
     {"ServerID", "DatabaseID"}, {}, {}},
    {"RegisteredDatabaseOptions", {{"ServerID", T}, {"DatabaseID", I}, {"DatabaseFolderID", I},
                                   {"Username", T}, {"Password", T}, {"RegOptions", T},
                                   {"Description", T}},
     {"ServerID", "DatabaseID"}, {}, {}},
    {"ServerSideDatabaseOptions", {{"ServerID", T}, {"DatabaseName", T}, {"Username", T},
                                   {"Password", T}, {"RegOptions", T}, {"Description", T},
                                   {"NavProjectID", I}, {"DatabaseFolderID", I}},
     {"ServerID", "DatabaseName"}, {}, {}},
    {"ConnectionTemplateOptions", {{"ServerID", T}, {"TemplateID", I}, {"Username", T},
                                   {"Password", T}, {"RegOptions", T}, {"NavProjectID", I},
                                   {"DatabaseFolderID", I}},
     {"ServerID", "TemplateID"}, {}, {}},
    {"BackupProjects", {{"ProjectID", I}, {"ServerID", T}, {"Database", T}, {"ProjectData", T}},
     {"ProjectID"}, "ProjectID", {}},
    {"RestoreProjects", {{"ProjectID", I}, {"ServerID", T}, {"Database", T}, {"ProjectData", T}},
     {"ProjectID"}, "ProjectID", {}},
    {"FavFolders", {{"FolderID", I}, {"FolderName", T}, {"ParentFolder", I}, {"Pos", I},
                    {"TreeAttributes", T}},
     {"FolderID"}, "FolderID", "ParentFolder"},
    {"FavConnectionTemplates", {{"ServerID", T}, {"TemplateID", I}, {"FolderID", I}, {"Pos", I}},
     {"ServerID", "TemplateID"}, {}, {}},
    {"FavRegisteredDatabases", {{"ServerID", T}, {"DatabaseID", I}, {"FolderID", I}, {"Pos", I}},
     {"ServerID", "DatabaseID"}, {}, {}},
    {"FavServerSideDatabases", {{"ServerID", T}, {"DatabaseName", T}, {"FolderID", I},
                                {"Pos", I}},
     {"ServerID", "DatabaseName"}, {}, {}},
  };
  // clang-format on
  return defs;
}

// Tables of the server's own bookkeeping that are not configuration and stay out of the
// document (lower case).
const std::set<std::string>& notExported() {
  // History, not content.
  static const std::set<std::string> names = {"configchangelog", "configchangerows"};
  // checkCatalog() lowers a table's name before it looks here, so an entry spelled with capitals
  // would never match and its table would be refused as unknown. A table listed here may also be
  // absent from the database, as only those of tableDefs() are required.
  return names;
}

// Matches the name exactly, case included, unlike checkCatalog(). For the key of
// RegisteredDatabases, ServerID gives Text, so the export adds COLLATE "C" on PostgreSQL, while
// DatabaseID gives Integer and sorts as a number.
Kind kindOf(const TableDef& t, std::string_view column) {
  for (const Column& c : t.columns)
    if (c.name == column) return c.kind;
  // A name the table does not have counts as an integer instead of failing, so a misspelled key
  // column would silently lose its byte-order sorting.
  return Kind::Integer;
}

// Every table and column the database has must be one the format knows.
void checkCatalog(storage::Database& db) {
  // Names are compared in lower case because PostgreSQL folds unquoted names while SQLite keeps
  // them as they were created: NavProjects is navprojects in one and NavProjects in the other.
  std::map<std::string, std::set<std::string>> known;
  for (const TableDef& t : tableDefs()) {
    auto& cols = known[common::ascii::lower(t.name)];
    for (const Column& c : t.columns) cols.insert(common::ascii::lower(c.name));
  }
  std::map<std::string, std::set<std::string>> present;
  if (db.dialect() == storage::Dialect::SQLite) {
    // One row for each column of each table. The escape makes the underscore literal, as a bare
    // one in LIKE matches any character: SQLite's own sqlite_sequence is left out, but a table
    // called sqlitex would still be checked.
    auto rows = db.query(
        "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite!_%' ESCAPE '!'");
    while (rows->next())
      present[common::ascii::lower(rows->getText(0))].insert(
          common::ascii::lower(rows->getText(1)));
  } else {
    // The join is there for table_type, which information_schema.columns lacks: without it the
    // columns of views would be taken for unknown tables. Only the current schema counts, so
    // tables elsewhere in the same database do not stop an export.
    auto rows = db.query(
        "SELECT c.table_name, c.column_name FROM information_schema.columns c "
        "JOIN information_schema.tables t "
        "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
        "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE'");
    while (rows->next())
      present[common::ascii::lower(rows->getText(0))].insert(
          common::ascii::lower(rows->getText(1)));
  }
  // The map is sorted, so the first mismatch by lower-case name is the one reported, whatever
  // order the engine returned its rows in.
  for (const auto& [table, columns] : present) {
    // Must come before the lookup: these tables are not in the known list and would be refused
    // there.
    if (notExported().count(table)) continue;
    auto it = known.find(table);
    if (it == known.end())
      throw std::runtime_error("The configuration database has a table \"" + table +
                               "\" that the export format does not know.");
    // A column added by hand, say Colour in EMFolders, ends the export with "emfolders.colour" in
    // the message.
    for (const std::string& c : columns)
      if (!it->second.count(c))
        throw std::runtime_error("The configuration database has a column \"" + table + "." + c +
                                 "\" that the export format does not know.");
  }
  // The opposite direction, for tables the database lacks. An empty database passes the loop above
  // untouched and fails here, on backupprojects, the first name in sorted order.
  for (const auto& [table, columns] : known)
    if (!present.count(table))
      throw std::runtime_error("The configuration database has no table \"" + table + "\".");
}

}  // namespace orv::server::format

namespace orv::server {

using namespace format;

// Each call builds a new list, but its names are views into the static definitions behind
// tableDefs(), so they stay valid after the list is gone.
std::vector<DocumentTable> documentTables() {
  std::vector<DocumentTable> out;
  for (const TableDef& t : tableDefs()) {
    // The reference is good only until the next emplace_back, which may move the elements; the
    // columns are therefore filled in before the loop goes on.
    DocumentTable& table = out.emplace_back(DocumentTable{t.name, {}, t.key});
    // The kind shrinks to a flag: CodeTemplates gives ServerType with true and Templates with
    // false.
    for (const Column& c : t.columns) table.columns.push_back({c.name, c.kind == Kind::Integer});
  }
  return out;
}

}  // namespace orv::server
