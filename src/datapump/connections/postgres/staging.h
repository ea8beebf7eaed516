// The staging table of a PostgreSQL writer: a temporary table with the loaded columns of the
// destination, where a COPY the destination refused is sorted out in a few statements instead
// of one COPY per refused row, and where rows wait under ON_CONFLICT skip or update before
// they are merged into the destination.
#pragma once

#include <string>
#include <vector>

#include "datapump/connections/refused_rows.h"
#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

// The session's staging table (in pg_temp, so that no table of the database is meant).
inline constexpr const char* kPgStage = "pg_temp.orv5_stage";

// The plan for `table` (its SQL name) loaded through `columns`.
RefusalPlan pgRefusalPlan(PGconn* c, const std::string& table,
                          const std::vector<std::string>& columns);

// Creates the staging table for `columns` of `table`, with a row number (orv5_n) that counts
// the rows of each COPY into it from 1; it is dropped at the next commit. With `mergeKey`
// (the primary key of an ON_CONFLICT merge), an index keeps the rows in the order its merge
// reads them (pgMergeSql).
std::string pgCreateStageSql(const std::string& table, const std::vector<std::string>& columns,
                             const std::vector<std::string>& mergeKey = {});

// One statement over the staged rows: inserts every row the destination takes (in their
// order) and answers, in row order, each row it would refuse: orv5_n, whether NOT NULL or a
// CHECK refuses it (t/f), the unique key it collides with (1-based in plan.uniques, with a
// row of the table or an earlier staged row it keeps), the foreign key it misses (1-based in
// plan.references), the key's values as PostgreSQL shows them in its message, and where the
// row lies in the staging table (its ctid). A row with neither reason is one the queries
// cannot explain.
std::string pgRefusalSql(const RefusalPlan& plan, const std::string& table,
                         const std::vector<std::string>& columns);

// The planner settings a merge (pgMergeSql) sets for its statement, and what undoes them
// after it: left for the rest of the transaction, they would hold for the statements that sort
// refused rows out (pgRefusalSql), which join by hashing.
inline constexpr const char* kPgMergePlan =
    "SET LOCAL enable_bitmapscan = off; SET LOCAL enable_hashjoin = off; ";
inline constexpr const char* kPgMergePlanReset = "RESET enable_bitmapscan; RESET enable_hashjoin";

// The primary key columns of `table`, in key order; empty without one.
std::vector<std::string> pgPrimaryKey(PGconn* c, const std::string& table);

// Merges the staged rows into `table` by its primary key `key` (ON_CONFLICT skip or update)
// and answers one row: the rows inserted, the rows updated. Under update, the last staged row
// of a key wins, and a row the table holds as it is stays untouched.
std::string pgMergeSql(const std::string& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& key, OnConflict mode);

}  // namespace orv::pump
