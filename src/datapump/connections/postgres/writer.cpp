#include "datapump/connections/postgres/writer.h"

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

PgWriter::PgWriter(PGconn* c, const std::string& tableName, const std::vector<Column>& source,
                   const WriteOptions& options, bool unquoted,
                   std::vector<PgForeignKey>& foreignKeys)
    : c_(c),
      tableName_(tableName),
      key_(options.rowKey),
      table_(c, tableName, source, unquoted, report_) {
  std::string table = qualifiedName(tableName, unquoted);
  begin();
  try {
    std::vector<Column> named = source;
    if (value(pgQuery(c_, "SELECT to_regclass($1) IS NOT NULL", {table}), 0, 0) != "t") {
      if (!options.createTables)
        throw std::runtime_error("Destination table \"" + tableName +
                                 "\" does not exist; create it first or set the option "
                                 "CREATE_TABLES to 1");
      std::optional<TableSchema> renamedSchema;
      const TableSchema* schema = options.schema;
      if (shortenColumnNames(named, schema, renamedSchema)) schema = &*renamedSchema;
      table_.createTable(table, named, schema);
      if (schema) table_.queueIndexesAndKeys(*schema, table, unquoted, false, foreignKeys);
    } else if (options.completeSchema && options.schema) {
      table_.queueIndexesAndKeys(*options.schema, table, unquoted, true, foreignKeys);
    }
    if (options.emptyTables) exec(c_, "DELETE FROM " + table);
    Result desc = exec(c_, "SELECT * FROM " + table + " LIMIT 0", PGRES_TUPLES_OK);
    std::vector<std::string> names;
    std::vector<Oid> oids;
    bool userTypes = false;
    for (int i = 0; i < pq().PQnfields(desc.get()); ++i) {
      names.push_back(pq().PQfname(desc.get(), i));
      oids.push_back(pq().PQftype(desc.get(), i));
      mods_.push_back(pq().PQfmod(desc.get(), i));
      userTypes = userTypes || oids.back() >= kFirstUserOid;
    }
    // Columns the destination computes itself refuse values, in COPY too.
    std::set<std::string> generated;
    Result g = pgQuery(c_,
                       "SELECT attname FROM pg_attribute a WHERE attrelid = to_regclass($1) "
                       "AND attnum > 0 AND NOT attisdropped "
                       "AND coalesce(to_jsonb(a) ->> 'attgenerated', '') <> ''",
                       {table});
    for (int r = 0; r < pq().PQntuples(g.get()); ++r) generated.insert(value(g, r, 0));
    auto map = matchColumns(named, names, tableName);
    std::vector<std::size_t> fields;
    std::vector<int> mods;
    binary_ = true;
    copySql_ = "COPY " + table + " (";
    for (std::size_t i = 0; i < map.size(); ++i) {
      const std::string& name = names[map[i]];
      if (generated.count(name)) {
        // A column the pump made generated computes the source's values itself.
        if (table_.madeGenerated(name)) continue;
        report_.leftOut(tableName_, "column \"" + name + "\"",
                        "the destination generates its values, so the source's are not written");
        continue;
      }
      if (!fields.empty()) copySql_ += ", ";
      copySql_ += quoteIdent(name);
      fields.push_back(i);
      oids_.push_back(oids[map[i]]);
      mods.push_back(mods_[map[i]]);
      colNames_.push_back(name);
      binary_ = binary_ && pgBinaryCapable(oids[map[i]]);
    }
    mods_ = std::move(mods);
    kept_.setBinary(binary_);
    copySql_ += binary_ ? ") FROM STDIN (FORMAT binary)" : ") FROM STDIN";
    tableSql_ = table;
    staged_.setTable(tableSql_, colNames_);
    stageCopySql_ = "COPY " + std::string(kPgStage) + copySql_.substr(("COPY " + table).size());
    onConflict_ = options.onConflict;
    if (merging()) {
      std::vector<std::string> key = pgPrimaryKey(c_, table);
      if (key.empty())
        throw std::runtime_error("Destination table \"" + tableName + "\" has no primary key: " +
                                 "ON_CONFLICT " + std::string(onConflictName(onConflict_)) +
                                 " needs one to tell the rows it holds already");
      for (const auto& k : key)
        if (std::find(colNames_.begin(), colNames_.end(), k) == colNames_.end())
          throw std::runtime_error("Destination table \"" + tableName + "\": ON_CONFLICT " +
                                   std::string(onConflictName(onConflict_)) +
                                   " needs the source to give every column of its primary key");
      mergeSql_ = pgMergeSql(table, colNames_, key, onConflict_);
      mergeKey_ = key;
      // The key's statistics from a small sample are all the plan needs (how many rows, and
      // whether keys repeat): 5 ms for a million staged rows, where the whole table's from
      // the default sample took 0.3 s.
      analyzeSql_ = "SET LOCAL default_statistics_target = 1; ANALYZE " + std::string(kPgStage) +
                    " (" + columnList(key) + ")";
    }
    // A refused row is named by its key, read back from the kept row when it is refused.
    for (std::size_t k : key_.columns()) {
      auto at = std::find(fields.begin(), fields.end(), k);
      if (at == fields.end()) {
        key_ = RowKey();
        keyFields_.clear();
        break;
      }
      keyFields_.push_back(static_cast<std::size_t>(at - fields.begin()));
    }
    encoder_ = PgCopyEncoder(oids_, colNames_, binary_, std::move(fields),
                             userTypes ? table_.geometryType().first : 0);
  } catch (...) {
    rollback();
    throw;
  }
}

