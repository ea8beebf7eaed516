#include "server/config_document.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "common/ascii.h"
#include "common/text_codecs.h"
#include "rpc/value.h"
#include "server/config_tables.h"
#include "server/param_text.h"

namespace orv::server {

using namespace format;

namespace {

namespace json = boost::json;

}  // namespace

// --- import ---

namespace {

// Keys the server hands out are 32-bit: the datasets carry them as Integer fields.
constexpr int64_t kMaxKey = INT32_MAX;
// A text without a declared length holds what one request could carry.
constexpr size_t kMaxLongText = 64u << 20;

// Callers count on this not returning: member dereferences its pointer right after the check, and
// readValue ends with a call to it instead of a return.
[[noreturn]] void broken(const std::string& why) {
  throw std::runtime_error("The document is not a usable configuration export: " + why);
}

// Checks that a text is JSON without building its tree, which would take many times the
// document's size.
struct SyntaxOnly {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using ec = boost::system::error_code;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_string(json::string_view, std::size_t, ec&) { return true; }
  bool on_key_part(json::string_view, std::size_t, ec&) { return true; }
  bool on_key(json::string_view, std::size_t, ec&) { return true; }
  bool on_number_part(json::string_view, ec&) { return true; }
  bool on_int64(int64_t, json::string_view, ec&) { return true; }
  bool on_uint64(uint64_t, json::string_view, ec&) { return true; }
  bool on_double(double, json::string_view, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(json::string_view, ec&) { return true; }
  bool on_comment(json::string_view, ec&) { return true; }
};

void checkSyntax(std::string_view text) {
  json::basic_parser<SyntaxOnly> parser(json::parse_options{});
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  if (ec) broken("it is not JSON (" + ec.message() + ")");
}

// Steps through a text that checkSyntax accepted (so it never meets malformed input),
// handing out where values start; a value is built as a tree only where it is small (a
// header field, a table's columns, one row).
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  size_t skipSpace(size_t i) const {
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\t' || t_[i] == '\n' || t_[i] == '\r')) ++i;
    return i;
  }
  char at(size_t i) const { return t_[i]; }

  // Past the end of the value that starts at `i`.
  size_t end(size_t i) const {
    const char c = t_[i];
    if (c == '"') return endOfString(i);
    if (c == '[' || c == '{') {
      int depth = 0;
      for (;;) {
        const char d = t_[i];
        if (d == '"') {
          i = endOfString(i);
          continue;
        }
        if (d == '[' || d == '{') {
          ++depth;
        } else if (d == ']' || d == '}') {
          if (--depth == 0) return i + 1;
        }
        ++i;
      }
    }
    while (i < t_.size() && t_[i] != ',' && t_[i] != ']' && t_[i] != '}' && t_[i] != ' ' &&
           t_[i] != '\t' && t_[i] != '\n' && t_[i] != '\r')
      ++i;
    return i;
  }

  json::value parse(size_t i, json::storage_ptr sp = {}) const {
    return json::parse(t_.substr(i, end(i) - i), std::move(sp));
  }

  // Calls f(start) for each element of the array at `i`.
  template <typename F>
  void elements(size_t i, F&& f) const {
    i = skipSpace(i + 1);
    if (t_[i] == ']') return;
    for (;;) {
      f(i);
      i = skipSpace(end(i));
      if (t_[i] != ',') return;
      i = skipSpace(i + 1);
    }
  }

  // The tree of the value at `i`, or null when its text is longer than `limit`: for the
  // header's fields and names, whose trees could otherwise be made as large as the document.
  json::value parseSmall(size_t i, size_t limit) const {
    if (end(i) - i > limit) return nullptr;
    return parse(i);
  }

  // Whether the value at `i` is one a column could hold: a scalar, a string, or an object
  // of one member holding a string (what {"base64": ...} is). Only such values are built
  // as trees, which are then no larger than their text.
  bool isCellShaped(size_t i) const {
    const char c = t_[i];
    if (c == '[') return false;
    if (c != '{') return true;
    size_t count = 0;
    bool text = true;
    members(i, [&](const std::string&, size_t value) {
      ++count;
      text = text && t_[value] == '"';
    });
    return count == 1 && text;
  }

