// The row stream of the data pump: a reader serves a source's rows as batches, a writer loads
// them into a destination table, and an error sink hears of each row the destination refused.
//
// Contract. A reader and a writer are used by one thread at a time; the engine reads on one
// thread and writes on another, handing whole batches over. A reader's next() fills a batch
// until it is full or the source ends and throws on failure, leaving only whole rows. A
// writer's write() returns the rows the destination accepted in that call and names every
// refused row to the sink, once; rows it holds in flight are counted by the flush() that
// ends them. Nothing is permanent before commit(); rollback() drops everything since the
// last commit, the table's creation included. A writer throws only when the destination as
// a whole fails: the engine then ends the transfer and rolls back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "datapump/connections/schema.h"

namespace orv::pump {

struct ReadOptions {
  // Only the table's own rows, not those of tables that inherit from it.
  bool ownRowsOnly = false;
};

class RowReader {
 public:
  virtual ~RowReader() = default;
  virtual const std::vector<Column>& columns() const = 0;
  // Keys and indexes of a table source; nullptr for a query or a source without them.
  virtual const TableSchema* schema() const { return nullptr; }
  // Appends rows to `batch` until it is full or the source is exhausted; returns false
  // once nothing more is to come. On failure it throws, leaving only whole rows in `batch`.
  virtual bool next(RowBatch& batch) = 0;
  // Rows the source is expected to hold when that is cheap to know (a catalog figure, not a
  // count); -1 otherwise. Only for showing progress.
  virtual std::int64_t rowEstimate() const { return -1; }
  // Before the first next(): read the rows in the order of the table's primary key and, when
  // `after` holds a value per key column, only the rows whose key is greater. False when the
  // source cannot (a query, a table without a key).
  virtual bool readInKeyOrder(const std::vector<std::int64_t>& after) {
    (void)after;
    return false;
  }
};

// Names the rows of a table source by its primary key ("id=4", "a=1, b='x'"), for
// messages about refused rows; empty for a source without a key (a query, a CSV file).
class RowKey {
 public:
  RowKey() = default;
  RowKey(const std::vector<Column>& columns, const TableSchema* schema);
  bool empty() const { return columns_.empty(); }
  // The key columns' positions among the source columns, and their names.
  const std::vector<std::size_t>& columns() const { return columns_; }
  const std::vector<std::string>& names() const { return names_; }
  // "id=4" for row r of the batch; empty when there is no key.
  std::string text(const RowBatch& batch, std::size_t r) const;
  // The same from the key columns' values as texts (nullptr for NULL), in key order.
  std::string text(const std::vector<const std::string*>& values) const;

