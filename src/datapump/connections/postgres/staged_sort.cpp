/*
 * Turns the answer of one SQL statement over the staged rows into row rejections and a count of
 * inserted rows. The table and columns are set first; the plan and its SQL are then built once and
 * serve later batches. A batch needs savepoint orv5_rows open, and the sink hears of refused rows
 * only after its release. Until then, an answer that does not fit rolls the batch back and yields
 * no value, while a lost connection throws.
 */
#include "datapump/connections/postgres/staged_sort.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "common/ascii.h"
#include "common/pg_copy.h"
#include "datapump/connections/names.h"
#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/postgres/staging.h"
#include "datapump/connections/postgres/statements.h"
#include "datapump/connections/postgres/types.h"
#include "datapump/connections/schema_text.h"
#include "storage/libpq.h"

namespace orv::pump {

void PgStagedSort::setTable(std::string tableSql, std::vector<std::string> columns) {
  tableSql_ = std::move(tableSql);
  colNames_ = std::move(columns);
}

// The plan is read on the first call and kept, so setTable() has to come before it. sortOutSent()
// needs a true answer first, since only then is refusalSql_ filled.
bool PgStagedSort::usable() {
  if (!plan_) {
    plan_ = pgRefusalPlan(c_, tableSql_, colNames_);
    if (plan_->usable) refusalSql_ = pgRefusalSql(*plan_, tableSql_, colNames_);
  }
  return plan_->usable;
}

std::optional<std::int64_t> PgStagedSort::sortOutSent(Batch& batch, std::size_t a, std::size_t b,
                                                      RowErrorSink& sink,
                                                      RefusedRowSearch& search) {
  if (!batch.endStagedCopy()) return undoSortOut();
  // The text has SET LOCAL statements before the query; PQexec returns the last command's result,
  // here the refused rows.
  Result r(pq().PQexec(c_, refusalSql_.c_str()));
  if (!r || pq().PQresultStatus(r.get()) != PGRES_TUPLES_OK) return undoSortOut();
  // A refused row's message is made only for a row the sink lists: a rerun refuses rows
  // by the million, and only the first ones are shown.
  struct Refusal {
    std::size_t row;
    int reason;           // a key of `messages`; 0 for a row with a message of its own
    int tuple;            // its row of the answer, which shows its key's values
    std::string message;  // the message of its own (NOT NULL, a check)
  };
  std::vector<Refusal> refused;
  // Per reason (a unique key, 1000 + a foreign key): the message of its first row and the
  // values it shows.
  std::map<int, std::pair<std::string, std::string>> messages;
  for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
    // orv5_n has to count this batch's rows from 1: with a = 500 and b = 800, n = 3 is row 502,
    // while 301 is out of range and undoes the batch.
    const std::int64_t n = std::atoll(pq().PQgetvalue(r.get(), i, 0));
    if (n < 1 || static_cast<std::size_t>(n) > b - a) return undoSortOut();
    const std::size_t row = a + static_cast<std::size_t>(n - 1);
    const int unique = std::atoi(pq().PQgetvalue(r.get(), i, 2));
    const int reference = std::atoi(pq().PQgetvalue(r.get(), i, 3));
    if (value(r, i, 1) == "t") {
      std::optional<std::string> message = probe(value(r, i, 5), {"23502", "23514"}, nullptr);
      if (!message) return undoSortOut();
      refused.push_back({row, 0, i, std::move(*message)});
      continue;
    }
    // NULL reads as an empty string, which atoi turns into 0. The second unique key gives 2, the
    // second foreign key 1002; a unique key wins when both are set.
    const int reason = unique ? unique : reference ? 1000 + reference : 0;
    if (reason == 0) return undoSortOut();
    if (messages.find(reason) == messages.end()) {
      const std::string& constraint =
          unique ? plan_->uniques[unique - 1].name : plan_->references[reference - 1].name;
      const std::string shown = value(r, i, 4);
      // The accepted rows are already in the table, so a row colliding with an earlier one of its
      // batch is refused here too.
      std::optional<std::string> message =
          probe(value(r, i, 5), {unique ? "23505" : "23503"}, &constraint);
      // The loop below replaces these values for the reason's other rows, so they must stand in
      // the message exactly as the query shows them.
      if (!message || message->find(")=(" + shown + ")") == std::string::npos) return undoSortOut();
      messages.emplace(reason, std::make_pair(std::move(*message), shown));
    }
    refused.push_back({row, reason, i, {}});
  }
  // undoSortOut() cannot run after this, as its savepoint is gone; every step that may give up
  // stands above.
  exec(c_, "RELEASE SAVEPOINT orv5_rows");
  for (const auto& x : refused) {
    if (!sink.listsRows()) {
      sink.rowRejected(batch.rowNo(x.row), {}, {});
      continue;
    }
    if (x.reason == 0) {
      sink.rowRejected(batch.rowNo(x.row), batch.keyText(x.row), x.message);
      continue;
    }
    // The first row's message with this row's values in place of the first row's.
    const auto& [message, itsValues] = messages.at(x.reason);
    std::string text = message;
    // The 3 steps over ")=(": with "7" shown first and "12" for this row, "(id)=(7)" becomes
    // "(id)=(12)".
    text.replace(text.find(")=(" + itsValues + ")") + 3, itsValues.size(), value(r, x.tuple, 4));
    sink.rowRejected(batch.rowNo(x.row), batch.keyText(x.row), text);
  }
  search.noteTaken(b - a - refused.size(), b - a);
  return static_cast<std::int64_t>(b - a - refused.size());
}

// The rollback also clears the failed state an SQL error leaves the transaction in, so the caller
// can go on.
std::optional<std::int64_t> PgStagedSort::undoSortOut() {
  if (pq().PQstatus(c_) != CONNECTION_OK)
    throw std::runtime_error("Connection to the destination was lost: " + errorText(nullptr, c_));
  exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows; RELEASE SAVEPOINT orv5_rows");
  return std::nullopt;
}

std::optional<std::string> PgStagedSort::probe(const std::string& tid,
                                               std::initializer_list<const char*> states,
                                               const std::string* constraint) {
  const std::string cols = columnList(colNames_);
  Result r(pq().PQexec(
      c_, ("SAVEPOINT orv5_probe; INSERT INTO " + tableSql_ + " (" + cols + ") SELECT " + cols +
           " FROM " + kPgStage + " WHERE ctid = " + pgLiteral(tid) + "::tid")
              .c_str()));
  const bool refused = !r || pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK;
  // Read before the rollback below, which replaces the connection's last error.
  const std::string message = refused ? errorText(r.get(), c_) : "";
  const std::string state = sqlState(r.get());
  const char* by = r ? pq().PQresultErrorField(r.get(), PG_DIAG_CONSTRAINT_NAME) : nullptr;
  if (pq().PQstatus(c_) != CONNECTION_OK)
    throw std::runtime_error("Connection to the destination was lost: " + message);
  // Undone even when the insert succeeded, so a probe never adds a row.
  exec(c_, "ROLLBACK TO SAVEPOINT orv5_probe; RELEASE SAVEPOINT orv5_probe");
  bool expected = false;
  for (const char* s : states) expected = expected || state == s;
  if (!refused || !expected || (constraint && (!by || *constraint != by))) return std::nullopt;
  return message;
}

}  // namespace orv::pump