  size_t countElements(size_t i) const {
    size_t n = 0;
    elements(i, [&](size_t) { ++n; });
    return n;
  }

  // Calls f(key, start of its value) for each member of the object at `i`.
  template <typename F>
  void members(size_t i, F&& f) const {
    i = skipSpace(i + 1);
    if (t_[i] == '}') return;
    for (;;) {
      const size_t keyEnd = endOfString(i);
      std::string_view raw = t_.substr(i + 1, keyEnd - i - 2);
      const std::string key = raw.find('\\') == std::string_view::npos
                                  ? std::string(raw)
                                  : std::string(json::parse(t_.substr(i, keyEnd - i)).get_string());
      const size_t value = skipSpace(skipSpace(keyEnd) + 1);
      f(key, value);
      i = skipSpace(end(value));
      if (t_[i] != ',') return;
      i = skipSpace(i + 1);
    }
  }

 private:
  size_t endOfString(size_t i) const {
    for (++i;; ++i) {
      if (t_[i] == '\\')
        ++i;
      else if (t_[i] == '"')
        return i + 1;
    }
  }

  std::string_view t_;
};

// Where a value sits, spelled out only when it is refused.
struct Where {
  std::string_view table;
  size_t row;
  std::string_view column;
  std::string text() const {
    return "table \"" + std::string(table) + "\" row " + std::to_string(row) + " column \"" +
           std::string(column) + "\"";
  }
};

// Server ids are GUIDs in the one form the functions store them in; any other spelling
// would be a second server to them.
bool isGuidColumn(std::string_view column) {
  return column == "ServerID";
}

storage::Arg readValue(const json::value& v, const TableDef& t, const Column& c,
                       const Where& where) {
  if (v.is_null()) return std::monostate{};
  if (c.kind == Kind::Integer) {
    int64_t n = 0;
    if (v.is_int64())
      n = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX))
      n = static_cast<int64_t>(v.get_uint64());
    else
      broken(where.text() + " must be an integer or null");
    if ((c.name == t.autoKey || c.name == t.parentColumn) && (n < 0 || n > kMaxKey))
      broken(where.text() + " must be a key from 0 to " + std::to_string(kMaxKey));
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
        broken(where.text() +
               " must be a GUID in the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} (upper case)");
    }
    return text;
  }
  // The export writes bytes that are no UTF-8 text this way.
  if (v.is_object() && v.get_object().size() == 1) {
    const json::value* b = v.get_object().if_contains("base64");
    if (b && b->is_string()) {
      std::string_view encoded = b->get_string();
      std::string bytes = common::codec::decodeBase64(encoded);
      if (common::codec::encodeBase64(bytes) != encoded)
        broken(where.text() + " is not valid base64");
      return bytes;
    }
  }
  broken(where.text() + " must be a text, {\"base64\": ...} or null");
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: the two
// bytes C3 A9 count as one character. The count means something only for valid UTF-8, so
// checkLengths tests that first.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A text must be one the functions could have stored: UTF-8 (they answer it as JSON
// strings and wide memos, which cannot carry anything else), within its column's declared
// length (`max`, in characters; 0 for a long text).
void checkText(const storage::Arg& value, size_t max, const Where& where) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return;
  if (!common::codec::isValidUtf8(*text)) broken(where.text() + " is not UTF-8 text");
  if (max == 0) {
    if (text->size() > kMaxLongText)
      broken(where.text() + " is longer than " + std::to_string(kMaxLongText >> 20) + " MiB");
  } else if (characters(*text) > max) {
    broken(where.text() + " is longer than " + std::to_string(max) + " characters");
  }
}

