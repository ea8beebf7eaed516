#include "server/config_document.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <set>
#include <stdexcept>

#include "common/ascii.h"
#include "common/text_codecs.h"
#include "rpc/value.h"

namespace orv::server {
namespace {

namespace json = boost::json;

constexpr std::string_view kFormatName = "orv5-configuration";
constexpr int kFormatVersion = 1;

enum class Kind { Integer, Text };

struct Column {
  std::string_view name;
  Kind kind;
};

struct TableDef {
  std::string_view name;
  std::vector<Column> columns;
  std::vector<std::string_view> key;  // primary key columns: the rows' order
  std::string_view autoKey;           // the auto-increment key, if any
  std::string_view parentColumn;      // a reference to autoKey in the same table, if any
};

constexpr Kind I = Kind::Integer;
constexpr Kind T = Kind::Text;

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
  static const std::set<std::string> names = {"configchangelog"};  // history, not content
  return names;
}

Kind kindOf(const TableDef& t, std::string_view column) {
  for (const Column& c : t.columns)
    if (c.name == column) return c.kind;
  return Kind::Integer;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (int k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// Every table and column the database has must be one the format knows.
void checkCatalog(storage::Database& db) {
  std::map<std::string, std::set<std::string>> known;
  for (const TableDef& t : tableDefs()) {
    auto& cols = known[ascii::lower(t.name)];
    for (const Column& c : t.columns) cols.insert(ascii::lower(c.name));
  }
  std::map<std::string, std::set<std::string>> present;
  if (db.dialect() == storage::Dialect::SQLite) {
    auto rows = db.query(
        "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite!_%' ESCAPE '!'");
    while (rows->next())
      present[ascii::lower(rows->getText(0))].insert(ascii::lower(rows->getText(1)));
  } else {
    auto rows = db.query(
        "SELECT c.table_name, c.column_name FROM information_schema.columns c "
        "JOIN information_schema.tables t "
        "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
        "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE'");
    while (rows->next())
      present[ascii::lower(rows->getText(0))].insert(ascii::lower(rows->getText(1)));
  }
  for (const auto& [table, columns] : present) {
    if (notExported().count(table)) continue;
    auto it = known.find(table);
    if (it == known.end())
      throw std::runtime_error("The configuration database has a table \"" + table +
                               "\" that the export format does not know.");
    for (const std::string& c : columns)
      if (!it->second.count(c))
        throw std::runtime_error("The configuration database has a column \"" + table + "." + c +
                                 "\" that the export format does not know.");
  }
  for (const auto& [table, columns] : known)
    if (!present.count(table))
      throw std::runtime_error("The configuration database has no table \"" + table + "\".");
}

void writeText(std::string& out, std::string_view text) {
  if (validUtf8(text)) return rpc::writeJsonString(out, text);
  // Bytes that are no UTF-8 text still travel exactly.
  out += "{\"base64\":\"";
  codec::appendBase64(out, text);
  out += "\"}";
}

}  // namespace

std::string exportConfiguration(storage::Database& db, const DocumentOrigin& origin) {
  checkCatalog(db);
  const bool pg = db.dialect() == storage::Dialect::PostgreSQL;
  int64_t version = 0;
  {
    auto rows = db.query("SELECT ConfigValue FROM Config WHERE ConfigID = 'DB_VERSION'");
    if (rows->next()) version = rows->getInt(0);
  }
  std::string out = "{\"format\":\"";
  out += kFormatName;
  out += "\",\"formatVersion\":" + std::to_string(kFormatVersion);
  out += ",\"schemaVersion\":" + std::to_string(version) + ",\"source\":";
  rpc::writeJsonString(out, origin.configType);
  out += ",\"writtenBy\":";
  rpc::writeJsonString(out, origin.serverVersion);
  out += ",\n\"tables\":[";
  bool firstTable = true;
  for (const TableDef& t : tableDefs()) {
    out += firstTable ? "\n" : ",\n";
    firstTable = false;
    std::string sql = "SELECT ";
    out += "{\"name\":\"" + std::string(t.name) + "\",\"columns\":[";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) {
        sql += ", ";
        out += ',';
      }
      sql += t.columns[i].name;
      out += "\"" + std::string(t.columns[i].name) + "\"";
    }
    sql += " FROM " + std::string(t.name) + " ORDER BY ";
    for (size_t i = 0; i < t.key.size(); ++i) {
      if (i) sql += ", ";
      sql += t.key[i];
      // Byte order on both engines, so that both write the same document.
      if (pg && kindOf(t, t.key[i]) == Kind::Text) sql += " COLLATE \"C\"";
    }
    out += "],\"rows\":[";
    auto rows = db.query(sql);
    bool firstRow = true;
    while (rows->next()) {
      out += firstRow ? "\n[" : ",\n[";
      firstRow = false;
      for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) out += ',';
        int c = static_cast<int>(i);
        if (rows->isNull(c))
          out += "null";
        else if (t.columns[i].kind == Kind::Integer)
          out += std::to_string(rows->getInt(c));
        else
          writeText(out, rows->getText(c));
      }
      out += ']';
    }
    out += "]}";
  }
  out += "\n]}\n";
  return out;
}

