#include "server/config_document.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "common/ascii.h"
#include "common/text_codecs.h"
#include "rpc/value.h"
#include "server/param_text.h"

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

// Every table and column the database has must be one the format knows.
void checkCatalog(storage::Database& db) {
  std::map<std::string, std::set<std::string>> known;
  for (const TableDef& t : tableDefs()) {
    auto& cols = known[common::ascii::lower(t.name)];
    for (const Column& c : t.columns) cols.insert(common::ascii::lower(c.name));
  }
  std::map<std::string, std::set<std::string>> present;
  if (db.dialect() == storage::Dialect::SQLite) {
    auto rows = db.query(
        "SELECT m.name, p.name FROM sqlite_master m JOIN pragma_table_info(m.name) p "
        "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite!_%' ESCAPE '!'");
    while (rows->next())
      present[common::ascii::lower(rows->getText(0))].insert(
          common::ascii::lower(rows->getText(1)));
  } else {
    auto rows = db.query(
        "SELECT c.table_name, c.column_name FROM information_schema.columns c "
        "JOIN information_schema.tables t "
        "ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
        "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE'");
    while (rows->next())
      present[common::ascii::lower(rows->getText(0))].insert(
          common::ascii::lower(rows->getText(1)));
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
  if (common::codec::isValidUtf8(text)) return rpc::writeJsonString(out, text);
  // Bytes that are no UTF-8 text still travel exactly.
  out += "{\"base64\":\"";
  common::codec::appendBase64(out, text);
  out += "\"}";
}

}  // namespace

std::vector<DocumentTable> documentTables() {
  std::vector<DocumentTable> out;
  for (const TableDef& t : tableDefs()) {
    DocumentTable& table = out.emplace_back(DocumentTable{t.name, {}, t.key});
    for (const Column& c : t.columns) table.columns.push_back({c.name, c.kind == Kind::Integer});
  }
  return out;
}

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

// A document row: its values in the table's column order, and its number in the document
// (from 1), by which a refusal names it.
struct DocumentRow {
  size_t number = 0;
  std::vector<storage::Arg> values;
};

struct ConfigurationDocument::Tables {
  // Per table of tableDefs(), its rows in an order that inserts every parent before its
  // children.
  std::vector<std::vector<DocumentRow>> rows;
};

namespace {

// Keys the server hands out are 32-bit: the datasets carry them as Integer fields.
constexpr int64_t kMaxKey = INT32_MAX;
// A text without a declared length holds what one request could carry.
constexpr size_t kMaxLongText = 64u << 20;

[[noreturn]] void broken(const std::string& why) {
  throw std::runtime_error("The document is not a usable configuration export: " + why);
}

const json::value& member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (!v) broken(where + " has no \"" + std::string(key) + "\"");
  return *v;
}

// Server ids are GUIDs in the one form the functions store them in; any other spelling
// would be a second server to them.
bool isGuidColumn(std::string_view column) {
  return column == "ServerID";
}

storage::Arg readValue(const json::value& v, const TableDef& t, const Column& c,
                       const std::string& where) {
  if (v.is_null()) return std::monostate{};
  if (c.kind == Kind::Integer) {
    int64_t n = 0;
    if (v.is_int64())
      n = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      n = static_cast<int64_t>(v.get_uint64());
    else
      broken(where + " must be an integer or null");
    if ((c.name == t.autoKey || c.name == t.parentColumn) && (n < 0 || n > kMaxKey))
      broken(where + " must be a key from 0 to " + std::to_string(kMaxKey));
    return n;
  }
  if (v.is_string()) {
    std::string text(v.get_string());
    if (isGuidColumn(c.name)) {
      bool canonical = false;
      try {
        canonical = canonicalGuid(c.name, text) == text;
      } catch (const std::exception&) {
      }
      if (!canonical)
        broken(where +
               " must be a GUID in the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (upper case)");
    }
    return text;
  }
  // The export writes bytes that are no UTF-8 text this way; only long texts can hold them
  // and come back out intact (the short ones travel as JSON strings).
  if (v.is_object() && v.get_object().size() == 1) {
    const json::value* b = v.get_object().if_contains("base64");
    if (b && b->is_string()) {
      std::string_view encoded = b->get_string();
      std::string bytes = common::codec::decodeBase64(encoded);
      if (common::codec::encodeBase64(bytes) != encoded) broken(where + " is not valid base64");
      return bytes;
    }
  }
  broken(where + " must be a text, {\"base64\": ...} or null");
}

