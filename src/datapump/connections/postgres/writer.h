// The writer of a PostgreSQL connection. Rows go in with COPY ... FROM STDIN, in binary when
// every target column has a simple binary form, in text otherwise. Each COPY runs under a
// savepoint so that a refused row can be found by retrying smaller pieces without losing the
// rows before it. The writer holds the parts it is made of: the rows sent, kept until the
// COPY ends (PgKeptRows, kept_rows.h), the created table and what is built after the load
// (PgTableMaker, table_creation.h), the refused rows sorted out in the staging table
// (PgStagedSort, staged_sort.h), and the refused-row search (refused_rows.h).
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
#include "datapump/connections/postgres/staged_sort.h"
#include "datapump/connections/postgres/staging.h"
#include "datapump/connections/postgres/table_creation.h"
#include "datapump/connections/refused_rows.h"
#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

class PgWriter : public RowWriter, private RefusedRowSearch::Pieces, private PgStagedSort::Batch {
 public:
  WriteReport& report() override { return report_; }
  PgWriter(PGconn* c, const std::string& tableName, const std::vector<Column>& source,
           const WriteOptions& options, bool unquoted, std::vector<PgForeignKey>& foreignKeys);

  ~PgWriter() override;

 private:
  // Names of a created table's columns as PostgreSQL keeps them (63 bytes), unique; true
  // when one changed, with `renamed` the schema naming them so.
  bool shortenColumnNames(std::vector<Column>& columns, const TableSchema* schema,
                          std::optional<TableSchema>& renamed);

 public:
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
  std::string keyText(std::size_t i) const override;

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

  // Rows [a, b) sorted out in the staging table (PgStagedSort).
  std::optional<std::int64_t> sortOut(std::size_t a, std::size_t b, RowErrorSink& sink) override;

  // What the staged sort-out borrows.
  bool endStagedCopy() override {
    std::string state;
    return endCopy(state).empty();
  }
  std::int64_t rowNo(std::size_t i) const override { return kept_.rowNo(i); }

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
  std::string copySql_;
  std::string tableSql_;      // the table's SQL name
  std::string stageCopySql_;  // the same COPY into the staging table
  bool stageMade_ = false;    // the staging table exists in this transaction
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
  PgStagedSort staged_{c_};  // where refused rows are sorted out
  std::string sendScratch_;
  PgCopyEncoder encoder_;
  WriteReport report_;
  PgTableMaker table_;  // after report_, which it reports to
};

}  // namespace orv::pump