// --- import ---

struct ConfigurationDocument::Tables {
  // Per table of tableDefs(), its rows with the values in the table's column order,
  // in an order that inserts every parent before its children.
  std::vector<std::vector<std::vector<storage::Arg>>> rows;
};

namespace {

[[noreturn]] void broken(const std::string& why) {
  throw std::runtime_error("The document is not a usable configuration export: " + why);
}

const json::value& member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (!v) broken(where + " has no \"" + std::string(key) + "\"");
  return *v;
}

storage::Arg readValue(const json::value& v, Kind kind, const std::string& where) {
  if (v.is_null()) return std::monostate{};
  if (kind == Kind::Integer) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      return static_cast<int64_t>(v.get_uint64());
    broken(where + " must be an integer or null");
  }
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_object() && v.get_object().size() == 1) {
    const json::value* b = v.get_object().if_contains("base64");
    if (b && b->is_string()) return codec::decodeBase64(b->get_string());
  }
  broken(where + " must be a text, {\"base64\": ...} or null");
}

// Orders rows so that each comes after the row its parent column names.
std::vector<std::vector<storage::Arg>> parentsFirst(std::vector<std::vector<storage::Arg>> rows,
                                                    size_t keyIndex, size_t parentIndex,
                                                    std::string_view table) {
  std::set<int64_t> keys;
  for (auto& r : rows)
    if (auto* k = std::get_if<int64_t>(&r[keyIndex])) keys.insert(*k);
  std::set<int64_t> placed;
  std::vector<std::vector<storage::Arg>> out;
  out.reserve(rows.size());
  std::vector<bool> done(rows.size(), false);
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (done[i]) continue;
      const auto* parent = std::get_if<int64_t>(&rows[i][parentIndex]);
      const auto* key = std::get_if<int64_t>(&rows[i][keyIndex]);
      // A parent outside the document is left for the database's own check to report.
      bool ready =
          !parent || placed.count(*parent) || !keys.count(*parent) || (key && *key == *parent);
      if (!ready) continue;
      if (key) placed.insert(*key);
      out.push_back(std::move(rows[i]));
      done[i] = true;
      progress = true;
    }
  }
  if (out.size() != rows.size())
    broken("the rows of table \"" + std::string(table) +
           "\" name each other as parents in a cycle");
  return out;
}

}  // namespace

ConfigurationDocument::ConfigurationDocument(std::string_view text, int schemaVersion)
    : tables_(std::make_unique<Tables>()) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) broken("it is not JSON (" + ec.message() + ")");
  if (!doc.is_object()) broken("it is not a JSON object");
  const json::object& top = doc.get_object();
  const json::value* format = top.if_contains("format");
  if (!format || !format->is_string() || format->get_string() != kFormatName)
    broken("it has no \"format\": \"" + std::string(kFormatName) + "\"");
  const json::value& fv = member(top, "formatVersion", "the document");
  if (!fv.is_int64()) broken("\"formatVersion\" is not a number");
  if (fv.get_int64() > kFormatVersion)
    throw std::runtime_error("The document was written in a newer export format (" +
                             std::to_string(fv.get_int64()) + "); update the server to import it.");
  if (fv.get_int64() != kFormatVersion) broken("unknown \"formatVersion\"");
  const json::value& sv = member(top, "schemaVersion", "the document");
  if (!sv.is_int64()) broken("\"schemaVersion\" is not a number");
  if (sv.get_int64() > schemaVersion)
    throw std::runtime_error("The document comes from a newer configuration schema (version " +
                             std::to_string(sv.get_int64()) + ") than this server's (" +
                             std::to_string(schemaVersion) + "); update the server to import it.");
  if (sv.get_int64() != schemaVersion)
    throw std::runtime_error("The document comes from configuration schema version " +
                             std::to_string(sv.get_int64()) + "; this server imports version " +
                             std::to_string(schemaVersion) + " only.");
  const json::value& tv = member(top, "tables", "the document");
  if (!tv.is_array()) broken("\"tables\" is not an array");

  const auto& defs = tableDefs();
  tables_->rows.resize(defs.size());
  std::vector<bool> seen(defs.size(), false);
  for (const json::value& tj : tv.get_array()) {
    if (!tj.is_object()) broken("an entry of \"tables\" is not an object");
    const json::object& to = tj.get_object();
    const json::value& nv = member(to, "name", "a table");
    if (!nv.is_string()) broken("a table name is not a text");
    std::string name(nv.get_string());
    size_t ti = 0;
    while (ti < defs.size() && ascii::lower(defs[ti].name) != ascii::lower(name)) ++ti;
    if (ti == defs.size()) broken("it has a table \"" + name + "\" that this schema does not have");
    if (seen[ti]) broken("table \"" + name + "\" appears twice");
    seen[ti] = true;
    const TableDef& def = defs[ti];
    const std::string where = "table \"" + name + "\"";
    const json::value& cv = member(to, "columns", where);
    if (!cv.is_array()) broken(where + ": \"columns\" is not an array");
    // Document column i goes to the table's column map[i].
    std::vector<size_t> map;
    std::vector<bool> covered(def.columns.size(), false);
    for (const json::value& c : cv.get_array()) {
      if (!c.is_string()) broken(where + ": a column name is not a text");
      size_t ci = 0;
      while (ci < def.columns.size() &&
             ascii::lower(def.columns[ci].name) != ascii::lower(std::string(c.get_string())))
        ++ci;
      if (ci == def.columns.size())
        broken(where + " has a column \"" + std::string(c.get_string()) +
               "\" that this schema does not have");
      if (covered[ci]) broken(where + ": column \"" + std::string(c.get_string()) + "\" twice");
      covered[ci] = true;
      map.push_back(ci);
    }
    for (size_t ci = 0; ci < def.columns.size(); ++ci)
      if (!covered[ci])
        broken(where + " lacks the column \"" + std::string(def.columns[ci].name) + "\"");
    const json::value& rv = member(to, "rows", where);
    if (!rv.is_array()) broken(where + ": \"rows\" is not an array");
    auto& rows = tables_->rows[ti];
    size_t n = 0;
    for (const json::value& r : rv.get_array()) {
      ++n;
      const std::string rowWhere = where + " row " + std::to_string(n);
      if (!r.is_array() || r.get_array().size() != map.size())
        broken(rowWhere + " is not an array of " + std::to_string(map.size()) + " values");
      std::vector<storage::Arg> values(def.columns.size());
      for (size_t i = 0; i < map.size(); ++i)
        values[map[i]] =
            readValue(r.get_array()[i], def.columns[map[i]].kind,
                      rowWhere + " column \"" + std::string(def.columns[map[i]].name) + "\"");
      rows.push_back(std::move(values));
    }
    if (!def.parentColumn.empty()) {
      size_t keyIndex = 0, parentIndex = 0;
      for (size_t ci = 0; ci < def.columns.size(); ++ci) {
        if (def.columns[ci].name == def.autoKey) keyIndex = ci;
        if (def.columns[ci].name == def.parentColumn) parentIndex = ci;
      }
      rows = parentsFirst(std::move(rows), keyIndex, parentIndex, def.name);
    }
  }
  for (size_t ti = 0; ti < defs.size(); ++ti)
    if (!seen[ti]) broken("it lacks the table \"" + std::string(defs[ti].name) + "\"");
}