// Orders a folder table's rows (their keys and parents, -1 for none) so that each comes
// after the row its parent names, and answers the row indexes in that order. A parent
// outside the document is left for the database's own check to report.
std::vector<uint32_t> parentsFirst(const std::vector<int32_t>& keys,
                                   const std::vector<int32_t>& parents, const std::string& where) {
  const size_t n = keys.size();
  std::vector<std::pair<int32_t, uint32_t>> byKey;
  byKey.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Such a folder could never be deleted.
    if (keys[i] >= 0 && keys[i] == parents[i])
      broken(where + " row " + std::to_string(i + 1) + " is its own parent");
    if (keys[i] >= 0) byKey.emplace_back(keys[i], static_cast<uint32_t>(i));
  }
  // The first row of a key is the one parents point at (a second is the database's to refuse).
  std::sort(byKey.begin(), byKey.end());
  auto rowOf = [&](int32_t key) -> std::optional<uint32_t> {
    if (key < 0) return std::nullopt;
    auto it = std::lower_bound(byKey.begin(), byKey.end(), std::make_pair(key, uint32_t{0}));
    if (it == byKey.end() || it->first != key) return std::nullopt;
    return it->second;
  };
  enum State : char { Unseen, OnPath, Placed };
  std::vector<State> state(n, Unseen);
  std::vector<uint32_t> order, path;
  order.reserve(n);
  for (size_t first = 0; first < n; ++first) {
    if (state[first] != Unseen) continue;
    path.assign(1, static_cast<uint32_t>(first));
    state[first] = OnPath;
    while (!path.empty()) {
      const uint32_t i = path.back();
      const auto parent = rowOf(parents[i]);
      if (parent && state[*parent] != Placed) {
        if (state[*parent] == OnPath)
          broken(where + " row " + std::to_string(i + 1) +
                 " is its own ancestor: its parents form a cycle");
        state[*parent] = OnPath;
        path.push_back(*parent);
        continue;
      }
      state[i] = Placed;
      order.push_back(i);
      path.pop_back();
    }
  }
  return order;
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
      // SQLite keeps the declared type as text. In "varchar(256)" the match starts at 3, five
      // characters further the digits begin, and the conversion stops at the closing parenthesis:
      // 256. A type without a length gets no entry, which checkLengths takes as unlimited by
      // declaration.
      size_t open = type.find("char(");
      if (open == std::string::npos) continue;
      lengths[common::ascii::lower(rows->getText(0)) + "." +
              common::ascii::lower(rows->getText(1))] =
          std::strtoull(type.c_str() + open + 5, nullptr, 10);
    }
  } else {
    // A column without a length has null here and is left out, as on SQLite.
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

// The table whose rows stay: the schema version (and any setting) belongs to the
// database, not to the configuration.
bool keepsOwnRows(const TableDef& t) {
  // Its rows are still exported, and the constructor still checks their form, but they are neither
  // deleted nor inserted on import, and their lengths do not matter.
  return t.name == "Config";
}

size_t columnIndex(const TableDef& t, std::string_view name) {
  for (size_t ci = 0; ci < t.columns.size(); ++ci)
    if (t.columns[ci].name == name) return ci;
  return t.columns.size();
}

// One row's tree is small; its nodes come from the stack, not the heap.
constexpr size_t kRowBuffer = 4096;
// The longest text of a header field or a table's name that is read (longer ones are
// taken as missing); a table's column list may be 64 times this.
constexpr size_t kSmallValue = 1024;

}  // namespace

struct ConfigurationDocument::Tables {
  std::string_view text;
  struct Table {
    std::string name;              // as the document spells it
    std::vector<size_t> columnOf;  // document column i is the table's column columnOf[i]
    std::vector<uint32_t> rowsAt;  // where each row starts in `text`, in insertion order
  };
  // Per table of tableDefs().
  std::vector<Table> tables;
};