bool PgWriter::shortenColumnNames(std::vector<Column>& columns, const TableSchema* schema,
                                  std::optional<TableSchema>& renamed) {
  // PostgreSQL keeps the first 63 bytes of a name: the first column of a cut name keeps it
  // (as the server would cut it in an expression too), a later one is cut shorter, numbered.
  auto cut = [](const std::string& name, std::size_t bytes) {
    if (name.size() <= bytes) return name;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
  };
  constexpr std::size_t kMaxName = 63;
  std::set<std::string> taken;
  for (const Column& col : columns)
    if (col.name.size() <= kMaxName) taken.insert(col.name);
  std::map<std::string, std::string> changed;
  for (Column& col : columns) {
    if (col.name.size() <= kMaxName) continue;
    std::string name = cut(col.name, kMaxName);
    for (int n = 2; taken.count(name); ++n) {
      std::string suffix = "_" + std::to_string(n);
      name = cut(col.name, kMaxName - suffix.size()) + suffix;
    }
    taken.insert(name);
    report_.renamed(
        tableName_, "column \"" + col.name + "\"",
        std::string("PostgreSQL keeps 63 bytes of a name") +
            (name != cut(col.name, kMaxName) ? ", and another column has its first 63" : "") +
            "; it is named \"" + name + "\"");
    changed[col.name] = name;
    col.name = name;
  }
  if (changed.empty() || !schema) return false;
  renamed = *schema;
  auto rename = [&](std::vector<std::string>& names) {
    for (auto& n : names)
      if (auto it = changed.find(n); it != changed.end()) n = it->second;
  };
  rename(renamed->primaryKey);
  for (auto& ix : renamed->indexes) rename(ix.columns);
  for (auto& fk : renamed->foreignKeys) rename(fk.columns);
  return true;
}

PgWriter::~PgWriter() {
  rollback();
}

std::int64_t PgWriter::write(const RowBatch& batch, std::size_t from, std::size_t to,
                             RowErrorSink& sink) {
  if (to <= from) return 0;
  if (!inTxn_) begin();
  std::int64_t accepted = 0;
  for (std::size_t r = from; r < to;) {
    const std::size_t unsent = kept_.buffer().size();
    // While the rows are mostly refused (a rerun), they go to the staging table at once
    // instead of into a COPY that the first of them would undo.
    if (!copyOpen_) copyStaged_ = search_.stageFirst() && !merging();
    for (; r < to && !full() && !kept_.windowFull(); ++r) {
      std::size_t start = kept_.buffer().size();
      if (encoder_.encodeRow(batch, r, kept_.buffer())) {
        if (kept_.spilled() + kept_.buffer().size() > UINT32_MAX)
          throw std::runtime_error("Row " + std::to_string(batch.rowNo(r)) +
                                   " is too large to send: over 4 GiB encoded");
        kept_.keepRow(batch.rowNo(r));
      } else {
        kept_.buffer().resize(start);
        sink.rowRejected(batch, r, key_, encoder_.error());
      }
    }
    if (kept_.rows() == 0) continue;
    if (!copyOpen_) {
      startCopy(copyStaged_ || merging());
      copyOpen_ = true;
      kept_.reserveMarks(kCopyRows);
    }
    sendBytes(kept_.spilled() + unsent, kept_.spilled() + kept_.buffer().size());
    if (full() || (kept_.windowFull() && !kept_.spill()) || serverSpoke()) accepted += flush(sink);
  }
  return accepted;
}

