// The staging table of a MariaDB writer: a temporary table with the loaded columns of the
// destination, where a load the destination refused is sorted out in a few statements instead
// of multi-row INSERTs split in halves down to each refused row.
#pragma once

#include <string>
#include <vector>

#include "datapump/connections/refused_rows.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

// The staging tables of a session are temporary tables in the destination table's database
// named this with a number, one for each writer.
inline constexpr const char* kMariaStage = "orv5_stage_";

// The plan for table `table` of database `db` (an SQL literal, or DATABASE()) loaded through
// `columns`.
RefusalPlan mariaRefusalPlan(MYSQL* c, const std::string& db, const std::string& table,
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
std::string mariaRefusalSql(const RefusalPlan& plan, const std::string& stage,
                            const std::string& table);

// True when the server's refusal (`code`, `message`) is the one `reason` foresaw.
bool mariaRefusalIs(const RefusalPlan& plan, int reason, unsigned code, const std::string& message);

}  // namespace orv::pump