ConfigurationDocument::ConfigurationDocument(std::string_view text, int schemaVersion,
                                             storage::Database& db)
    : tables_(std::make_unique<Tables>()) {
  checkSyntax(text);
  // Row positions are kept in 32 bits: far more than the import's size cap.
  if (text.size() > UINT32_MAX) broken("it is larger than 4 GiB");
  tables_->text = text;
  const Walker doc(text);
  const size_t top = doc.skipSpace(0);
  if (doc.at(top) != '{') broken("it is not a JSON object");
  std::optional<json::value> format, formatVersion, schema;
  std::optional<size_t> tablesAt;
  doc.members(top, [&](const std::string& key, size_t at) {
    if (key == "format" && !format)
      format = doc.parseSmall(at, kSmallValue);
    else if (key == "formatVersion" && !formatVersion)
      formatVersion = doc.parseSmall(at, kSmallValue);
    else if (key == "schemaVersion" && !schema)
      schema = doc.parseSmall(at, kSmallValue);
    else if (key == "tables" && !tablesAt)
      tablesAt = at;
  });
  if (!format || !format->is_string() || format->get_string() != kFormatName)
    broken("it has no \"format\": \"" + std::string(kFormatName) + "\"");
  if (!formatVersion) broken("the document has no \"formatVersion\"");
  if (!formatVersion->is_int64()) broken("\"formatVersion\" is not a number");
  if (formatVersion->get_int64() > kFormatVersion)
    throw std::runtime_error("The document was written in a newer export format (" +
                             std::to_string(formatVersion->get_int64()) +
                             "); update the server to import it.");
  if (formatVersion->get_int64() != kFormatVersion) broken("unknown \"formatVersion\"");
  if (!schema) broken("the document has no \"schemaVersion\"");
  if (!schema->is_int64()) broken("\"schemaVersion\" is not a number");
  if (schema->get_int64() > schemaVersion)
    throw std::runtime_error("The document comes from a newer configuration schema (version " +
                             std::to_string(schema->get_int64()) + ") than this server's (" +
                             std::to_string(schemaVersion) + "); update the server to import it.");
  if (schema->get_int64() != schemaVersion)
    throw std::runtime_error("The document comes from configuration schema version " +
                             std::to_string(schema->get_int64()) +
                             "; this server imports version " + std::to_string(schemaVersion) +
                             " only.");
  if (!tablesAt) broken("the document has no \"tables\"");
  if (doc.at(*tablesAt) != '[') broken("\"tables\" is not an array");

  const auto lengths = declaredLengths(db);
  const auto& defs = tableDefs();
  tables_->tables.resize(defs.size());
  std::vector<bool> seen(defs.size(), false);
  doc.elements(*tablesAt, [&](size_t tableAt) {
    if (doc.at(tableAt) != '{') broken("an entry of \"tables\" is not an object");
    std::optional<json::value> nameValue, columnsValue;
    std::optional<size_t> rowsAt;
    doc.members(tableAt, [&](const std::string& key, size_t at) {
      if (key == "name" && !nameValue)
        nameValue = doc.parseSmall(at, kSmallValue);
      else if (key == "columns" && !columnsValue)
        columnsValue = doc.parseSmall(at, kSmallValue * 64);
      else if (key == "rows" && !rowsAt)
        rowsAt = at;
    });
    if (!nameValue) broken("a table has no \"name\"");
    if (!nameValue->is_string()) broken("a table name is not a text");
    std::string name(nameValue->get_string());
    size_t ti = 0;
    while (ti < defs.size() && common::ascii::lower(defs[ti].name) != common::ascii::lower(name))
      ++ti;
    if (ti == defs.size()) broken("it has a table \"" + name + "\" that this schema does not have");
    if (seen[ti]) broken("table \"" + name + "\" appears twice");
    seen[ti] = true;
    const TableDef& def = defs[ti];
    Tables::Table& table = tables_->tables[ti];
    table.name = name;
    const std::string where = "table \"" + name + "\"";
    if (!columnsValue) broken(where + " has no \"columns\"");
    if (!columnsValue->is_array()) broken(where + ": \"columns\" is not an array");
    std::vector<bool> covered(def.columns.size(), false);
    for (const json::value& c : columnsValue->get_array()) {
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
      table.columnOf.push_back(ci);
    }
    for (size_t ci = 0; ci < def.columns.size(); ++ci)
      if (!covered[ci])
        broken(where + " lacks the column \"" + std::string(def.columns[ci].name) + "\"");
    if (!rowsAt) broken(where + " has no \"rows\"");
    if (doc.at(*rowsAt) != '[') broken(where + ": \"rows\" is not an array");

    // Each text column's declared length (0: a long text); the Config rows are not
    // imported, so that their lengths are the database's business.
    std::vector<size_t> maxLength(def.columns.size(), 0);
    for (size_t ci = 0; ci < def.columns.size(); ++ci) {
      auto it = lengths.find(common::ascii::lower(def.name) + "." +
                             common::ascii::lower(def.columns[ci].name));
      if (it != lengths.end()) maxLength[ci] = it->second;
    }
    const bool checked = !keepsOwnRows(def);
    const bool tree = !def.parentColumn.empty();
    const size_t keyIndex = columnIndex(def, def.autoKey);
    const size_t parentIndex = columnIndex(def, def.parentColumn);
    std::vector<int32_t> keys, parents;
    auto keyOf = [](const storage::Arg& v) {
      const auto* n = std::get_if<int64_t>(&v);
      return n ? static_cast<int32_t>(*n) : int32_t{-1};
    };
    size_t n = 0;
    std::vector<size_t> cellsAt;
    doc.elements(*rowsAt, [&](size_t rowAt) {
      ++n;
      if (doc.at(rowAt) != '[')
        broken(where + " row " + std::to_string(n) + " is not an array of " +
               std::to_string(table.columnOf.size()) + " values");
      if (doc.countElements(rowAt) != table.columnOf.size())
        broken(where + " row " + std::to_string(n) + " is not an array of " +
               std::to_string(table.columnOf.size()) + " values");
      cellsAt.clear();
      doc.elements(rowAt, [&](size_t cellAt) { cellsAt.push_back(cellAt); });
      bool shaped = true;
      for (size_t cellAt : cellsAt) shaped = shaped && doc.isCellShaped(cellAt);
      unsigned char buffer[kRowBuffer];
      json::monotonic_resource memory(buffer, sizeof buffer);
      json::value row(&memory);
      if (shaped) {
        row = doc.parse(rowAt, &memory);
      } else {
        // A value no column could hold stands in as an empty one of its kind, which is
        // refused with the same words.
        json::array& cells = row.emplace_array();
        for (size_t cellAt : cellsAt)
          cells.push_back(doc.isCellShaped(cellAt) ? doc.parse(cellAt, &memory)
                          : doc.at(cellAt) == '['  ? json::value(json::array(&memory))
                                                   : json::value(json::object(&memory)));
      }
      const json::array& values = row.get_array();
      for (size_t i = 0; i < values.size(); ++i) {
        const size_t ci = table.columnOf[i];
        const Column& column = def.columns[ci];
        const Where at{name, n, column.name};
        storage::Arg value = readValue(values[i], def, column, at);
        if (checked) checkText(value, maxLength[ci], at);
        if (tree && ci == keyIndex) keys.push_back(keyOf(value));
        if (tree && ci == parentIndex) parents.push_back(keyOf(value));
      }
      if (checked) table.rowsAt.push_back(static_cast<uint32_t>(rowAt));
    });
    if (tree && checked) {
      std::vector<uint32_t> order = parentsFirst(keys, parents, where);
      std::vector<uint32_t> rowsAt;
      rowsAt.reserve(order.size());
      for (uint32_t i : order) rowsAt.push_back(table.rowsAt[i]);
      table.rowsAt = std::move(rowsAt);
    }
  });
  for (size_t ti = 0; ti < defs.size(); ++ti)
    if (!seen[ti]) broken("it lacks the table \"" + std::string(defs[ti].name) + "\"");
}