// Orders rows so that each comes after the row its parent column names. A parent outside
// the document is left for the database's own check to report.
std::vector<DocumentRow> parentsFirst(std::vector<DocumentRow> rows, size_t keyIndex,
                                      size_t parentIndex, const std::string& where) {
  std::map<int64_t, size_t> byKey;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto* key = std::get_if<int64_t>(&rows[i].values[keyIndex]);
    const auto* parent = std::get_if<int64_t>(&rows[i].values[parentIndex]);
    // Such a folder could never be deleted.
    if (key && parent && *key == *parent)
      broken(where + " row " + std::to_string(rows[i].number) + " is its own parent");
    if (key) byKey.emplace(*key, i);
  }
  enum State : char { Unseen, OnPath, Placed };
  std::vector<State> state(rows.size(), Unseen);
  std::vector<size_t> order, path;
  order.reserve(rows.size());
  for (size_t first = 0; first < rows.size(); ++first) {
    if (state[first] != Unseen) continue;
    path.assign(1, first);
    state[first] = OnPath;
    while (!path.empty()) {
      size_t i = path.back();
      const auto* parent = std::get_if<int64_t>(&rows[i].values[parentIndex]);
      auto it = parent ? byKey.find(*parent) : byKey.end();
      if (it != byKey.end() && state[it->second] != Placed) {
        if (state[it->second] == OnPath)
          broken(where + " row " + std::to_string(rows[i].number) +
                 " is its own ancestor: its parents form a cycle");
        state[it->second] = OnPath;
        path.push_back(it->second);
        continue;
      }
      state[i] = Placed;
      order.push_back(i);
      path.pop_back();
    }
  }
  std::vector<DocumentRow> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  return out;
}

// The declared length of every VARCHAR column (lower-case "table.column"), as the
// database has it.
std::map<std::string, size_t> declaredLengths(storage::Database& db) {
  std::map<std::string, size_t> lengths;
  if (db.dialect() == storage::Dialect::SQLite) {
    auto rows = db.query(
        "SELECT m.name, p.name, p.type FROM sqlite_master m JOIN pragma_table_info(m.name) p "
        "WHERE m.type = 'table'");
    while (rows->next()) {
      std::string type = common::ascii::lower(rows->getText(2));
      size_t open = type.find("char(");
      if (open == std::string::npos) continue;
      lengths[common::ascii::lower(rows->getText(0)) + "." +
              common::ascii::lower(rows->getText(1))] =
          std::strtoull(type.c_str() + open + 5, nullptr, 10);
    }
  } else {
    auto rows = db.query(
        "SELECT table_name, column_name, character_maximum_length "
        "FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND character_maximum_length IS NOT NULL");
    while (rows->next())
      lengths[common::ascii::lower(rows->getText(0)) + "." +
              common::ascii::lower(rows->getText(1))] = static_cast<size_t>(rows->getInt(2));
  }
  return lengths;
}

size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The table whose rows stay: the schema version (and any setting) belongs to the
// database, not to the configuration.
bool keepsOwnRows(const TableDef& t) {
  return t.name == "Config";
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
    while (ti < defs.size() && common::ascii::lower(defs[ti].name) != common::ascii::lower(name))
      ++ti;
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
      while (ci < def.columns.size() && common::ascii::lower(def.columns[ci].name) !=
                                            common::ascii::lower(std::string(c.get_string())))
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
      DocumentRow row{n, std::vector<storage::Arg>(def.columns.size())};
      for (size_t i = 0; i < map.size(); ++i) {
        const Column& column = def.columns[map[i]];
        row.values[map[i]] = readValue(r.get_array()[i], def, column,
                                       rowWhere + " column \"" + std::string(column.name) + "\"");
      }
      rows.push_back(std::move(row));
    }
    if (!def.parentColumn.empty()) {
      size_t keyIndex = 0, parentIndex = 0;
      for (size_t ci = 0; ci < def.columns.size(); ++ci) {
        if (def.columns[ci].name == def.autoKey) keyIndex = ci;
        if (def.columns[ci].name == def.parentColumn) parentIndex = ci;
      }
      rows = parentsFirst(std::move(rows), keyIndex, parentIndex, where);
    }
  }
  for (size_t ti = 0; ti < defs.size(); ++ti)
    if (!seen[ti]) broken("it lacks the table \"" + std::string(defs[ti].name) + "\"");
}

ConfigurationDocument::~ConfigurationDocument() = default;
ConfigurationDocument::ConfigurationDocument(ConfigurationDocument&&) noexcept = default;

