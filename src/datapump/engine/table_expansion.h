// The `*` and `schema.*` source names: every table of the source, each as a transfer of
// its own, ordered so that a table comes after the tables its foreign keys point to.
#pragma once

#include <string>
#include <vector>

#include "datapump/connections/connection.h"
#include "datapump/engine/pump_project.h"

namespace orv::pump {

// True when `sourceName` stands for all tables; `schema` gets the schema it names (empty
// for `*`).
bool isAllTables(const std::string& sourceName, std::string& schema);

// The tables in load order: a table after those it refers to, by name where nothing else
// decides; a cycle is broken at its first table by name (its keys are added after the load).
std::vector<TableRef> orderByForeignKeys(std::vector<TableRef> tables);

// Replaces each all-tables transfer of `project` by one transfer per table of `source`;
// returns a log line for each replaced transfer. `sizes` gets each transfer's estimated
// size (-1 unknown, and for transfers that were listed).
// `objects`, when given, gets the source's objects besides the tables of each expanded
// transfer's schema.
std::vector<std::string> expandAllTables(PumpProject& project, Connection& source,
                                         std::vector<std::int64_t>& sizes,
                                         std::vector<DatabaseObject>* objects = nullptr);

// The order in which transfers start when several run at once: those of unknown size first,
// in project order, then the largest first, so that a large table does not start last and
// keep the run going alone. Foreign keys are added after all transfers, so the order of
// loading does not matter to them.
std::vector<std::size_t> startOrder(const std::vector<std::int64_t>& sizes);

}  // namespace orv::pump