// Defaulted here because Tables is complete only in this file, and the unique_ptr needs the
// complete type to delete it.
ConfigurationDocument::~ConfigurationDocument() = default;
ConfigurationDocument::ConfigurationDocument(ConfigurationDocument&&) noexcept = default;

namespace {

// A PostgreSQL store is a round trip away (through a pooler, two): rows go in many to a
// statement there. The counts are powers of two, so that a table's statements have a few
// texts (a prepared statement each on a direct connection) however many rows it has.
size_t rowsPerStatement(const TableDef& t) {
  // Doubles while both limits hold. NavTodoItems has 9 columns, so 256 rows need 2304 parameters
  // and the row limit decides. With 17 columns, 256 rows would need 4352, and the count would stay
  // at 128.
  constexpr size_t kMaxRows = 256, kMaxParams = 4096;
  size_t rows = 1;
  while (rows * 2 <= kMaxRows && rows * 2 * t.columns.size() <= kMaxParams) rows *= 2;
  return rows;
}

// INSERT INTO t (a, b) VALUES (:v0, :v1), (:v2, :v3), ... for `rows` rows.
std::string insertStatement(const TableDef& t, size_t rows, const std::vector<std::string>& names) {
  // Only names from the table definition go into the text. The document's values are bound, so
  // nothing from the document becomes SQL.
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
      // The same index formula numbers the binds in insertRows, and the two must stay in step.
      sql += ":" + names[r * t.columns.size() + i];
    }
    sql += ")";
  }
  return sql;
}

