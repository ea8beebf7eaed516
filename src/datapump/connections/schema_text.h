// The parts of a table's definition that SQLite and PostgreSQL write alike: sizes in
// declared types, defaults that both understand, and key clauses.
#pragma once

#include <string>
#include <string_view>

#include "datapump/connections/name_value_list.h"
#include "datapump/connections/row_stream.h"

namespace orv::pump {

// Reads "(n)" or "(p,s)" of a declared type into the column's length or precision and scale.
void readTypeSize(std::string_view decl, Column& col);

// A default expression of either database as the pump carries it: a literal (number,
// quoted text, TRUE, FALSE, NULL) without casts, or CURRENT_TIMESTAMP, CURRENT_DATE or
// CURRENT_TIME; empty for anything else (sequences, function calls).
std::string portableDefault(std::string_view expr);

// "a", "b" (each quoted) for a key or index.
std::string columnList(const std::vector<std::string>& columns);

// The table constraints of a schema: ", PRIMARY KEY (...)", ", UNIQUE (...)".
std::string keyClauses(const TableSchema& schema);

// " WHERE (k...) > (v...) ORDER BY k..." for reading a table in key order after a key
// (no WHERE when `after` is empty); the values are integers, so they go in as digits.
std::string keyOrderClause(const std::vector<std::string>& key,
                           const std::vector<std::int64_t>& after);

// "SELECT k... FROM table ORDER BY k... DESC LIMIT 1": the highest key of a table.
std::string highestKeySql(const std::string& table, const std::vector<std::string>& key);

}  // namespace orv::pump
