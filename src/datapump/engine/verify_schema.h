// The schema half of -verify: every object the source tells of a table (its columns with
// their kinds, NOT NULL and defaults, the primary key, indexes, foreign keys with their
// actions, checks, comments, partitioning and the like) looked for in the destination table
// with the same meaning, and the objects of a whole database around its tables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "datapump/connections/schema.h"

namespace orv::pump {

// One side of the comparison: what its reader tells of the table.
struct SchemaSide {
  const std::vector<Column>* columns = nullptr;
  const TableSchema* schema = nullptr;  // nullptr for a query or a side without schemas (CSV)
  SqlDialect dialect = SqlDialect::None;
};

struct SchemaDifference {
  bool missing = false;  // absent from the destination; otherwise present with another meaning
  std::string text;      // "primary key (id): missing in the destination"
};

// The source objects the destination lacks or holds with another meaning. `destinationTable`
// gives the destination's name for a table a source foreign key points to, or the empty
// text when that table is not part of the project (such keys are not looked for).
std::vector<SchemaDifference> compareSchemas(
    const SchemaSide& source, const SchemaSide& destination,
    const std::function<std::string(const std::string& sourceTable)>& destinationTable);

// The objects of a whole database besides its tables (views, triggers, sequences, ...): each
// source object looked for by kind and name; between two databases of one engine its
// statements must read the same too.
std::vector<SchemaDifference> compareObjects(const std::vector<DatabaseObject>& source,
                                             SqlDialect sourceDialect,
                                             const std::vector<DatabaseObject>& destination,
                                             SqlDialect destinationDialect);

// The destination column for each source column (matched by name, exactly, else without
// regard to ASCII case); -1 where the destination has none.
std::vector<int> matchColumnsByName(const std::vector<Column>& source,
                                    const std::vector<Column>& destination);

}  // namespace orv::pump
