/*
 * Settles in a handful of statements which rows of a batch go in and what the server says of the
 * others. setTable and setColumns come before the first sortOut, which builds the plan and the
 * staging table from their strings and keeps both for later batches. A row's place in the batch
 * (orv5_n) links its staged copy, its foreseen refusal and the server's warning. A mismatch among
 * them leads to undoSortOut, and the sink hears of refused rows after the last check has passed.
 */
#include "datapump/connections/mariadb/staged_sort.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/mariadb/staging.h"
#include "datapump/connections/names.h"

namespace orv::pump {

namespace {

// Rejected rows held back to be named in row order.
struct Held : RowErrorSink {
  struct Row {
    std::int64_t row;
    std::string key, message;
  };
  std::vector<Row> rows;
  void rowRejected(std::int64_t row, std::string_view key, std::string_view message) override {
    rows.push_back({row, std::string(key), std::string(message)});
  }
};

// "1, 5, 9": the rows' places in the batch.
std::string placeList(const std::vector<std::pair<std::size_t, int>>& refused, std::size_t from,
                      std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k)
    out += (k == from ? "" : ",") + std::to_string(refused[k].first);
  return out;
}

}  // namespace

void MariaStagedSort::setTable(std::string db, std::string name, std::string table,
                               std::string stageName, std::string stage) {
  db_ = std::move(db);
  name_ = std::move(name);
  table_ = std::move(table);
  stageName_ = std::move(stageName);
  stage_ = std::move(stage);
}

MariaStagedSort::~MariaStagedSort() {
  // The result is ignored, so a failed drop does not throw out of a destructor; the connection has
  // to outlive this object.
  if (stageMade_) {
    std::string drop = "DROP TEMPORARY TABLE IF EXISTS " + stage_;
    mysql_real_query(c_, drop.data(), drop.size());
  }
}

void MariaStagedSort::setColumns(const std::vector<std::string>& names, std::string columns,
                                 std::string loadSql) {
  names_ = names;
  columns_ = std::move(columns);
  stageLoadSql_ = std::move(loadSql);
}

