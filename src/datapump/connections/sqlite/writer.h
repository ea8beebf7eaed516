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

  static bool matchesName(const std::string& name, const std::vector<std::string>& names);

  // A part of a created table that the table can do without (a default, a check, a
  // column's generation): tried in the CREATE TABLE and left out when SQLite refuses it.
  struct OptionalPart {
    int column;  // the column it follows; -1 for a table constraint
    std::string sql, what;
    bool generates = false;
  };

  // Runs `sql` under a savepoint; false with the database's message when it fails, and
  // with nothing of it kept unless `keep`.
  bool tryStatement(const std::string& sql, std::string& why, bool keep);

  // Creates the table of the source's columns with what `schema` (of any source's dialect)
  // says of them that SQLite can express; everything else is left out with a log line.
  // SQLite takes checks, generated columns and foreign keys only in the CREATE TABLE, so
  // a part it refuses is found by trying the parts one by one, then left out.
  void createTable(const std::string& table, const std::string& tableName,
                   const std::vector<std::string>& parts, const std::vector<Column>& source,
                   const TableSchema* schema);

  // The secondary indexes of `schema` that `existing` (column lists) does not hold yet, to
  // be built by finish(); a full-text index is left out at once, and so is an index over
  // an expression or with a predicate that does not carry over to SQLite. A table created
  // with the schema has its plain unique ones as constraints already.
  void queueIndexes(const TableSchema& schema, const std::vector<std::string>& parts,
                    const std::vector<std::vector<std::string>>& existing, bool created,
                    const std::vector<Column>& source);

  // The table an object of this name belongs to, when the database has one (index, table,
  // view and trigger names are one namespace per database).
  bool nameTaken(const std::string& schemaName, const std::string& name, std::string& owner);

  // The column lists of a table's indexes (its key and UNIQUE constraints included).
  std::vector<std::vector<std::string>> indexedColumns(const std::vector<std::string>& parts);

  // Binds table (the last part) and schema to ?1 and ?2: no name becomes SQL text.
  static void bindParts(sqlite3_stmt* st, const std::vector<std::string>& parts);

  // The table's columns that take values, and apart from them those it generates itself.
  void readTableInfo(const std::vector<std::string>& parts, std::vector<std::string>& names,
                     std::vector<std::string>& decls, std::vector<std::string>& generated);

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
  struct PendingIndex {
    std::string name;  // the source's
    bool unique = false;
    std::string schema;  // of an attached database; empty for the main one
    std::string body;    // " ON table (...) WHERE ..."
    std::string table, what;
  };
  std::vector<std::string> createdGenerated_;  // columns created as generated ones
  std::vector<PendingIndex> indexes_;          // secondary indexes, built after the load
  std::vector<std::size_t> cellOf_;            // the source cell of each inserted column
  std::string scratch_;
  std::string error_;
  bool inTxn_ = false;
  std::shared_ptr<int> commits_;
  RowKey key_;
  WriteReport report_;
};

}  // namespace orv::pump
