/*
 * Plays both source and destination of a transfer on a FakeDatabase in memory. A reader walks its
 * own copy of a table, taken when it is opened, while a writer collects rows privately and adds
 * them to the shared tables at commit. The database's mutex is taken after FaultPlan::step has had
 * its chance to throw, so an injected failure leaves the shared data as it was. Readers and
 * writers hold the FaultPlan by reference, so it has to outlive them.
 */
#include "tests/datapump/fake_connection.h"

#include <algorithm>

namespace orv::test {

using namespace orv::pump;

namespace {

class FakeReader : public RowReader {
 public:
  FakeReader(FakeTable table, FaultPlan& faults) : table_(std::move(table)), faults_(faults) {
    ++faults_.liveObjects;
    for (const auto& name : table_.columns) {
      columns_.emplace_back();
      columns_.back().name = name;
      // size() is 1 only right after the first column was appended, so column 0 becomes the Int
      // key and the rest Text.
      columns_.back().type = columns_.size() == 1 ? ColumnType::Int : ColumnType::Text;
    }
    schema_.primaryKey = {table_.columns.front()};
  }
  ~FakeReader() override { --faults_.liveObjects; }
  const std::vector<Column>& columns() const override { return columns_; }
  const TableSchema* schema() const override { return &schema_; }
  bool next(RowBatch& batch) override {
    faults_.step("read");
    // A few rows a call, so that a table takes several batches and several reads.
    for (int n = 0; n < 4 && at_ < table_.rows.size() && !batch.full(); ++n, ++at_) {
      Cell* cells = batch.addRow(static_cast<std::int64_t>(at_ + 1));
      const auto& row = table_.rows[at_];
      cells[0].kind = ValueKind::Int;
      // The key must be present and numeric; only the columns after it may be NULL.
      cells[0].i = std::stoll(*row[0]);
      for (std::size_t c = 1; c < row.size(); ++c)
        if (row[c]) batch.setBytes(cells[c], ValueKind::Text, row[c]->data(), row[c]->size());
    }
    // With 5 rows and a batch emptied between calls, the first call adds 4 and returns true, the
    // second adds 1 and still returns true because the batch has a row, and the third returns
    // false.
    return at_ < table_.rows.size() || batch.rows() > 0;
  }
  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    faults_.step("key order");
    // Resuming after key 3 leaves keys 4 and up. at_ is not reset, so this belongs before the
    // first next().
    if (!after.empty())
      std::erase_if(table_.rows, [&](const auto& row) { return std::stoll(*row[0]) <= after[0]; });
    return true;
  }

