// -verify and the VERIFY option: a transfer's source and destination read at once, each on
// its own connection and thread, and compared row by row and value by value under the rules
// of verify_values.h, and their schema objects under those of verify_schema.h.
//
// The two sides are read in step. Rows of a table with a key are matched by their key, the
// rows of any other source as a multiset of whole rows: rows that meet in step are compared
// at once, and only rows out of step wait in a table for their other side. Both sides are
// read first in their own order, which after a move is the same; when the waiting rows
// would outgrow their bound, a table with a key is read again in key order on both sides,
// and when even that does not keep them in step (the engines order texts differently), the
// comparison runs in several passes, each over one share of the keys, so that memory stays
// bounded at the price of reading the sides again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "datapump/connections/connection.h"
#include "datapump/engine/pump_project.h"

namespace orv::pump {

// What the comparison of one transfer found.
struct TableVerification {
  std::string sourceName, destinationName;
  // Not a table: the objects of a whole database besides its tables (views, triggers, ...).
  bool databaseObjects = false;
  bool keyed = false;  // matched by a key; otherwise as a multiset of rows
  std::int64_t sourceRows = 0, destinationRows = 0;
  std::int64_t differing = 0;  // rows of both sides with the same key and another value
  std::int64_t missing = 0;    // source rows the destination lacks
  std::int64_t extra = 0;      // destination rows the source lacks
  std::int64_t schemaMissing = 0, schemaDiffering = 0;
  int passes = 0;  // how often each side was read, given-up reads included
  double seconds = 0;
  // One line per difference: the first kMaxListedRows rows, then every schema object.
  std::vector<std::string> lines;

  bool identical() const {
    return differing == 0 && missing == 0 && extra == 0 && schemaMissing == 0 &&
           schemaDiffering == 0;
  }
  // "Verified "t": 1,000 rows identical" or what differs.
  std::string summary() const;
};

// Difference lines listed per table; further ones are only counted.
constexpr std::int64_t kMaxListedRows = 100;

// Bytes that the rows waiting for their other side may hold before the comparison is split
// into passes; tests make it small.
constexpr std::size_t kDefaultPendingBytes = 16u << 20;

struct VerifyParts {
  bool rows = true;
  bool schema = true;
};

// Verifies one transfer on these two open connections. `destinationTable` maps a source
// table that a foreign key points to onto its destination table ("" outside the project).
// Throws when a side cannot be read; PumpCancelled when `cancel` is set.
TableVerification verifyTransfer(
    Connection& source, Connection& destination, const PumpTransfer& transfer, VerifyParts parts,
    const std::function<std::string(const std::string&)>& destinationTable,
    const std::atomic<bool>* cancel, std::size_t pendingBytes = kDefaultPendingBytes);

// The destination table for a source table of `project` ("" when no transfer reads it).
std::string projectDestinationTable(const PumpProject& project, const std::string& sourceTable);

// A count with thousands separators: 1,000,000.
std::string groupedCount(std::int64_t n);

// "Verified 3 tables: 2 identical, 1 with differences".
std::string verificationTotals(const std::vector<TableVerification>& tables);

// The JSON report of a verification (-report): each table's figures and difference lines,
// the totals, the exit status, and the error that ended it, if any.
std::string verificationReport(const std::vector<TableVerification>& tables, int exitStatus,
                               const std::string& error);

// -verify: every transfer of the project (`*` expanded), up to `parallel` at once, each
// pair of connections its own (the first the given ones). `onTable` is called once per
// transfer as it ends, one call at a time; the results come back in project order.
std::vector<TableVerification> verifyProject(
    Connection& source, Connection& destination, PumpProject& project, int parallel,
    const std::atomic<bool>* cancel, const std::function<void(const std::string&)>& onLog,
    const std::function<void(const TableVerification&)>& onTable);

}  // namespace orv::pump