std::optional<std::int64_t> MariaStagedSort::sortOut(Batch& rows, std::vector<char>& bad,
                                                     RowErrorSink& sink, bool first,
                                                     RefusedRowSearch& search) {
  const std::int64_t good = std::count(bad.begin(), bad.end(), 0);
  if (good < static_cast<std::int64_t>(RefusedRowSearch::kSortOutRows)) return std::nullopt;
  if (!plan_) {
    plan_ = mariaRefusalPlan(c_, db_, splitQualifiedName(name_).back(), names_);
    // The temporary table would hide a table of the database with its name.
    if (plan_->usable &&
        !query(c_, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db_ +
                       " AND TABLE_NAME = " + literal(c_, stageName_))
             .rows.empty())
      plan_->usable = false;
    if (plan_->usable) {
      // A failure here turns the staging off for later batches too. stageMade_ is set right after
      // the CREATE, so the destructor drops the table even when the next statement fails.
      try {
        exec(c_, mariaCreateStageSql(stage_, table_, names_));
        stageMade_ = true;
        // A warning for each refused row of one statement.
        exec(c_, "SET SESSION max_error_count = 65535");
        refusalSql_ = mariaRefusalSql(*plan_, stage_, table_);
      } catch (const std::exception&) {
        plan_->usable = false;
      }
    }
  }
  if (!plan_->usable) return std::nullopt;
  exec(c_, "SAVEPOINT orv5_sort");
  // Rows of an earlier batch may still be staged, and their orv5_n would clash with this batch's
  // places.
  exec(c_, "DELETE FROM " + stage_);
  // The foresight holds for an exact copy alone: a warning may mean a changed value, another count
  // a lost row.
  if (!rows.load(stageLoadSql_, rows.stagedFile()) || mysql_warning_count(c_) != 0 ||
      mysql_affected_rows(c_) != static_cast<my_ulonglong>(good))
    return undoSortOut();
  std::vector<std::pair<std::size_t, int>> refused;  // place in the batch, reason
  for (const auto& row : query(c_, refusalSql_).rows) {
    const std::size_t at = std::strtoull(row[0].c_str(), nullptr, 10);
    if (at >= bad.size() || bad[at]) return undoSortOut();
    refused.emplace_back(at, std::atoi(row[1].c_str()));
  }
  // After a refused load, no foreseen row means the cause is not one of the planned keys, so the
  // staging table cannot tell which row it is.
  if (refused.empty() && !first) return undoSortOut();
  search.noteTaken(static_cast<std::size_t>(good) - refused.size(), static_cast<std::size_t>(good));

  // The rows that go in, in their order.
  exec(c_, "SAVEPOINT orv5_rest");
  const std::string cols = columns_;
  // With 1000 good rows and places 0, 4 and 8 refused, this ends in NOT IN (0,4,8) ORDER BY orv5_n
  // and has to write 997. An empty list drops the condition, since IN () is not valid.
  const std::string rest =
      "INSERT INTO " + table_ + " (" + cols + ") SELECT " + cols + " FROM " + stage_ +
      (refused.empty() ? ""
                       : " WHERE orv5_n NOT IN (" + placeList(refused, 0, refused.size()) + ")") +
      " ORDER BY orv5_n";
  const auto expected = static_cast<my_ulonglong>(good) - refused.size();
  // A warning counts as a refusal, since a session without strict mode stores an altered value and
  // merely warns.
  bool taken = mysql_real_query(c_, rest.data(), rest.size()) == 0 &&
               mysql_warning_count(c_) == 0 && mysql_affected_rows(c_) == expected;
  if (!taken && connectionLost(mysql_errno(c_)))
    throw std::runtime_error("Connection to the destination was lost: " + errorText(c_));
  Held held;
  std::int64_t written = static_cast<std::int64_t>(expected);
  if (!taken) {
    // Refused for more than its keys: the other rows go in halves, the foreseen ones aside.
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rest");
    // insertOthers skips marked rows, so the foreseen ones are marked for the call alone. Its
    // refusals wait in `held`, because a failed probe below still undoes the batch.
    for (const auto& r : refused) bad[r.first] = 1;
    written = rows.insertOthers(held);
    for (const auto& r : refused) bad[r.first] = 0;
  }

  // The foreseen rows, each refused with a warning, at most max_error_count a statement. A
  // duplicate key's message shows the row's key, so each such row goes; a missing
  // reference's names only the constraint, so its first row speaks for the others (the
  // server spends as long on a refused reference as on a dozen rows that go in).
  std::vector<std::size_t> probed;     // places in `refused`
  std::map<int, std::size_t> firstOf;  // a reference's first row, in `probed`
  for (std::size_t k = 0; k < refused.size(); ++k) {
    const int reason = refused[k].second;
    // emplace fails for a reference seen before. Reasons 1, 1001, 1, 1001, 1002 probe entries 0,
    // 1, 2 and 4, with firstOf {1001: 1, 1002: 3}; entry 3 later borrows the message of entry 1.
    if (reason > 1000 && !firstOf.emplace(reason, probed.size()).second) continue;
    probed.push_back(k);
  }
  std::vector<std::string> said(probed.size());
  constexpr std::size_t kWarnings = 65535;
  // The probes follow the insert because a row repeating an earlier staged row's key collides once
  // that one is in the table. 70000 probes go as 65535 and 4465.
  for (std::size_t k = 0; k < probed.size(); k += kWarnings) {
    const std::size_t end = std::min(probed.size(), k + kWarnings);
    std::string places;
    for (std::size_t j = k; j < end; ++j)
      places += (j == k ? "" : ",") + std::to_string(refused[probed[j]].first);
    const std::string probe = "INSERT IGNORE INTO " + table_ + " (" + cols + ") SELECT " + cols +
                              " FROM " + stage_ + " WHERE orv5_n IN (" + places +
                              ") ORDER BY orv5_n";
    // A foreseen row can go in after all, say when insertOthers refused the earlier holder of its
    // key; the affected row shows it.
    if (mysql_real_query(c_, probe.data(), probe.size()) != 0 || mysql_affected_rows(c_) != 0 ||
        mysql_warning_count(c_) != end - k)
      return undoSortOut();
    // Has to be the next statement, as it lists the last one's warnings. Warning j belongs to
    // probe k + j.
    Rows warnings = query(c_, "SHOW WARNINGS");
    if (warnings.rows.size() != end - k) return undoSortOut();
    for (std::size_t j = 0; j < warnings.rows.size(); ++j) {
      const auto& w = warnings.rows[j];
      if (w.size() < 3 || !mariaRefusalIs(*plan_, refused[probed[k + j]].second,
                                          static_cast<unsigned>(std::atoi(w[1].c_str())), w[2]))
        return undoSortOut();
      said[k + j] = withColumn(w[2], names_);
    }
  }
  std::vector<std::string> messages;
  messages.reserve(refused.size());
  for (std::size_t k = 0, j = 0; k < refused.size(); ++k) {
    if (j < probed.size() && probed[j] == k)
      messages.push_back(said[j++]);
    else
      messages.push_back(said[firstOf.at(refused[k].second)]);
  }
  exec(c_, "RELEASE SAVEPOINT orv5_sort");
  for (std::size_t k = 0; k < refused.size(); ++k) {
    const std::size_t at = refused[k].first;
    held.rowRejected(rows.rowNo(at), rows.keyText(at), messages[k]);
  }
  // Refusals from insertOthers stand first in `held`; sorting merges them with the foreseen ones.
  std::stable_sort(held.rows.begin(), held.rows.end(),
                   [](const Held::Row& a, const Held::Row& b) { return a.row < b.row; });
  for (const auto& r : held.rows) sink.rowRejected(r.row, r.key, r.message);
  return written;
}

std::optional<std::int64_t> MariaStagedSort::undoSortOut() {
  // A lost connection cannot roll back, so it throws. Otherwise the inserted and staged rows go,
  // and the savepoint, which a rollback keeps, is released.
  if (connectionLost(mysql_errno(c_)))
    throw std::runtime_error("Connection to the destination was lost: " + errorText(c_));
  exec(c_, "ROLLBACK TO SAVEPOINT orv5_sort");
  exec(c_, "RELEASE SAVEPOINT orv5_sort");
  return std::nullopt;
}

}  // namespace orv::pump