// Inserts rows as they are read, up to `maxRows` to a statement: full statements while
// rows come, then the rest in halving counts. Holds one statement's rows at a time.
class RowInserter {
 public:
  RowInserter(storage::Database& db, const TableDef& t, size_t maxRows)
      : db_(db), t_(t), maxRows_(maxRows), names_(maxRows * t.columns.size()) {
    for (size_t i = 0; i < names_.size(); ++i) names_[i] = "v" + std::to_string(i);
    pending_.reserve(maxRows);
  }

  void add(std::vector<storage::Arg> row) {
    pending_.push_back(std::move(row));
    if (pending_.size() == maxRows_) flush(maxRows_);
  }

  void finish() {
    while (!pending_.empty()) {
      size_t n = maxRows_;
      while (n > pending_.size()) n /= 2;
      flush(n);
    }
  }

 private:
  void flush(size_t n) {
    auto it = statements_.find(n);
    if (it == statements_.end()) it = statements_.emplace(n, insertStatement(t_, n, names_)).first;
    const size_t width = t_.columns.size();
    binds_.clear();
    for (size_t r = 0; r < n; ++r)
      for (size_t i = 0; i < width; ++i)
        binds_.push_back({names_[r * width + i], std::move(pending_[r][i])});
    db_.execute(it->second, binds_);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  storage::Database& db_;
  const TableDef& t_;
  const size_t maxRows_;
  std::vector<std::string> names_;
  std::map<size_t, std::string> statements_;  // by row count
  std::vector<std::vector<storage::Arg>> pending_;
  storage::Binds binds_;
};

// Whether this session may refresh the table's statistics: on a shared store another role
// may own it (and PostgreSQL would only warn, into the log, at every import).
bool mayAnalyze(storage::Database& db, std::string_view table) {
  return db.exists(
      "SELECT 1 FROM pg_class WHERE oid = to_regclass(:t) AND pg_has_role(relowner, 'USAGE')",
      {{"t", common::ascii::lower(table)}});
}

// Empties every configuration table but Config, children before parents. A folder tree
// first loses its links, so that no folder is deleted while another still names it as
// its parent (which some trees refuse at once, and others answer by deleting down the
// tree one level at a time): one pass, whatever the depth (each deleted folder's children
// are found through the parent column's index, which every opened store has).
void clearTables(storage::Database& db) {
  const auto& defs = tableDefs();
  for (auto it = defs.rbegin(); it != defs.rend(); ++it) {
    if (keepsOwnRows(*it)) continue;
    const std::string table(it->name);
    if (!it->parentColumn.empty()) {
      const std::string parent(it->parentColumn);
      db.execute("UPDATE " + table + " SET " + parent + " = NULL WHERE " + parent + " IS NOT NULL");
    }
    db.execute("DELETE FROM " + table);
  }
}

// How long an import tries for the tables before it gives up, and how long one try waits:
// a try that does not get every table gives back the ones it got, so that while another
// session holds one for long (a configuration transaction open on another server) the
// other writers are held up no longer than a try.
constexpr auto kWritersWait = std::chrono::seconds(30);
constexpr const char* kLockTry = "200ms";
constexpr const char* kLockPause = "SELECT pg_sleep(0.05)";

// On a shared store other servers write meanwhile. The tables are theirs to read all
// along, but their writes wait until the import has committed (or given up): a write
// in between would be deleted, or would take a key the import brings.
void holdOffOtherWriters(storage::Database& db) {
  std::string lock = "LOCK TABLE ";
  bool first = true;
  for (const TableDef& t : tableDefs()) {
    if (keepsOwnRows(t)) continue;
    if (!first) lock += ", ";
    first = false;
    lock += t.name;
  }
  lock += " IN SHARE ROW EXCLUSIVE MODE";
  std::string previous;
  {
    auto rows = db.query("SELECT current_setting('lock_timeout')");
    if (rows->next()) previous = rows->getText(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWritersWait;
  for (;;) {
    db.savepoint("orv5_import_lock");
    try {
      db.execute("SELECT set_config('lock_timeout', :v, true)", {{"v", std::string(kLockTry)}});
      db.execute(lock);
      db.execute("SELECT set_config('lock_timeout', :v, true)", {{"v", previous}});
      db.releaseSavepoint("orv5_import_lock");
      return;
    } catch (const storage::StoreTimeout&) {
      // Gives back what the try got, and its setting.
      db.rollbackToSavepoint("orv5_import_lock");
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(
            "Other sessions kept writing to the configuration for " +
            std::to_string(kWritersWait.count()) +
            " s (a configuration transaction may be open on another server); try again "
            "when it has ended.");
      db.execute(kLockPause);
    }
  }
}

// New rows must get keys past the imported ones. SQLite's AUTOINCREMENT counter follows
// explicit keys by itself; a PostgreSQL sequence does not. It is never moved back: its
// move outlives a rolled-back import, and the rows that come back then keep their keys.
void moveSequencePastKeys(storage::Database& db, const TableDef& t) {
  const std::string table = common::ascii::lower(t.name), key = common::ascii::lower(t.autoKey);
  std::string sequence;
  {
    auto rows = db.query("SELECT pg_get_serial_sequence(:t, :c)", {{"t", table}, {"c", key}});
    if (!rows->next() || rows->isNull(0)) return;
    sequence = rows->getText(0);
  }
  std::string literal;
  for (char c : sequence) literal += c == '\'' ? std::string("''") : std::string(1, c);
  db.execute("SELECT setval('" + literal + "', GREATEST(COALESCE((SELECT MAX(" + key + ") FROM " +
             table + "), 0) + 1, (SELECT CASE WHEN is_called THEN last_value + 1 " +
             "ELSE last_value END FROM " + sequence + ")), false)");
}

}  // namespace

void ConfigurationDocument::replaceConfiguration(storage::Database& db) const {
  const auto& defs = tableDefs();
  const bool lite = db.dialect() == storage::Dialect::SQLite;
  const Walker doc(tables_->text);
  if (!lite) holdOffOtherWriters(db);
  clearTables(db);
  // SQLite checks references at commit: rows may arrive in any order across tables.
  if (lite) db.execute("PRAGMA defer_foreign_keys = ON");
  for (size_t ti = 0; ti < defs.size(); ++ti) {
    const TableDef& t = defs[ti];
    if (keepsOwnRows(t)) continue;
    const Tables::Table& table = tables_->tables[ti];
    RowInserter inserter(db, t, lite ? 1 : rowsPerStatement(t));
    size_t n = 0;
    for (uint32_t rowAt : table.rowsAt) {
      ++n;
      unsigned char buffer[kRowBuffer];
      json::monotonic_resource memory(buffer, sizeof buffer);
      const json::value row = doc.parse(rowAt, &memory);
      const json::array& values = row.get_array();
      std::vector<storage::Arg> args(t.columns.size());
      for (size_t i = 0; i < values.size(); ++i) {
        const size_t ci = table.columnOf[i];
        args[ci] = readValue(values[i], t, t.columns[ci], Where{table.name, n, t.columns[ci].name});
      }
      inserter.add(std::move(args));
    }
    inserter.finish();
    if (!lite && !t.autoKey.empty()) moveSequencePastKeys(db, t);
    // The planner's picture of a table is otherwise the one from before the import until
    // autovacuum comes by: a folder tree walk then reads the whole table at every level
    // (measured: 33 s instead of 30 ms for a chain of 30,000).
    if (!lite && mayAnalyze(db, t.name)) db.execute("ANALYZE " + std::string(t.name));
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
