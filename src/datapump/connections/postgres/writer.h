// The writer of a PostgreSQL connection. Rows go in with COPY ... FROM STDIN, in binary when
// every target column has a simple binary form, in text otherwise. Each COPY runs under a
// savepoint so that a refused row can be found by retrying smaller pieces without losing the
// rows before it. The rows sent are kept by a PgKeptRows (kept_rows.h) until the COPY ends.
// Its parts are written in writer.cpp (the COPY stream), refusals.cpp (refused rows sorted
// out in the staging table) and table_creation.cpp (the created table and its schema
// objects).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/kept_rows.h"
#include "datapump/connections/postgres/staging.h"
#include "datapump/connections/refused_rows.h"
#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

// A foreign key of a created table, added once every transfer has loaded its rows.
struct PgForeignKey {
  std::string table;   // the destination table, for the log
  std::string object;  // how the log names it
  std::string sql;
};

class PgWriter : public RowWriter, private RefusedRowSearch::Pieces {
 public:
  WriteReport& report() override { return report_; }
  PgWriter(PGconn* c, const std::string& tableName, const std::vector<Column>& source,
           const WriteOptions& options, bool unquoted, std::vector<PgForeignKey>& foreignKeys);

  ~PgWriter() override;

  // The table with its columns (their enum types and domains made first), generated
  // columns and primary key; then each default, unique constraint, check and comment on its
  // own, so that one the server refuses is left out and the rest stays.
  void createTable(const std::string& table, const std::vector<Column>& source,
                   const TableSchema* schema);

  // CREATE TABLE with every column; when the server refuses it, again without the
  // generation expressions and then without the primary key, each left out with the reason.
  void createColumns(const std::string& table, const std::vector<Column>& source,
                     const TableSchema* schema, const std::vector<std::string>& columns,
                     const std::vector<std::string>& generatedAs);

  // The type of created column `col`: the source's enum type or domain, made in the
  // destination table's schema; a MariaDB ENUM as an enum type "<table>_<column>"; else a
  // built-in type.
  std::string columnType(const Column& col, const TableSchema* schema);

  // The destination table's schema (where its types, indexes and constraints are named).
  const std::string& schemaName();

  // A statement that names a relation (an index, a unique constraint's index), run with the
  // name free in the schema: the source's, or with a suffix that the log tells. Writers
  // beside this one may take a name meanwhile: then the next suffix is tried.
  bool createNamed(const std::string& object, const std::string& name,
                   const std::function<std::string(const std::string&)>& sql, std::string& why);

  // The key parts and predicate of an index in PostgreSQL: "(a, (lower(b))) WHERE c";
  // empty, with the reason in `why`, when an expression is not carried.
  std::string indexBody(const IndexDef& ix, const TableSchema& schema, std::string& why);

  static std::string indexObject(const char* kind, const IndexDef& ix);

  // A unique index before the load, so that a duplicate is a rejected row: a UNIQUE
  // constraint over plain columns, a unique index over expressions or with a predicate.
  void addUnique(const std::string& table, const IndexDef& ix, const TableSchema& schema);

  // A check before the load, so that a row that breaks it is a rejected row; a check the
  // source never validated its rows against after the load, NOT VALID, as the source has it.
  void addCheck(const std::string& table, const CheckDef& check, const TableSchema& schema);

  // Runs `sql` under a savepoint, so that a refusal leaves the transaction usable; false
  // with the server's message in `why` (and its SQLSTATE in `state`) when it was refused.
  bool tryStatement(const std::string& sql, std::string& why, std::string* state = nullptr);

  // PostGIS's geometry type in the destination database: its OID and its name in SQL;
  // {0, ""} without the extension. Asked once.
  const std::pair<Oid, std::string>& geometryType();

  // Secondary indexes (built by finish()) and foreign keys (added after all transfers, when
  // the tables they point to are loaded); with `missingOnly`, only those the table lacks.
  void queueIndexesAndKeys(const TableSchema& schema, const std::string& table, bool unquoted,
                           bool missingOnly, std::vector<PgForeignKey>& foreignKeys);

  // Builds the secondary indexes, each under its own savepoint: one the server refuses (a
  // key too long for a btree page) is left out and the table keeps its rows.
  void finish() override;
  // Rows go into one COPY that stays open across calls, because every COPY statement costs
  // the server set-up (about 10 ms: its tuple slots and a fresh ring of buffers). Their
  // encoded form is kept until the COPY ends, to isolate a refused row: the newest
  // half megabyte in memory, the rest in an unlinked temporary file (see spill()).
  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override;

