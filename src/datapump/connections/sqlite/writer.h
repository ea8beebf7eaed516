// The writer of a SQLite connection: prepared INSERTs of several rows and of one, inside a
// transaction that lasts until the engine commits. writer.cpp binds and inserts the rows;
// table_creation.cpp creates the table and builds its indexes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datapump/connections/row_stream.h"
#include "datapump/connections/sqlite/table_creation.h"
#include "datapump/connections/sqlite/types.h"
#include "storage/sqlite_file.h"

namespace orv::pump {

class SQLiteWriter : public RowWriter {
 public:
  WriteReport& report() override { return report_; }
  SQLiteWriter(sqlite3* db, const std::string& tableName, const std::vector<Column>& source,
               const WriteOptions& options, bool unquoted, std::shared_ptr<int> commits);

  ~SQLiteWriter() override;

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override;

  // Rows [from, to) through the multi-row statements from inserts_[tier] on, then one at a
  // time. A statement that fails undid itself: its rows go again through the shorter ones,
  // so that a refused row costs a long statement only its own short one.
  std::int64_t writeFrom(std::size_t tier, const RowBatch& batch, std::size_t from, std::size_t to,
                         RowErrorSink& sink);

  std::int64_t writeSingly(const RowBatch& batch, std::size_t from, std::size_t to,
                           RowErrorSink& sink);

  void finish() override;

  void commit() override;

  void rollback() override;

 private:
  void begin();

  void bindText(sqlite3_stmt* s, int i, std::string_view t, bool copy = false);

  // A double as the column keeps it exactly: SQLite stores NaN as NULL, drops the sign
  // of -0 and writes reals into text columns with 15 digits, so those go as text.
  void bindReal(sqlite3_stmt* s, int i, double d, Affinity a);

  bool refuse(std::size_t c, std::string what);

  // False, with error_ naming the column, for a value the column cannot keep exactly.
  bool bind(sqlite3_stmt* s, int i, const RowBatch& batch, const Cell& cell, std::size_t c);

  // " ON CONFLICT (key) DO NOTHING" or "... DO UPDATE SET ..." for the table's primary key;
  // throws for a table without one. Rows are told apart as inserted or changed by the update
  // hook, which SQLite calls for rowid tables only: in a WITHOUT ROWID table each row's key
  // is looked up first.
  std::string upsertClause(const std::vector<std::string>& parts, const std::string& tableName,
                           const WriteOptions& options);

  static void onRowChange(void* self, int op, const char*, const char* table, sqlite3_int64);

  // The rows a statement of `rows` rows wrote, counting the skipped and updated ones under
  // ON_CONFLICT from the counts `before` it.
  std::int64_t counted(std::size_t rows, std::pair<std::int64_t, std::int64_t> before);

  // Rows per multi-row INSERT: measured on a million narrow rows, 512 a statement took
  // 0.77 s against 0.83 s at 32.
  static constexpr std::size_t kRowsPerInsert = 512;
  static constexpr std::size_t kRowsPerShortInsert = 32;
  sqlite3* db_;
  // ON_CONFLICT skip or update: the rows inserted and changed so far, the table's name for
  // the update hook, and the key lookup of a WITHOUT ROWID table with its columns.
  bool merging_ = false;
  std::int64_t inserted_ = 0, changed_ = 0;
  std::string tableBase_;
  storage::sqlite::Statement keyProbe_;
  std::vector<std::size_t> keyColumns_;
  storage::sqlite::Statement insert_;
  struct MultiRowInsert {
    std::size_t rows;
    storage::sqlite::Statement stmt;
  };
  std::vector<MultiRowInsert> inserts_;  // longest first
  std::vector<Affinity> affinity_;
  std::vector<std::string> colNames_;
  std::vector<std::size_t> cellOf_;  // the source cell of each inserted column
  std::string scratch_;
  std::string error_;
  bool inTxn_ = false;
  std::shared_ptr<int> commits_;
  RowKey key_;
  WriteReport report_;
  SQLiteTableMaker table_;  // after report_, which it reports to
};

}  // namespace orv::pump
