// What `orv5_cli import` shows before it replaces a configuration: the rows of each table
// in the store (from an export of it) and in the document to import, and whether the
// store holds anything beyond what every new store starts with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orv::client {

struct TableRows {
  std::string table;
  size_t rows = 0;
  // Rows other than those every new store is created with (the root folders).
  size_t ownRows = 0;
};

// The rows of each table of an export document, in the document's order. The Config
// table is left out: an import keeps the store's own. Throws std::runtime_error when
// `text` is not an export document.
std::vector<TableRows> countRows(std::string_view text);

// What an import would replace: every row of the tables that hold any. A store is empty
// when it holds no rows of its own.
struct StoreContent {
  size_t rows = 0;
  size_t tables = 0;
  size_t ownRows = 0;
  bool empty() const { return ownRows == 0; }
};
StoreContent contentOf(const std::vector<TableRows>& store);

// The dry run's report: the rows of each table in the store and in the document, for the
// tables that hold any in either.
std::string replacementReport(const std::vector<TableRows>& store,
                              const std::vector<TableRows>& document);

}  // namespace orv::client