  std::int64_t flush(RowErrorSink& sink) override;

  std::int64_t pendingRows() const override;

  void commit() override;

  void rollback() override;

 private:
  void begin();

  // PostgreSQL names the column of a refused value only in the error's context
  // ("COPY t, line 3, column qty: ..."); the message gets it in front.
  std::string withColumn(const PGresult* r, std::string msg) const;

  // Kept row i named by its key, read back from the row as sent (only for a refused row,
  // so that the rows that go in cost nothing more).
  std::string keyText(std::size_t i) const;

  // PostgreSQL names no column for some refusals of kept row i: bytes that are not UTF-8
  // text (a NUL among them) in the text format, a text too long for varchar(n). The column
  // is found in the row as sent.
  std::string withField(std::size_t i, const std::string& failure, const std::string& state) const;

  // The open COPY has taken what one COPY takes: kCopyBytes and kCopyRows (after a refusal
  // kCopyBytesAfterRefusal and kResendPiece), or kMemoryOnlyBytes while there is no file to
  // keep rows in.
  bool full() const {
    const std::size_t bytes = refusedBefore_ ? kCopyBytesAfterRefusal : kCopyBytes;
    const std::size_t rows = copyStaged_      ? kSortOutPiece
                             : refusedBefore_ ? kResendPiece
                                              : kCopyRows;
    return kept_.size() >= bytes || kept_.rows() >= rows ||
           (kept_.memoryOnly() && kept_.buffer().size() >= kMemoryOnlyBytes);
  }

  // During a COPY the server says nothing unless it refused something (or has a notice):
  // then the COPY ends at once, rather than after rows the server would only throw away.
  bool serverSpoke() const;

  // The columns of an index or a foreign key, in order, as a text array.
  static constexpr const char* kIndexOn =
      "SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass($1) AND ARRAY(SELECT "
      "a.attname::text FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(n, o) JOIN pg_attribute a "
      "ON a.attrelid = i.indrelid AND a.attnum = k.n ORDER BY k.o) = $2::text[]";
  static constexpr const char* kForeignKeyOn =
      "SELECT 1 FROM pg_constraint c WHERE c.contype = 'f' AND c.conrelid = to_regclass($1) "
      "AND c.confrelid = to_regclass($2) AND ARRAY(SELECT a.attname::text FROM unnest(c.conkey) "
      "WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.n "
      "ORDER BY k.o) = $3::text[]";

  static constexpr const char* kRelationIn =
      "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2";

  bool has(const char* sql, std::vector<std::string> params);

  // {"a","b"}: an array literal with every element quoted.
  static std::string textArray(const std::vector<std::string>& items);

  bool merging() const { return onConflict_ != OnConflict::Error; }

  // SAVEPOINT, then COPY into the table or, `staged`, into the emptied staging table; a COPY
  // the server will not start is no row's fault.
  void startCopy(bool staged);

  void put(std::string_view bytes);

  // Sends kept bytes [at, end). Pieces of moderate size keep libpq from copying a whole
  // batch into its buffer.
  void sendBytes(std::size_t at, std::size_t end);

  // Ends the open COPY; returns the server's complaint ("" when every row went in) and its
  // SQLSTATE in `state`.
  std::string endCopy(std::string& state);

  // The row of the COPY that PostgreSQL names in a refusal's context ("COPY t, line 7, column
  // v: ..."), counted from 1; 0 when it names none (a reference is checked at the COPY's end).
  static std::size_t copyLine(const PGresult* r);

  // Ends the open COPY and, under ON_CONFLICT skip or update, merges the staged rows into the
  // table (their counts in merged_); returns the server's complaint as endCopy() does.
  std::string completeLoad(std::string& state, std::size_t rows);

  // Rows [a, b) of the kept rows were sent in one COPY that ended with `failure`: keeps
  // them, or undoes them and, on a refused value, sorts the refused rows out in the staging
  // table or sends the halves again until the refused row stands alone.
  std::int64_t settle(std::size_t a, std::size_t b, const std::string& failure,
                      const std::string& state, RowErrorSink& sink);

  std::int64_t resend(std::size_t a, std::size_t b, RowErrorSink& sink) override;

  // Rows [a, b), refused by a key, a reference, NOT NULL or a CHECK somewhere, go into the staging
  // table; one statement inserts the rows the table takes and names the others with the
  // reason PostgreSQL would give first (NOT NULL or CHECK, a unique key in index order, a
  // foreign key in trigger order). Each reason's message comes from one real failing insert
  // of its first row; the other rows get it with their own key values, shown as PostgreSQL
  // shows them. Nothing when the queries cannot follow the table or what they foresaw does
  // not happen: the rows are then undone for halving.
  std::optional<std::int64_t> sortOut(std::size_t a, std::size_t b, RowErrorSink& sink) override;

