// The staging table of a MariaDB writer: a temporary table with the loaded columns of the
// destination, where a load the destination refused is sorted out in a few statements instead
// of multi-row INSERTs split in halves down to each refused row.
#pragma once

#include <string>
#include <vector>

#include "storage/mariadb_client.h"

namespace orv::pump {

// The staging tables of a session are temporary tables in the destination table's database
// named this with a number, one for each writer.
inline constexpr const char* kMariaStage = "orv5_stage_";

// What the destination checks a new row's keys against, as far as queries over the staging
// table can tell the refused rows apart: its unique keys, then its foreign keys.
struct MariaRefusalPlan {
  // False when the keys cannot be followed by queries (a trigger, a key over part of a
  // column or over a column the load leaves to its default, a foreign key to the table
  // itself, no key at all): the refused rows are then found by halving alone.
  bool usable = false;
  struct UniqueKey {
    std::string name;  // of the index: the server names it in its message
    std::vector<std::string> columns;
  };
  std::vector<UniqueKey> uniques;  // in the order the server lists them, PRIMARY first
  struct Reference {
    std::string name;  // of the constraint
    std::vector<std::string> columns, refColumns;
    std::string refTable;    // SQL text
    bool refUnique = false;  // a unique key of refTable lies within refColumns
  };
  std::vector<Reference> references;  // by name; empty when foreign_key_checks is off
};

// The plan for table `table` of database `db` (an SQL literal, or DATABASE()) loaded through
// `columns`.
MariaRefusalPlan mariaRefusalPlan(MYSQL* c, const std::string& db, const std::string& table,
                                  const std::vector<std::string>& columns);

// Creates `stage` with `columns` of `table` (their types, without keys or checks) and a row
// number orv5_n, its primary key.
std::string mariaCreateStageSql(const std::string& stage, const std::string& table,
                                const std::vector<std::string>& columns);

// One query over the staged rows: in row order, orv5_n and the reason of each row the
// destination would refuse when the rows are inserted in order: 1-based in plan.uniques for a
// key the table holds or an earlier staged row that goes in holds, 1000 + 1-based in
// plan.references for a foreign key with no referenced row (MATCH SIMPLE: a key with a NULL
// part refers to nothing).
std::string mariaRefusalSql(const MariaRefusalPlan& plan, const std::string& stage,
                            const std::string& table);

// True when the server's refusal (`code`, `message`) is the one `reason` foresaw.
bool mariaRefusalIs(const MariaRefusalPlan& plan, int reason, unsigned code,
                    const std::string& message);

}  // namespace orv::pump