void ConfigurationDocument::checkLengths(storage::Database& db) const {
  const auto& defs = tableDefs();
  const auto lengths = declaredLengths(db);
  for (size_t ti = 0; ti < defs.size(); ++ti) {
    const TableDef& t = defs[ti];
    if (keepsOwnRows(t)) continue;
    for (size_t ci = 0; ci < t.columns.size(); ++ci) {
      if (t.columns[ci].kind != Kind::Text) continue;
      auto it = lengths.find(common::ascii::lower(t.name) + "." +
                             common::ascii::lower(t.columns[ci].name));
      const size_t max = it == lengths.end() ? 0 : it->second;
      for (const DocumentRow& row : tables_->rows[ti]) {
        const auto* text = std::get_if<std::string>(&row.values[ci]);
        if (!text) continue;
        const std::string where = "table \"" + std::string(t.name) + "\" row " +
                                  std::to_string(row.number) + " column \"" +
                                  std::string(t.columns[ci].name) + "\"";
        if (max == 0) {
          if (text->size() > kMaxLongText)
            broken(where + " is longer than " + std::to_string(kMaxLongText >> 20) + " MiB");
          continue;
        }
        // What the functions answer as a JSON string must be UTF-8 text.
        if (!common::codec::isValidUtf8(*text)) broken(where + " is not UTF-8 text");
        if (characters(*text) > max)
          broken(where + " is longer than " + std::to_string(max) + " characters");
      }
    }
  }
}

namespace {

// A PostgreSQL store is a round trip away (through a pooler, two): rows go in many to a
// statement there. The counts are powers of two, so that a table's statements have a few
// texts (a prepared statement each on a direct connection) however many rows it has.
size_t rowsPerStatement(const TableDef& t) {
  constexpr size_t kMaxRows = 256, kMaxParams = 4096;
  size_t rows = 1;
  while (rows * 2 <= kMaxRows && rows * 2 * t.columns.size() <= kMaxParams) rows *= 2;
  return rows;
}

// INSERT INTO t (a, b) VALUES (:v0, :v1), (:v2, :v3), ... for `rows` rows.
std::string insertStatement(const TableDef& t, size_t rows, const std::vector<std::string>& names) {
  std::string sql = "INSERT INTO " + std::string(t.name) + " (";
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += t.columns[i].name;
  }
  sql += ") VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      if (i) sql += ", ";
      sql += ":" + names[r * t.columns.size() + i];
    }
    sql += ")";
  }
  return sql;
}

// Inserts the rows in their order, up to `maxRows` to a statement: full statements first,
// then the rest in halving counts.
void insertRows(storage::Database& db, const TableDef& t, const std::vector<DocumentRow>& rows,
                size_t maxRows) {
  const size_t width = t.columns.size();
  std::vector<std::string> names(maxRows * width);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "v" + std::to_string(i);
  std::map<size_t, std::string> statements;  // by row count
  storage::Binds binds;
  binds.reserve(names.size());
  for (size_t at = 0; at < rows.size();) {
    size_t n = maxRows;
    while (n > rows.size() - at) n /= 2;
    auto it = statements.find(n);
    if (it == statements.end()) it = statements.emplace(n, insertStatement(t, n, names)).first;
    binds.clear();
    for (size_t r = 0; r < n; ++r)
      for (size_t i = 0; i < width; ++i)
        binds.push_back({names[r * width + i], rows[at + r].values[i]});
    db.execute(it->second, binds);
    at += n;
  }
}

}  // namespace

void ConfigurationDocument::replaceConfiguration(storage::Database& db) const {
  const auto& defs = tableDefs();
  const bool lite = db.dialect() == storage::Dialect::SQLite;
  checkLengths(db);
  // Children go before their parents; within a folder tree, leaves first (some trees
  // refuse to lose a parent that still has children, at once and not at commit).
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    if (keepsOwnRows(*it)) continue;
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
    if (keepsOwnRows(t)) continue;
    insertRows(db, t, tables_->rows[ti], lite ? 1 : rowsPerStatement(t));
    // New rows must get keys past the imported ones. SQLite's AUTOINCREMENT counter
    // follows explicit keys by itself; a PostgreSQL identity does not.
    if (!lite && !t.autoKey.empty()) {
      std::string key(t.autoKey);
      db.execute("SELECT setval(pg_get_serial_sequence('" + common::ascii::lower(t.name) + "', '" +
                 common::ascii::lower(key) + "'), GREATEST(COALESCE(MAX(" + key +
                 "), 0) + 1, 1), false) " + "FROM " + std::string(t.name));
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