 private:
  std::vector<std::size_t> columns_;
  std::vector<std::string> names_;
  std::vector<bool> quoted_;  // a text value, written in single quotes
};

// Receives the rows a destination refuses; the transfer goes on without them. A row is
// named by its primary key when `key` is not empty, else by its 1-based read position.
class RowErrorSink {
 public:
  virtual ~RowErrorSink() = default;
  virtual void rowRejected(std::int64_t row, std::string_view key, std::string_view message) = 0;
  // False once the sink only counts rejected rows: a writer may then pass no key and no
  // message, and spare itself making them.
  virtual bool listsRows() const { return true; }
  // Row r of a batch, named by `key`.
  void rowRejected(const RowBatch& batch, std::size_t r, const RowKey& key,
                   std::string_view message) {
    rowRejected(batch.rowNo(r), key.text(batch, r), message);
  }
};

// What a writer does with a row whose primary key the destination table already holds
// (the project option ON_CONFLICT).
enum class OnConflict : std::uint8_t {
  Error,   // the row is refused, as any other refused row
  Skip,    // the row is left out and counted as skipped
  Update,  // the row replaces the other columns of the row with its key
};

// "error", "skip", "update": the option's values.
std::string_view onConflictName(OnConflict mode);

struct WriteOptions {
  OnConflict onConflict = OnConflict::Error;
  bool createTables = false;  // create a missing destination table from the source's columns
  bool emptyTables = false;   // delete the table's rows before loading
  // Keys and indexes for a created table, foreign keys already pointing at destination
  // tables; nullptr creates the columns alone.
  const TableSchema* schema = nullptr;
  // An existing table gets the secondary indexes and foreign keys of `schema` that it lacks
  // (a resumed run finishing what a stopped one created).
  bool completeSchema = false;
  // Names refused rows by the source's primary key.
  RowKey rowKey;
};

// What a writer reports besides the rows it takes: whether it created the table, the rows
// ON_CONFLICT left out or used to update, and a log line per schema object the destination
// refused or named otherwise. A writer holds one and hands it to the parts that create its
// table; the engine reads it through RowWriter::report().
class WriteReport {
 public:
  // Records one left-out object: "Left out of "t": <object>: <why>".
  void leftOut(const std::string& table, const std::string& object, const std::string& why);
  // Records one renamed object: "Renamed in "t": <object>: <why>".
  void renamed(const std::string& table, const std::string& object, const std::string& why);
  void tableCreated() { createdTable_ = true; }
  // An extra of the source table (TableExtra::object) that the created table has too.
  void carried(const std::string& object) { carried_.push_back(object); }
  bool wasCarried(const std::string& object) const {
    for (const auto& c : carried_)
      if (c == object) return true;
    return false;
  }
  void addSkipped(std::int64_t rows) { skipped_ += rows; }
  void addUpdated(std::int64_t rows) { updated_ += rows; }

  // True when opening the writer created the table.
  bool createdTable() const { return createdTable_; }
  // Rows written so far whose key the table held already: left out under ON_CONFLICT skip
  // (and under update when the row was the same), or replacing that row under update.
  // Counted in the rows write() and flush() return only when updated.
  std::int64_t skippedRows() const { return skipped_; }
  std::int64_t updatedRows() const { return updated_; }
  // Log lines for the schema objects the destination refused and the table does without
  // (a default, an index, a constraint, a comment, a column the destination generates), each
  // naming the table, the object and the database's message; taken by the engine after
  // openWriter() and finish().
  std::vector<std::string> takeLeftOut() { return std::exchange(leftOut_, {}); }
  // Log lines for objects carried under another name than the source's (an index whose
  // name the destination already uses); taken with takeLeftOut(), not counted as left out.
  std::vector<std::string> takeRenamed() { return std::exchange(renamed_, {}); }

 private:
  bool createdTable_ = false;
  std::int64_t skipped_ = 0;
  std::int64_t updated_ = 0;
  std::vector<std::string> leftOut_;
  std::vector<std::string> renamed_;
  std::vector<std::string> carried_;
};

class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Writes rows [from, to) of `batch`; returns how many rows the destination accepted in
  // this call and reports each refused one to `sink`. Throws when the destination as a
  // whole fails.
  virtual std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                             RowErrorSink& sink) = 0;
  // Ends what write() left in flight (a writer may hold rows back to send them in fewer,
  // larger loads); returns how many of those rows the destination accepted and reports each
  // refused one to `sink`. Called before commit() and finish().
  virtual std::int64_t flush(RowErrorSink& /*sink*/) { return 0; }
  // Rows that write() took and holds in flight, not yet counted as accepted or refused: what
  // progress shows beside the accepted rows while a long load is open.
  virtual std::int64_t pendingRows() const { return 0; }
  // The last rows are written: builds a created table's secondary indexes, inside the
  // transaction that the final commit() ends.
  virtual void finish() {}
  // Makes everything written so far permanent; later writes start a new transaction.
  virtual void commit() = 0;
  // Drops everything written since the last commit (the table's creation included).
  virtual void rollback() = 0;
  // What the writer reports besides its rows (see WriteReport).
  virtual WriteReport& report() = 0;
};

// Matches each source column to a destination column by name (exactly, else without
// regard to ASCII case); returns the destination index per source column, or throws
// naming the first source column the table lacks.
std::vector<std::size_t> matchColumns(const std::vector<Column>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName);

}  // namespace orv::pump
