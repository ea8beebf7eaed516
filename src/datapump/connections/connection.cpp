/*
 * Makes connections from their type and holds the helpers around them: naming a row by its primary
 * key, wording failures, noting what was left out or renamed, and pairing source columns with
 * destination columns. A RowKey resolves the key once, in its constructor, into three parallel
 * vectors (position, name, quoting); both text() forms then walk these through appendKeyValue(),
 * one from a batch row, the other from bare values. A key that cannot be resolved leaves the
 * vectors empty, so both forms return an empty text.
 */
#include "datapump/connections/connection.h"

#include <stdexcept>

#include "common/ascii.h"

namespace orv::pump {

std::unique_ptr<Connection> ConnectionFactory::makeConnection(ConnectionType type) const {
  if (const ConnectionTypeInfo* t = findConnectionType(type)) return t->make();
  // The number is printed because a type missing from the table has no name to show.
  throw std::runtime_error("Unknown connection type " + std::to_string(static_cast<int>(type)) +
                           " (known: " + knownConnectionTypes() + ")");
}

RowKey::RowKey(const std::vector<Column>& columns, const TableSchema* schema) {
  if (!schema) return;
  for (const auto& k : schema->primaryKey) {
    // columns.size() stands for "not found", and the loop stops at the first match.
    std::size_t at = columns.size();
    for (std::size_t i = 0; i < columns.size() && at == columns.size(); ++i)
      if (columns[i].name == k) at = i;
    // A key column the source does not read (a query over a keyed table) names nothing.
    if (at == columns.size()) {
      // Part of a key could fit several rows, so the columns already found are dropped too, from
      // all three vectors to keep their indexes in step.
      columns_.clear();
      names_.clear();
      quoted_.clear();
      return;
    }
    columns_.push_back(at);
    names_.push_back(k);
    const ColumnType t = columns[at].type;
    quoted_.push_back(t != ColumnType::Int && t != ColumnType::Real && t != ColumnType::Numeric &&
                      t != ColumnType::Bool);
  }
}

namespace {

// Adds one "name=value" part; a null `value` prints as NULL. Two calls give, for example, id=7,
// name='O''Brien'.
void appendKeyValue(std::string& out, const std::string& name, bool quoted,
                    const std::string* value) {
  if (!out.empty()) out += ", ";
  out += name;
  out += '=';
  if (!value) {
    out += "NULL";
    return;
  }
  if (quoted) out += '\'';
  // Long or odd keys are shortened: the name is for finding the row, not for keeping it.
  constexpr std::size_t kMaxShown = 80;
  // The limit counts bytes of the value, not of the output: 100 bytes show the first 80 and then
  // "...", and a doubled quote counts once.
  for (std::size_t i = 0; i < value->size() && i < kMaxShown; ++i) {
    unsigned char ch = static_cast<unsigned char>((*value)[i]);
    if (ch < 0x20)
      out += '?';
    else if (ch == '\'' && quoted)
      out += "''";
    else
      out += static_cast<char>(ch);
  }
  if (value->size() > kMaxShown) out += "...";
  if (quoted) out += '\'';
}

}  // namespace

std::string RowKey::text(const RowBatch& batch, std::size_t r) const {
  std::string out;
  const Cell* row = batch.row(r);
  std::string value;
  for (std::size_t k = 0; k < columns_.size(); ++k) {
    const Cell& cell = row[columns_[k]];
    // The buffer is reused between key columns, and the append calls below would otherwise add to
    // the previous value.
    value.clear();
    switch (cell.kind) {
      case ValueKind::Null:
        appendKeyValue(out, names_[k], false, nullptr);
        // Goes on to the next key column, past the append after the switch.
        continue;
      case ValueKind::Int:
      case ValueKind::Bool:
        appendInt(value, cell.i);
        break;
      case ValueKind::Real:
        appendDouble(value, cell.d);
        break;
      case ValueKind::Text:
        value = batch.bytes(cell);
        break;
      case ValueKind::Blob:
        appendHex(value, batch.bytes(cell));
        break;
    }
    // The cell's kind has a say besides the column's type: an integer held in a text column prints
    // without quotes.
    appendKeyValue(out, names_[k], quoted_[k] && cell.kind == ValueKind::Text, &value);
  }
  return out;
}

// Here `values` is in key order, not column order: values[k] belongs to the k-th key column, and a
// null pointer means NULL. With no cell kind to ask, quoting follows the column's type alone.
std::string RowKey::text(const std::vector<const std::string*>& values) const {
  std::string out;
  for (std::size_t k = 0; k < columns_.size() && k < values.size(); ++k)
    appendKeyValue(out, names_[k], quoted_[k], values[k]);
  return out;
}

void WriteReport::leftOut(const std::string& table, const std::string& object,
                          const std::string& why) {
  leftOut_.push_back("Left out of \"" + table + "\": " + object + ": " + why);
}

void WriteReport::renamed(const std::string& table, const std::string& object,
                          const std::string& why) {
  renamed_.push_back("Renamed in \"" + table + "\": " + object + ": " + why);
}

std::string whereItFailed(std::string_view message, std::string_view side,
                          std::string_view connection, std::string_view object) {
  // Database messages may end in a newline, which would push the parenthesis onto a line of its
  // own.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.remove_suffix(1);
  std::string out(message);
  out += " (";
  out += side;
  out += ": ";
  out += connection;
  if (!object.empty()) {
    out += ", ";
    out += object;
  }
  out += ')';
  return out;
}

ConnectionFactory& connectionFactory() {
  static ConnectionFactory factory;
  return factory;
}

// Entry i of the result is the destination index for source column i. Destination columns without
// a source column are no error.
std::vector<std::size_t> matchColumns(const std::vector<Column>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName) {
  std::vector<std::size_t> map;
  map.reserve(source.size());
  for (const auto& col : source) {
    std::size_t found = destination.size();
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (destination[i] == col.name) found = i;
    // Runs only when no exact match was found, so with destination columns "ID" and "id" a source
    // "id" gets index 1, not 0.
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (common::ascii::iequals(destination[i], col.name)) found = i;
    if (found == destination.size())
      throw std::runtime_error("Destination table \"" + tableName + "\" has no column \"" +
                               col.name + "\" of the source");
    // Ignoring case can lead two columns to one place: source "id" and "ID" both find a lone
    // destination "id".
    for (std::size_t prev : map)
      if (prev == found)
        throw std::runtime_error("Two source columns map to column \"" + destination[found] +
                                 "\" of destination table \"" + tableName + "\"");
    map.push_back(found);
  }
  return map;
}

}  // namespace orv::pump

namespace orv::pump {

std::string_view onConflictName(OnConflict mode) {
  switch (mode) {
    case OnConflict::Error:
      return "error";
    case OnConflict::Skip:
      return "skip";
    case OnConflict::Update:
      return "update";
  }
  return "error";
}

std::string_view foreignKeyActionSql(ForeignKeyAction action) {
  switch (action) {
    case ForeignKeyAction::Restrict:
      return "RESTRICT";
    case ForeignKeyAction::Cascade:
      return "CASCADE";
    case ForeignKeyAction::SetNull:
      return "SET NULL";
    case ForeignKeyAction::SetDefault:
      return "SET DEFAULT";
    case ForeignKeyAction::NoAction:
      break;
  }
  // NoAction and any value outside the enumerators end here.
  return "NO ACTION";
}

// The result points into `types`, so it holds only while that container is unchanged.
const TypeDef* TableSchema::type(std::string_view name) const {
  for (const auto& t : types)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace orv::pump
