// The configuration's history: every committed change keeps the rows it inserted, updated and
// deleted, as JSON object texts of the row before and after, in ConfigChangeRows. Triggers
// on every configuration table write them, inside the changing transaction, so that no
// function, stored procedure or import can change a row without it being kept.
//
// Which change a row belongs to is settled in the same transaction:
// - SQLite has one writer: the trigger reads the number the change log hands out next, and
//   keys the row Sequence * 2^24 + n, so a change's rows are one range of the table's own
//   row id and no second index is written per change.
// - PostgreSQL numbers changes at the commit (change_log.h): the trigger marks its rows with
//   minus the transaction's id, and the commit gives them their number.
// A configuration transaction of several calls tells the rows of each call apart by the
// newest row id at the end of each call (rowMark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/value.h"
#include "storage/database.h"

namespace orv::server::history {

// Creates ConfigChangeRows and the capture triggers when the database lacks them; with
// `rebuild` the triggers are made again (the tables' columns may have changed). Runs inside
// the upgrade transaction, after its last change of a configuration row.
void ensureHistory(storage::Database& db, bool rebuild);

// The newest row id of the history (0 when empty): where the rows of the next call start.
int64_t rowMark(storage::Database& db);

// At the commit, with the numbers the change log gave the transaction's changes (`first`
// to `first + count - 1`) and, for a configuration transaction, each call's rowMark.
void assignRows(storage::Database& db, int64_t first, size_t count,
                const std::vector<int64_t>& marks);

// Drops the rows of changes numbered `oldest` and below.
void trim(storage::Database& db, int64_t oldest);

// The fields of Config.GetHistory's and Config.GetChangeRows' answers.
extern const std::vector<rpc::FieldDef> kHistoryFields;
extern const std::vector<rpc::FieldDef> kChangeRowFields;

// Config.GetHistory's dataset: changes numbered at or below `before` (0: the newest),
// newest first, at most `limit`.
rpc::Dataset listHistory(storage::Database& db, int64_t before, int64_t limit);

// Config.GetChangeRows' dataset; refused when the change is not kept.
rpc::Dataset changeRows(storage::Database& db, int64_t sequence);

// Puts back every row that change `sequence` touched, inside the open transaction. Throws,
// naming the first table and key in the way, when a row has changed since, when the change
// is not kept, or when the rows cannot be put back; the caller rolls back.
void undo(storage::Database& db, int64_t sequence);

}  // namespace orv::server::history