 private:
  FakeTable table_;
  FaultPlan& faults_;
  std::vector<Column> columns_;
  TableSchema schema_;
  std::size_t at_ = 0;
};

class FakeWriter : public RowWriter {
 public:
  FakeWriter(std::shared_ptr<FakeDatabase> db, FaultPlan& faults, std::string table,
             std::vector<std::string> columns, RowKey key)
      : db_(std::move(db)), faults_(faults), table_(std::move(table)), key_(std::move(key)) {
    ++faults_.liveObjects;
    std::lock_guard lock(db_->mutex);
    // Only the writer that finds the table absent creates it; a later one keeps the stored columns
    // and reports no creation.
    if (!db_->tables.count(table_)) {
      db_->tables[table_].columns = std::move(columns);
      report_.tableCreated();
      // The fake leaves out one schema object of every table it creates.
      report_.leftOut(table_, "comment", "the fake keeps none");
    }
  }
  ~FakeWriter() override { --faults_.liveObjects; }

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    faults_.step("write");
    std::int64_t taken = 0;
    for (std::size_t r = from; r < to; ++r) {
      std::vector<std::optional<std::string>> row;
      bool refused = false;
      for (std::size_t c = 0; c < batch.columns(); ++c) {
        const Cell& cell = batch.row(r)[c];
        if (cell.kind == ValueKind::Null) {
          row.emplace_back();
          continue;
        }
        if (cell.kind == ValueKind::Int) {
          row.emplace_back(std::to_string(cell.i));
          continue;
        }
        row.emplace_back(std::string(batch.bytes(cell)));
        // One refused value drops the whole row, but the loop still runs to the last column. For
        // three rows with one refused, write() returns 2 and the sink hears of the third.
        refused = refused || *row.back() == FakeConnection::kRefused;
      }
      if (refused) {
        sink.rowRejected(batch, r, key_, "the fake refuses this value");
        continue;
      }
      pending_.push_back(std::move(row));
      ++taken;
    }
    return taken;
  }
  std::int64_t flush(RowErrorSink&) override {
    faults_.step("flush");
    // write() has already counted its rows as taken, so there is nothing more to report here.
    return 0;
  }
  void finish() override { faults_.step("finish"); }
  void commit() override {
    // Throws before anything is appended, so a failed commit adds no rows and leaves pending_
    // filled.
    faults_.step("commit");
    std::lock_guard lock(db_->mutex);
    auto& rows = db_->tables[table_].rows;
    rows.insert(rows.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
  void rollback() override {
    // Cleared before the step, so the rows are dropped even when the rollback itself fails.
    pending_.clear();
    faults_.step("rollback");
  }
  WriteReport& report() override { return report_; }

 private:
  std::shared_ptr<FakeDatabase> db_;
  FaultPlan& faults_;
  std::string table_;
  RowKey key_;
  std::vector<std::vector<std::optional<std::string>>> pending_;
  WriteReport report_;
};

}  // namespace

std::vector<std::string> FakeConnection::addForeignKeys() {
  faults_.step("foreign keys");
  std::lock_guard lock(db_->mutex);
  // createdTables_ belongs to this connection: tables created through a newLike() copy are not in
  // it.
  for (const auto& t : createdTables_) db_->foreignKeysAdded.push_back(t);
  return {};
}

bool FakeConnection::highestKey(const std::string& tableName, const std::vector<std::string>&,
                                std::vector<std::int64_t>& key) {
  faults_.step("highest key");
  std::lock_guard lock(db_->mutex);
  auto it = db_->tables.find(tableName);
  if (it == db_->tables.end() || it->second.rows.empty()) return false;
  // Rows are kept in ascending key order, so the last one has the highest key. An absent or empty
  // table returns false and leaves `key` alone.
  key = {std::stoll(*it->second.rows.back()[0])};
  return true;
}

std::vector<TableRef> FakeConnection::listTables(const std::string&) {
  faults_.step("list");
  std::lock_guard lock(db_->mutex);
  std::vector<TableRef> out;
  for (const auto& [name, table] : db_->tables) {
    TableRef ref;
    ref.name = name;
    ref.size = static_cast<std::int64_t>(table.rows.size());
    for (const auto& [from, to] : db_->references)
      if (from == name) ref.references.push_back(to);
    out.push_back(std::move(ref));
  }
  return out;
}

std::unique_ptr<RowReader> FakeConnection::openReader(const std::string& sourceName,
                                                      const ReadOptions&) {
  faults_.step("open reader");
  std::lock_guard lock(db_->mutex);
  auto it = db_->tables.find(sourceName);
  if (it == db_->tables.end()) throw std::runtime_error("no table \"" + sourceName + "\"");
  // The table is copied while the lock is held, so commits made during the read do not reach this
  // reader.
  return std::make_unique<FakeReader>(it->second, faults_);
}

std::unique_ptr<RowWriter> FakeConnection::openWriter(const std::string& tableName,
                                                      const std::vector<Column>& sourceColumns,
                                                      const WriteOptions& options) {
  faults_.step("open writer");
  std::vector<std::string> names;
  for (const auto& c : sourceColumns) names.push_back(c.name);
  auto w = std::make_unique<FakeWriter>(db_, faults_, tableName, names, options.rowKey);
  if (w->report().createdTable()) createdTables_.push_back(tableName);
  return w;
}

}  // namespace orv::test