std::int64_t PgWriter::flush(RowErrorSink& sink) {
  if (!copyOpen_) return 0;
  copyOpen_ = false;
  if (std::exchange(copyStaged_, false)) {
    std::optional<std::int64_t> good = staged_.sortOutSent(*this, 0, kept_.rows(), sink, search_);
    // What the queries cannot sort out goes into the table as any refused COPY does.
    if (!good) good = resend(0, kept_.rows(), sink);
    kept_.dropKept();
    return *good;
  }
  std::string state;
  std::string failure = completeLoad(state, kept_.rows());
  std::int64_t good = settle(0, kept_.rows(), failure, state, sink);
  kept_.dropKept();
  return good;
}

std::int64_t PgWriter::pendingRows() const {
  return copyOpen_ ? static_cast<std::int64_t>(kept_.rows()) : 0;
}

void PgWriter::commit() {
  if (copyOpen_) throw std::logic_error("Commit while a COPY is open: flush() first");
  if (inTxn_) {
    exec(c_, "COMMIT");
    inTxn_ = false;
  }
  stageMade_ = false;  // dropped at the commit
}

std::optional<std::int64_t> PgWriter::sortOut(std::size_t a, std::size_t b, RowErrorSink& sink) {
  if (!staged_.usable()) return std::nullopt;
  startCopy(true);
  sendBytes(kept_.rowStart(a), kept_.rowEnd(b - 1));
  return staged_.sortOutSent(*this, a, b, sink, search_);
}

void PgWriter::finish() {
  if (copyOpen_) throw std::logic_error("finish() while a COPY is open: flush() first");
  if (!table_.waitsForTheLoad()) return;
  if (!inTxn_) begin();
  table_.buildAfterLoad();
}

void PgWriter::rollback() {
  copyOpen_ = false;
  copyStaged_ = false;
  stageMade_ = false;
  kept_.dropKept();
  if (inTxn_) {
    inTxn_ = false;
    if (pq().PQtransactionStatus(c_) == PQTRANS_ACTIVE) {
      pq().PQputCopyEnd(c_, "load abandoned");
      drainResults(c_);
    }
    pq().PQclear(pq().PQexec(c_, "ROLLBACK"));
  }
}

void PgWriter::begin() {
  exec(c_, "BEGIN");
  inTxn_ = true;
}

std::string PgWriter::withColumn(const PGresult* r, std::string msg) const {
  const char* context = r ? pq().PQresultErrorField(r, PG_DIAG_CONTEXT) : nullptr;
  if (!context) return msg;
  // The text format shows the value after a colon; the binary one ends the line there.
  std::string_view ctx(context);
  for (const auto& name : colNames_) {
    const std::string mark = ", column " + name;
    for (std::size_t at = ctx.find(mark); at != std::string_view::npos;
         at = ctx.find(mark, at + 1)) {
      std::size_t end = at + mark.size();
      if (end == ctx.size() || ctx[end] == ':' || ctx[end] == '\n')
        return "column \"" + name + "\": " + msg;
    }
  }
  return msg;
}

std::string PgWriter::keyText(std::size_t i) const {
  if (key_.empty()) return {};
  auto fields = kept_.keptFields(i);
  std::vector<std::string> texts(keyFields_.size());
  std::vector<const std::string*> values;
  for (std::size_t k = 0; k < keyFields_.size(); ++k) {
    std::size_t f = keyFields_[k];
    if (f >= fields.size()) return {};
    if (!fields[f]) {
      values.push_back(nullptr);
      continue;
    }
    texts[k] = pgCopyFieldText(*fields[f], oids_[f], binary_);
    values.push_back(&texts[k]);
  }
  return key_.text(values);
}

