/*
 * Reads a table or query over a libpq connection as batches of decoded rows. The constructor opens
 * the transaction, has the server describe the columns without running the query and, for a table,
 * reads its schema and row estimate. The first next() starts the COPY, and later calls go on with
 * the same stream. The flags started_, copying_ and inTxn_ tell finish() what is still open. The
 * connection is borrowed: it must outlive the reader and serve nothing else while a COPY is
 * running.
 */
#include "datapump/connections/postgres/reader.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "datapump/connections/names.h"
#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/postgres/statements.h"
#include "datapump/connections/postgres/types.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {

namespace {

class PgReader : public RowReader {
 public:
  PgReader(PGconn* c, const std::string& sourceName, bool unquoted, const ReadOptions& options)
      : c_(c) {
    bool fromQuery = isQuery(sourceName);
    // A parent's own rows only, when the tables inheriting from it are read on their own.
    if (!fromQuery)
      from_ = (options.ownRowsOnly ? "ONLY " : "") + qualifiedName(sourceName, unquoted);
    std::string sql = fromQuery ? trimQuery(sourceName) : "SELECT * FROM " + from_;
    // A source is only read: a query that tries to change data fails instead.
    exec(c_, "BEGIN TRANSACTION READ ONLY");
    inTxn_ = true;
    // A constructor that throws gets no destructor call, so the catch below has to end the
    // transaction itself before it passes the error on.
    try {
      // Preparing makes the server parse the statement, so a wrong name or a syntax error shows up
      // here, before any row is asked for.
      Result prep(pq().PQprepare(c_, "", sql.c_str(), 0, nullptr));
      if (!prep || pq().PQresultStatus(prep.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(errorText(prep.get(), c_));
      Result desc(pq().PQdescribePrepared(c_, ""));
      if (!desc || pq().PQresultStatus(desc.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error(errorText(desc.get(), c_));
      int n = pq().PQnfields(desc.get());
      for (int i = 0; i < n; ++i) {
        Oid oid = pq().PQftype(desc.get(), i);
        Column col;
        col.name = pq().PQfname(desc.get(), i);
        col.type = pgColumnType(oid);
        columns_.push_back(std::move(col));
      }
      readPgTypes(c_, desc.get(), columns_);
      // Taken after readPgTypes() has had the columns, so that parseLine() decodes by the types as
      // they stand then.
      for (const auto& col : columns_) types_.push_back(col.type);
      if (!fromQuery) {
        table_ = qualifiedName(sourceName, unquoted);
        readPgSchema(c_, table_, columns_, schema_);
        hasSchema_ = true;
        Result est = pgQuery(
            c_, "SELECT reltuples::bigint FROM pg_class WHERE oid = to_regclass($1)", {table_});
        // -1: never analysed; 0 often means the same for a table just loaded.
        if (pq().PQntuples(est.get()) == 1)
          estimate_ = std::atoll(pq().PQgetvalue(est.get(), 0, 0));
        if (estimate_ <= 0) estimate_ = -1;
      }
    } catch (const std::exception& e) {
      finish(false);
      throw std::runtime_error(std::string(fromQuery ? "Source query \"" : "Source table \"") +
                               sourceName + "\" cannot be read: " + e.what());
    }
    sql_ = std::move(sql);
    // The closing quote is left off here: next() adds it together with the rest of its message.
    what_ = std::string(fromQuery ? "Source query \"" : "Source table \"") + sourceName;
  }

  ~PgReader() override { finish(false); }

  const std::vector<Column>& columns() const override { return columns_; }
  // A query has no schema to carry, which callers see as a null pointer.
  const TableSchema* schema() const override { return hasSchema_ ? &schema_ : nullptr; }
  std::int64_t rowEstimate() const override { return estimate_; }

  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    // Refused for a query, for a table without a primary key and once the COPY has begun, as its
    // statement can't be changed any more. The SELECT is built from from_, not table_, to keep a
    // possible ONLY.
    if (table_.empty() || schema_.primaryKey.empty() || started_) return false;
    sql_ = "SELECT * FROM " + from_ + keyOrderClause(schema_.primaryKey, after);
    return true;
  }

  bool next(RowBatch& batch) override {
    // The COPY starts with the first rows asked for, so that the order can still change.
    if (!started_) {
      // Set before the attempt: after a COPY that failed to start, a further call finds copying_
      // false and returns false instead of trying again.
      started_ = true;
      try {
        exec(c_, "COPY (" + copySql() + ") TO STDOUT", PGRES_COPY_OUT);
      } catch (const std::exception& e) {
        finish(false);
        throw std::runtime_error(what_ + "\" cannot be read: " + e.what());
      }
      copying_ = true;
    }
    if (!copying_) return false;
    // True means that the batch is full and more may follow. The end of the source gives false,
    // possibly with rows already added to this batch, so a caller must use those too.
    while (!batch.full()) {
      char* raw = nullptr;
      int len = pq().PQgetCopyData(c_, &raw, 0);
      // -1 says that the stream is over, not that it went well: the result fetched next tells
      // whether the COPY succeeded. If it failed after 41 decoded rows, the message names row 42.
      if (len == -1) {
        copying_ = false;
        Result r(pq().PQgetResult(c_));
        bool ok = r && pq().PQresultStatus(r.get()) == PGRES_COMMAND_OK;
        std::string msg = ok ? "" : errorText(r.get(), c_);
        drainResults(c_);
        if (!ok)
          throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                   " failed: " + msg);
        finish(true);
        return false;
      }
      if (len < 0) {
        copying_ = false;
        throw std::runtime_error("Reading source failed: " + oneLine(pq().PQerrorMessage(c_)));
      }
      std::unique_ptr<char, void (*)(void*)> guard(raw, pq().PQfreemem);
      std::string_view line(raw, static_cast<std::size_t>(len));
      // In text format the server sends one row per call with its newline, which is not part of
      // the last field.
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      parseLine(line, batch);
    }
    return true;
  }

 private:
  // The rows to copy: geometries as their EWKB bytes (bytea), which PostGIS's cast gives
  // wherever the extension lives; its text output is the same bytes in hex.
  std::string copySql() const {
    std::string list;
    bool spatial = false;
    for (const auto& col : columns_) {
      // The cast would otherwise change the column's name, so AS gives it back.
      if (!list.empty()) list += ", ";
      list += "q." + quoteIdent(col.name);
      if (col.spatial) list += "::bytea AS " + quoteIdent(col.name);
      spatial = spatial || col.spatial;
    }
    return spatial ? "SELECT " + list + " FROM (" + sql_ + ") q" : sql_;
  }

  void parseLine(std::string_view line, RowBatch& batch) {
    // Counted before decoding, so the first row is number 1 and an error names the row that caused
    // it.
    if (!pgCopyDecodeRow(line, types_, ++rowNo_, batch))
      throw std::runtime_error("Unexpected row layout from the server at source row " +
                               std::to_string(rowNo_));
  }

  void finish(bool ok) {
    // The connection takes no other command while a COPY is running. The remaining data and
    // results are therefore read to their end before the transaction can be closed, and the cancel
    // keeps that short.
    if (copying_) {
      // Stop the server sending the rest of a source nobody will read.
      if (PGcancel* cancel = pq().PQgetCancel(c_)) {
        char err[256];
        pq().PQcancel(cancel, err, sizeof err);
        pq().PQfreeCancel(cancel);
      }
      char* raw = nullptr;
      int len;
      while ((len = pq().PQgetCopyData(c_, &raw, 0)) >= 0) pq().PQfreemem(raw);
      drainResults(c_);
      copying_ = false;
    }
    if (inTxn_) {
      // Cleared first, so a second call, such as the destructor's after a complete read, does
      // nothing.
      inTxn_ = false;
      pq().PQclear(pq().PQexec(c_, ok ? "COMMIT" : "ROLLBACK"));
    }
  }

  PGconn* c_;
  std::string sql_, what_;
  std::string table_;  // SQL name of a table source
  std::string from_;   // what a table source is read from: the table, or ONLY the table
  std::int64_t estimate_ = -1;
  bool started_ = false;
  std::vector<Column> columns_;
  TableSchema schema_;
  bool hasSchema_ = false;
  std::vector<ColumnType> types_;
  std::int64_t rowNo_ = 0;
  bool inTxn_ = false;
  bool copying_ = false;
};

}  // namespace

std::unique_ptr<RowReader> openPgReader(PGconn* c, const std::string& sourceName, bool unquoted,
                                        const ReadOptions& options) {
  return std::make_unique<PgReader>(c, sourceName, unquoted, options);
}

}  // namespace orv::pump