  // sortOut() of rows [a, b) already sent in the open COPY into the staging table.
  std::optional<std::int64_t> sortOutSent(std::size_t a, std::size_t b, RowErrorSink& sink);

  std::optional<std::int64_t> undoSortOut();

  // Inserts the staged row at `tid` on its own, expecting a refusal with one of `states` (and
  // by `constraint`, when given); its message, or nothing when that is not what happened.
  std::optional<std::string> probe(const std::string& tid,
                                   std::initializer_list<const char*> states,
                                   const std::string* constraint);

  // A COPY ends after this much. Every COPY statement costs the server more than its
  // set-up: a million rows of 150 bytes went in in 1.83 s as eight COPY statements, 1.60 s
  // as three and 1.53 s as one. So a COPY takes up to a quarter GiB (kept in the file), and
  // is sent again, in parts, only when a row is refused. Only the last kWindowBytes are in
  // memory; without a file, a COPY ends at kMemoryOnlyBytes.
  static constexpr std::size_t kCopyBytes = 256u << 20;
  static constexpr std::size_t kCopyRows = 2u << 20;
  static constexpr std::size_t kMemoryOnlyBytes = 3u << 20;
  // Staged rows from which a merge analyzes the staging table first.
  static constexpr std::size_t kAnalyzeRows = 10000;
  // Rows a refused COPY is sent again in: the refusals of one piece and their messages are
  // held at once.
  static constexpr std::size_t kSortOutPiece = 16384;
  // What a COPY takes once a row of the table was refused, and the pieces a refused large
  // COPY is sent again in: a refusal then undoes at most this much.
  static constexpr std::size_t kResendPiece = 128 * 1024;
  static constexpr std::size_t kCopyBytesAfterRefusal = 64u << 20;

  PGconn* c_;
  std::string tableName_;
  RowKey key_;
  std::vector<std::size_t> keyFields_;  // the key columns' places in a COPY row
  std::optional<std::pair<Oid, std::string>> geometry_;
  std::string copySql_;
  std::string tableSql_;      // the table's SQL name
  std::string stageCopySql_;  // the same COPY into the staging table
  bool stageMade_ = false;    // the staging table exists in this transaction
  std::optional<RefusalPlan> plan_;
  std::string refusalSql_;
  OnConflict onConflict_ = OnConflict::Error;
  std::string mergeSql_, analyzeSql_;
  std::vector<std::string> mergeKey_;  // the primary key a merge reads the staged rows by
  std::pair<std::int64_t, std::int64_t> merged_;  // rows the last merge inserted, updated
  std::vector<int> mods_;                         // the COPY columns' type modifiers
  std::vector<Oid> oids_;
  std::vector<std::string> colNames_;
  bool binary_ = true;
  bool inTxn_ = false;
  bool copyOpen_ = false;
  bool refusedBefore_ = false;  // a row of this table was refused: COPYs stay small
  // The refused-row search; while the rows it sorted out last were mostly refused, the next
  // go to the staging table first (copyStaged_, the open COPY's), in pieces of kSortOutPiece.
  RefusedRowSearch search_{kSortOutPiece};
  bool copyStaged_ = false;
  std::size_t failedLine_ = 0;  // the row the last failed COPY names (copyLine())
  bool inPrefix_ = false;       // sending the rows before a named one
  // The rows of the open COPY, as they were sent.
  PgKeptRows kept_;
  std::string sendScratch_;
  PgCopyEncoder encoder_;
  // Secondary indexes, built after the load: how the log names one, its kind, its name in
  // the source, and the SQL after CREATE INDEX <name> ON.
  struct PendingIndex {
    std::string object, kind, name, table, body;
  };
  std::vector<PendingIndex> indexes_;
  std::vector<std::pair<std::string, std::string>> afterLoad_;  // NOT VALID checks: the log's
                                                                // name, the SQL
  std::vector<std::string> identitySql_;  // identity columns set past the loaded numbers
  std::string tableBase_;                 // the table's name without its schema
  std::vector<std::string> columnNames_;  // the source's, for carrying expressions
  std::string schemaName_;                // see schemaName()
  bool unquoted_ = false;
  std::set<std::string> madeGenerated_;  // created as generated columns
  WriteReport report_;
};

}  // namespace orv::pump