std::string PgWriter::withField(std::size_t i, const std::string& failure,
                                const std::string& state) const {
  if (failure.rfind("column \"", 0) == 0) return failure;
  const bool encoding = state == "22021" || state == "22P05";
  if (!encoding && state != "22001") return failure;
  auto fields = kept_.keptFields(i);
  for (std::size_t f = 0; f < fields.size() && f < colNames_.size(); ++f) {
    if (!fields[f]) continue;
    bool found = false;
    if (encoding) {
      // The text format's escapes are ASCII: NUL and other bytes arrive as they were.
      found = !(binary_ && oids_[f] == kPgBytea) && pgTextProblem(*fields[f]) != nullptr;
    } else if ((oids_[f] == kPgVarchar || oids_[f] == kPgBpchar) && mods_[f] >= 4) {
      std::string text = pgCopyFieldText(*fields[f], oids_[f], binary_);
      std::size_t chars = 0;
      for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80;
      found = chars > static_cast<std::size_t>(mods_[f] - 4);
    }
    if (found) return "column \"" + colNames_[f] + "\": " + failure;
  }
  return failure;
}

bool PgWriter::serverSpoke() const {
  pollfd p{pq().PQsocket(c_), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void PgWriter::startCopy(bool staged) {
  if (staged && !stageMade_) {
    // Made outside the savepoint, so that it outlives the rows that fail.
    exec(c_, pgCreateStageSql(tableSql_, colNames_, mergeKey_));
    stageMade_ = true;
  }
  exec(c_, staged ? "SAVEPOINT orv5_rows; TRUNCATE " + std::string(kPgStage) + " RESTART IDENTITY"
                  : std::string("SAVEPOINT orv5_rows"));
  Result start(pq().PQexec(c_, (staged ? stageCopySql_ : copySql_).c_str()));
  if (!start || pq().PQresultStatus(start.get()) != PGRES_COPY_IN)
    throw std::runtime_error("Writing rows failed: " + errorText(start.get(), c_));
  if (binary_) put(common::pgcopy::binaryHeader());
}

void PgWriter::put(std::string_view bytes) {
  if (pq().PQputCopyData(c_, bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("Sending rows failed: " + oneLine(pq().PQerrorMessage(c_)));
}

void PgWriter::sendBytes(std::size_t at, std::size_t end) {
  constexpr std::size_t kPiece = 256 * 1024;
  while (at < end) {
    std::size_t n = std::min(kPiece, end - at);
    if (at < kept_.spilled()) n = std::min(n, kept_.spilled() - at);
    put(kept_.keptBytes(at, at + n, sendScratch_));
    at += n;
  }
}

std::string PgWriter::endCopy(std::string& state) {
  if (binary_) put(common::pgcopy::binaryTrailer());
  if (pq().PQputCopyEnd(c_, nullptr) != 1)
    throw std::runtime_error("Sending rows failed: " + oneLine(pq().PQerrorMessage(c_)));
  Result end(pq().PQgetResult(c_));
  std::string failure;
  failedLine_ = 0;
  if (!end || pq().PQresultStatus(end.get()) != PGRES_COMMAND_OK) {
    failure = withColumn(end.get(), errorText(end.get(), c_));
    state = sqlState(end.get());
    failedLine_ = copyLine(end.get());
  }
  drainResults(c_);
  return failure;
}

std::size_t PgWriter::copyLine(const PGresult* r) {
  const char* context = r ? pq().PQresultErrorField(r, PG_DIAG_CONTEXT) : nullptr;
  if (!context || std::strncmp(context, "COPY ", 5) != 0) return 0;
  std::string_view ctx(context);
  const std::size_t at = ctx.find(", line ");
  if (at == std::string_view::npos) return 0;
  std::size_t line = 0;
  const char* digits = ctx.data() + at + 7;
  auto [end, ec] = std::from_chars(digits, ctx.data() + ctx.size(), line);
  return ec == std::errc() && end != digits ? line : 0;
}

std::string PgWriter::completeLoad(std::string& state, std::size_t rows) {
  std::string failure = endCopy(state);
  if (!failure.empty() || !merging()) return failure;
  // The planner knows nothing of a temporary table's rows until it is analyzed: for a
  // large merge, a sample of them makes the anti-join walk the key instead of probing it.
  if (rows >= kAnalyzeRows) exec(c_, analyzeSql_);
  Result r(pq().PQexec(c_, mergeSql_.c_str()));
  if (!r || pq().PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    failedLine_ = 0;
    state = sqlState(r.get());
    return errorText(r.get(), c_);
  }
  merged_ = {std::atoll(pq().PQgetvalue(r.get(), 0, 0)),
             std::atoll(pq().PQgetvalue(r.get(), 0, 1))};
  exec(c_, kPgMergePlanReset);
  return {};
}

std::int64_t PgWriter::settle(std::size_t a, std::size_t b, const std::string& failure,
                              const std::string& state, RowErrorSink& sink) {
  if (failure.empty()) {
    exec(c_, "RELEASE SAVEPOINT orv5_rows");
    if (!merging()) return static_cast<std::int64_t>(b - a);
    const auto [inserted, updated] = merged_;
    report_.addSkipped(static_cast<std::int64_t>(b - a) - inserted - updated);
    report_.addUpdated(updated);
    return inserted + updated;
  }
  if (pq().PQstatus(c_) != CONNECTION_OK)
    throw std::runtime_error("Connection to the destination was lost: " + failure);
  exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
  exec(c_, "RELEASE SAVEPOINT orv5_rows");
  // Only a refused value (class 22) or a broken constraint (class 23) belongs to a row;
  // anything else would fail every row alike.
  if (state.rfind("22", 0) != 0 && state.rfind("23", 0) != 0)
    throw std::runtime_error("Writing rows failed: " + failure);
  if (b - a == 1) {
    sink.rowRejected(kept_.rowNo(a), keyText(a), withField(a, failure, state));
    return 0;
  }
  // The COPYs after a refusal stay small: more refused rows are likely, and each undoes
  // the COPY it is in.
  refusedBefore_ = true;
  // Duplicate keys and missing references are what a rerun or a partial load meets by the
  // thousand: found by queries, they cost a few statements instead of one COPY per row. A
  // COPY checks NOT NULL and CHECK as it reads each row, but the keys only for every
  // thousand rows and the references at its end: any of them may be the first it reports.
  // They are sorted out in pieces, so that the rows named at once stay few.
  const bool byKey =
      !merging() && (state == "23505" || state == "23503" || state == "23502" || state == "23514");
  // A large COPY: the rows before the one PostgreSQL names go in as one COPY, and the rest,
  // from that row on, goes again in pieces (a row refused for another reason is tried
  // alone first). Only where that row was named right: else the rows before it fail again,
  // and are sorted out without a named row.
  if (b - a > kResendPiece) {
    const std::size_t line = std::exchange(failedLine_, 0);
    std::size_t from = a;
    std::int64_t taken = 0;
    if (line >= 1 && line <= b - a && !inPrefix_) {
      inPrefix_ = true;
      try {
        if (line > 1) taken += resend(a, a + line - 1, sink);
      } catch (...) {
        inPrefix_ = false;
        throw;
      }
      inPrefix_ = false;
      from = a + line - 1;
      if (!byKey) {
        taken += resend(from, from + 1, sink);
        ++from;
      }
    }
    if (byKey) return taken + search_.inPieces(*this, from, b, sink);
    for (; from < b; from += kResendPiece)
      taken += resend(from, std::min(b, from + kResendPiece), sink);
    return taken;
  }
  return search_.search(*this, a, b, byKey, sink);
}

std::int64_t PgWriter::resend(std::size_t a, std::size_t b, RowErrorSink& sink) {
  startCopy(merging());
  sendBytes(kept_.rowStart(a), kept_.rowEnd(b - 1));
  std::string state;
  std::string failure = completeLoad(state, b - a);
  return settle(a, b, failure, state, sink);
}

}  // namespace orv::pump
