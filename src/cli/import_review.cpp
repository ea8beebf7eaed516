/*
 * Counts the rows in exported configurations so that an import can be judged before it happens.
 * countRows() turns an export's text into a TableRows per table, with isSeed() separating the rows
 * a new store already has from the store's own. contentOf() sums such a list into totals, and
 * replacementReport() sets two lists side by side as aligned text. Table and column names are
 * compared without regard to ASCII letter case.
 */
#include "cli/import_review.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <stdexcept>

#include "common/ascii.h"

namespace orv::client {
namespace json = boost::json;

namespace {

// The rows the schema scripts create in every new store: the roots of the server folders
// and of the favourites. A store that holds only these has nothing to lose.
struct SeedRow {
  std::string_view table;
  std::vector<std::pair<std::string_view, json::value>> cells;
};

// Built once, on the first call, and shared from then on.
const std::vector<SeedRow>& seedRows() {
  static const std::vector<SeedRow> rows = {
      {"EMFolders",
       {{"FolderID", 0},
        {"FolderName", ""},
        {"ParentFolder", nullptr},
        {"Pos", 0},
        {"TreeAttributes", nullptr}}},
      {"FavFolders",
       {{"FolderID", 1},
        {"FolderName", "Favorites"},
        {"ParentFolder", nullptr},
        {"Pos", 0},
        {"TreeAttributes", nullptr}}},
  };
  return rows;
}

// Never returns, which countRows() relies on: after a failed check it would go on to use the
// pointers without testing them again.
[[noreturn]] void notAnExport(const std::string& why) {
  throw std::runtime_error("it is not an exported configuration (" + why + ")");
}

// A row is a seed when each listed cell is equal, the cells being found by column name, so the
// order of columns is free. Columns beyond those listed are not looked at; a renamed root counts
// as the user's own row.
bool isSeed(std::string_view table, const json::array& columns, const json::value& row) {
  if (!row.is_array()) return false;
  for (const SeedRow& seed : seedRows()) {
    if (!common::ascii::iequals(seed.table, table)) continue;
    bool same = true;
    for (const auto& [column, value] : seed.cells) {
      auto at = std::find_if(columns.begin(), columns.end(), [&](const json::value& c) {
        return c.is_string() && common::ascii::iequals(c.as_string(), column);
      });
      size_t i = static_cast<size_t>(at - columns.begin());
      // The bounds are tested before the index, as the column may be missing or the row shorter
      // than the column list.
      same = same && at != columns.end() && i < row.as_array().size() && row.as_array()[i] == value;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::vector<TableRows> countRows(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec) notAnExport("not JSON: " + ec.message());
  const json::value* tables = doc.is_object() ? doc.as_object().if_contains("tables") : nullptr;
  const json::value* format = doc.is_object() ? doc.as_object().if_contains("format") : nullptr;
  if (!format || *format != "orv5-configuration") notAnExport("no \"format\" of an export");
  if (!tables || !tables->is_array()) notAnExport("no list of \"tables\"");
  std::vector<TableRows> counts;
  for (const json::value& t : tables->as_array()) {
    const json::object* table = t.if_object();
    const json::value* name = table ? table->if_contains("name") : nullptr;
    const json::value* rows = table ? table->if_contains("rows") : nullptr;
    const json::value* columns = table ? table->if_contains("columns") : nullptr;
    if (!name || !name->is_string() || !rows || !rows->is_array() || !columns ||
        !columns->is_array())
      notAnExport("a table without \"name\", \"columns\" or \"rows\"");
    // Skipped only after the shape check, so a malformed Config table is still refused.
    if (common::ascii::iequals(name->as_string(), "Config")) continue;
    TableRows count{std::string(name->as_string()), rows->as_array().size(), 0};
    // With the root and two more folders, EMFolders gives rows 3 and ownRows 2.
    for (const json::value& row : rows->as_array())
      if (!isSeed(count.table, columns->as_array(), row)) ++count.ownRows;
    counts.push_back(std::move(count));
  }
  return counts;
}

StoreContent contentOf(const std::vector<TableRows>& store) {
  StoreContent content;
  for (const TableRows& t : store) {
    content.rows += t.rows;
    // The comparison adds 1 or 0, so only tables with rows are counted.
    content.tables += t.rows > 0;
    content.ownRows += t.ownRows;
  }
  return content;
}

std::string replacementReport(const std::vector<TableRows>& store,
                              const std::vector<TableRows>& document) {
  struct Line {
    std::string table, before, after;
  };
  std::vector<Line> lines;
  auto rowsIn = [](const std::vector<TableRows>& tables, const std::string& name) -> size_t {
    // A table that is not in the list counts as having no rows.
    for (const TableRows& t : tables)
      if (common::ascii::iequals(t.table, name)) return t.rows;
    return 0;
  };
  // The store's tables in its order, then any the document holds and the store does not
  // (the import refuses such a document, but the report shows what is in it).
  for (const TableRows& t : store)
    if (t.rows > 0 || rowsIn(document, t.table) > 0)
      lines.push_back({t.table, std::to_string(t.rows), std::to_string(rowsIn(document, t.table))});
  for (const TableRows& t : document) {
    bool known = std::any_of(store.begin(), store.end(), [&](const TableRows& s) {
      return common::ascii::iequals(s.table, t.table);
    });
    if (!known && t.rows > 0) lines.push_back({t.table, "0", std::to_string(t.rows)});
  }
  // Names are padded to the longest plus two and the store's counts are set flush right: beside
  // FavFolders, EMFolders gets three spaces.
  size_t nameWidth = 0, beforeWidth = 0;
  for (const Line& l : lines) {
    nameWidth = std::max(nameWidth, l.table.size());
    beforeWidth = std::max(beforeWidth, l.before.size());
  }
  std::string out;
  for (const Line& l : lines)
    out += "  " + l.table + std::string(nameWidth - l.table.size() + 2, ' ') +
           std::string(beforeWidth - l.before.size(), ' ') + l.before + " \u2192 " + l.after + "\n";
  return out;
}

}  // namespace orv::client
