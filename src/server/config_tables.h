// The export format's tables: every configuration table with its columns, the kind each is
// read as, its key and its tree link, and the check that a database holds no other. Shared
// by the export and the import of the configuration document.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace orv::server::format {

inline constexpr std::string_view kFormatName = "orv5-configuration";
inline constexpr int kFormatVersion = 1;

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

// Every configuration table, parents before the tables that point at them: the order
// rows are inserted in (and deleted in, backwards).
const std::vector<TableDef>& tableDefs();
// Tables of the server's own bookkeeping that are not configuration and stay out of the
// document (lower case).
const std::set<std::string>& notExported();
Kind kindOf(const TableDef& t, std::string_view column);
// Every table and column the database has must be one the format knows.
void checkCatalog(storage::Database& db);

}  // namespace orv::server::format
