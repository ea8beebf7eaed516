// The reader of a SQLite connection: one prepared SELECT, and the schema of a table source read
// from its catalog.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

// A reader of a table or query (`unquoted`: table names are written without quotes).
std::unique_ptr<RowReader> openSQLiteReader(sqlite3* db, const std::string& sourceName,
                                            bool unquoted);

// The analyser's row count when there is one, else the span of the rowids: two lookups in
// the table's tree, where a count would read all of it. -1 when neither is known.
std::int64_t estimateRows(sqlite3* db, const std::string& table);

}  // namespace orv::pump
