// The `*` and `schema.*` source names: every table of the source, each as a transfer of
// its own, ordered so that a table comes after the tables its foreign keys point to.
#pragma once

#include <string>
#include <vector>

#include "orv5_db/Connection.h"
#include "orv5_lib/DataPumpProject.h"

namespace orv5 {

// True when `sourceName` stands for all tables; `schema` gets the schema it names (empty
// for `*`).
bool IsAllTables(const std::string& sourceName, std::string& schema);

// The tables in load order: a table after those it refers to, by name where nothing else
// decides; a cycle is broken at its first table by name (its keys are added after the load).
std::vector<TTableRef> OrderByForeignKeys(std::vector<TTableRef> tables);

// Replaces each all-tables transfer of `project` by one transfer per table of `source`;
// returns a log line for each replaced transfer.
std::vector<std::string> ExpandAllTables(TDataPumpProject& project, TORV_Connection& source);

}  // namespace orv5