ConfigurationDocument::~ConfigurationDocument() = default;
ConfigurationDocument::ConfigurationDocument(ConfigurationDocument&&) noexcept = default;

void ConfigurationDocument::replaceConfiguration(storage::Database& db) const {
  const auto& defs = tableDefs();
  const bool lite = db.dialect() == storage::Dialect::SQLite;
  // Children go before their parents; within a folder tree, leaves first (some trees
  // refuse to lose a parent that still has children, at once and not at commit).
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    const std::string table(it->name);
    if (!it->parentColumn.empty()) {
      const std::string key(it->autoKey), parent(it->parentColumn);
      while (db.execute("DELETE FROM " + table + " WHERE " + key + " NOT IN (SELECT " + parent +
                        " FROM " + table + " WHERE " + parent + " IS NOT NULL AND " + parent +
                        " <> " + key + ")") > 0) {
      }
    }
    db.execute("DELETE FROM " + table);
  }
  // SQLite checks references at commit: rows may arrive in any order across tables.
  if (lite) db.execute("PRAGMA defer_foreign_keys = ON");
  for (size_t ti = 0; ti < defs.size(); ++ti) {
    const TableDef& t = defs[ti];
    std::string sql = "INSERT INTO " + std::string(t.name) + " (";
    std::string values;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) {
        sql += ", ";
        values += ", ";
      }
      sql += t.columns[i].name;
      values += ":" + std::string(t.columns[i].name);
    }
    sql += ") VALUES (" + values + ")";
    for (const auto& row : tables_->rows[ti]) {
      storage::Binds binds;
      binds.reserve(row.size());
      for (size_t i = 0; i < row.size(); ++i) binds.push_back({t.columns[i].name, row[i]});
      db.execute(sql, binds);
    }
    // New rows must get keys past the imported ones. SQLite's AUTOINCREMENT counter
    // follows explicit keys by itself; a PostgreSQL identity does not.
    if (!lite && !t.autoKey.empty()) {
      std::string key(t.autoKey);
      db.execute("SELECT setval(pg_get_serial_sequence('" + ascii::lower(t.name) + "', '" +
                 ascii::lower(key) + "'), GREATEST(COALESCE(MAX(" + key + "), 0) + 1, 1), false) " +
                 "FROM " + std::string(t.name));
    }
  }
  if (lite) {
    auto rows = db.query("PRAGMA foreign_key_check");
    if (rows->next())
      throw std::runtime_error("The document's rows do not fit together: a row of table \"" +
                               std::string(rows->getText(0)) + "\" names a row of \"" +
                               std::string(rows->getText(2)) + "\" that is not there.");
  }
}

}  // namespace orv::server
