/*
 * Writes batches of rows into a SQLite table inside transactions. The constructor opens the first
 * one, creates or checks the table, matches columns and prepares the insert statements. write()
 * then sends rows through the longest statement that fits and falls back to shorter ones, down to
 * single rows, when a block fails. finish() builds the queued indexes and belongs before the last
 * commit(). When conflicts are merged, counters fed by SQLite's update hook or by a key lookup
 * tell inserted, updated and skipped rows apart.
 */
#include "datapump/connections/sqlite/writer.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "common/ascii.h"
#include "datapump/connections/connection.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_expression.h"
#include "datapump/connections/schema_text.h"
#include "datapump/connections/sqlite/schema.h"
#include "datapump/connections/sqlite/types.h"
#include "storage/sqlite_file.h"

namespace orv::pump {

using storage::sqlite::exec;
using storage::sqlite::prepare;
using Stmt = storage::sqlite::Statement;

SQLiteWriter::SQLiteWriter(sqlite3* db, const std::string& tableName,
                           const std::vector<Column>& source, const WriteOptions& options,
                           bool unquoted, std::shared_ptr<int> commits)
    : db_(db), commits_(std::move(commits)), key_(options.rowKey), table_(db, report_) {
  std::string table = qualifiedName(tableName, unquoted);
  // Opened before the table is looked at, so that creating or emptying it and loading the first
  // rows stand or fall together.
  begin();
  try {
    auto parts = splitQualifiedName(tableName);
    if (parts.size() > 2)
      throw std::runtime_error("Destination table \"" + tableName + "\" has too many name parts");
    std::vector<std::string> names, decls, generated;
    table_.readTableInfo(parts, names, decls, generated);
    // Both lists empty means there is no such table; one that has only generated columns still
    // exists.
    if (names.empty() && generated.empty()) {
      if (!options.createTables)
        throw std::runtime_error("Destination table \"" + tableName +
                                 "\" does not exist; create it first or set the option "
                                 "CREATE_TABLES to 1");
      table_.createTable(table, tableName, parts, source, options.schema);
      report_.tableCreated();
      // Read again because createTable may have dropped parts: what counts is which columns the
      // file really generates and how it declares them.
      table_.readTableInfo(parts, names, decls, generated);
    } else if (options.completeSchema && options.schema) {
      // A resumed run: build what the stopped run did not get to.
      table_.queueIndexes(*options.schema, parts, table_.indexedColumns(parts), false, source);
    }
    if (options.emptyTables) exec(db_, ("DELETE FROM " + table).c_str());
    // Columns the table computes itself take no values: the source's are left out.
    std::vector<Column> loaded;
    // cellOf_ maps a loaded column to its cell in the source row. With source columns a, g, b and
    // g generated, `loaded` is a, b and cellOf_ is 0, 2.
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (SQLiteTableMaker::matchesName(source[i].name, generated)) {
        // A generated column the writer created from the source's is no loss.
        if (!SQLiteTableMaker::matchesName(source[i].name, table_.createdGenerated()))
          report_.leftOut(tableName, "column \"" + source[i].name + "\"",
                          "the destination table generates its values");
        continue;
      }
      loaded.push_back(source[i]);
      cellOf_.push_back(i);
    }
    if (loaded.empty())
      throw std::runtime_error("Destination table \"" + tableName +
                               "\" generates every column of the source");
    auto map = matchColumns(loaded, names, tableName);
    std::string sql = "INSERT INTO " + table + " (";
    // affinity_ and colNames_ follow the order of `loaded`, like cellOf_, so one index c serves
    // all three in bind().
    for (std::size_t i = 0; i < map.size(); ++i) {
      if (i) sql += ", ";
      sql += quoteIdent(names[map[i]]);
      affinity_.push_back(affinityOf(decls[map[i]]));
      colNames_.push_back(names[map[i]]);
    }
    std::string head = sql + ") VALUES ";
    std::string tuple = "(";
    for (std::size_t i = 0; i < map.size(); ++i) tuple += i ? ", ?" : "?";
    tuple += ")";
    // Has to run after colNames_ is filled and before the loop below, which tests the keyProbe_ it
    // may set.
    const std::string upsert =
        options.onConflict == OnConflict::Error ? "" : upsertClause(parts, tableName, options);
    insert_ = prepare(db_, head + tuple + upsert);
    // Several rows per statement spread the cost of running a statement over them, and a
    // long statement keeps its cursor at the table's end between rows instead of seeking
    // it from the root at every start. A batch's last rows go through a shorter statement.
    // Kept well inside SQLite's limit on bound values; a key looked up row by row (see
    // upsertClause) takes one row per statement.
    const std::size_t limit =
        static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    // Longer statement first, as writeFrom walks the list in that order. With a limit of 999
    // values and 100 columns at most 9 rows fit; if both sizes shrink to 9, the second is skipped
    // as no shorter. A size of one row is left to insert_.
    for (std::size_t rows : {kRowsPerInsert, kRowsPerShortInsert}) {
      rows = std::min(rows, limit / map.size());
      if (keyProbe_ || rows <= 1 || (!inserts_.empty() && inserts_.back().rows <= rows)) continue;
      std::string many = head;
      for (std::size_t r = 0; r < rows; ++r) many += (r ? ", " : "") + tuple;
      inserts_.push_back({rows, prepare(db_, many + upsert)});
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the open transaction
    // has to be ended here.
    rollback();
    throw;
  }
}

SQLiteWriter::~SQLiteWriter() {
  // The hook holds a pointer to this writer and would be called on a dead object by the next
  // change on the connection.
  if (merging_) sqlite3_update_hook(db_, nullptr, nullptr);
  if (inTxn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t SQLiteWriter::write(const RowBatch& batch, std::size_t from, std::size_t to,
                                 RowErrorSink& sink) {
  // commit() leaves no transaction open, so the first write after it starts the next one.
  if (!inTxn_) begin();
  return writeFrom(0, batch, from, to, sink);
}

// Say the statements take 50 and 5 rows: 57 rows go as one block of 50, one of 5 and two single
// rows. If the 50 fail, only they are tried again in fives, and only the failing five go row by
// row, so a bad row is singled out without slowing the rest.
std::int64_t SQLiteWriter::writeFrom(std::size_t tier, const RowBatch& batch, std::size_t from,
                                     std::size_t to, RowErrorSink& sink) {
  const std::size_t n = affinity_.size();
  std::int64_t written = 0;
  for (; tier < inserts_.size(); ++tier) {
    const MultiRowInsert& insert = inserts_[tier];
    sqlite3_stmt* many = insert.stmt.get();
    while (to - from >= insert.rows) {
      int i = 1;
      bool bound = true;
      for (std::size_t r = from; r < from + insert.rows && bound; ++r) {
        const Cell* cells = batch.row(r);
        for (std::size_t c = 0; c < n && bound; ++c)
          bound = bind(many, i++, batch, cells[cellOf_[c]], c);
      }
      const auto before = std::make_pair(inserted_, changed_);
      // SQLITE_MISUSE merely marks a block with a value bind() refused; the statement is not run
      // and the block takes the failure path.
      int rc = bound ? sqlite3_step(many) : SQLITE_MISUSE;
      sqlite3_reset(many);
      if (rc == SQLITE_DONE) {
        written += counted(insert.rows, before);
      } else {
        // SQLite takes back the rows of a failed statement, but the hook has already counted them,
        // so the counters are set back before the retry counts them again.
        std::tie(inserted_, changed_) = before;
        written += writeFrom(tier + 1, batch, from, from + insert.rows, sink);
      }
      from += insert.rows;
    }
  }
  return written + writeSingly(batch, from, to, sink);
}

// The last stage, where a failure can be pinned on one row. A refused row goes to the sink and the
// loop continues; other errors end the transfer.
std::int64_t SQLiteWriter::writeSingly(const RowBatch& batch, std::size_t from, std::size_t to,
                                       RowErrorSink& sink) {
  sqlite3_stmt* s = insert_.get();
  const std::size_t n = affinity_.size();
  std::int64_t written = 0;
  for (std::size_t r = from; r < to; ++r) {
    const Cell* cells = batch.row(r);
    bool bound = true;
    for (std::size_t c = 0; c < n && bound; ++c)
      bound = bind(s, static_cast<int>(c + 1), batch, cells[cellOf_[c]], c);
    if (!bound) {
      sink.rowRejected(batch, r, key_, error_);
      continue;
    }
    bool existed = false;
    // Set for WITHOUT ROWID tables only. Whether the key exists must be asked before the insert,
    // since afterwards the row is there in either case.
    if (keyProbe_) {
      sqlite3_stmt* probe = keyProbe_.get();
      bool probed = true;
      // keyColumns_[k] belongs to parameter k + 1 of the lookup. These values were accepted by the
      // row's own binding just above, so a failure here is the database's and not the row's.
      for (std::size_t k = 0; k < keyColumns_.size() && probed; ++k)
        probed = bind(probe, static_cast<int>(k + 1), batch, cells[cellOf_[keyColumns_[k]]],
                      keyColumns_[k]);
      int found = probed ? sqlite3_step(probe) : SQLITE_MISUSE;
      sqlite3_reset(probe);
      if (found != SQLITE_ROW && found != SQLITE_DONE)
        throw std::runtime_error("Writing row " + std::to_string(batch.rowNo(r)) +
                                 " failed: " + storage::sqlite::errorText(db_));
      existed = found == SQLITE_ROW;
    }
    const auto before = std::make_pair(inserted_, changed_);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      // No change means that the conflict clause left the row alone; it is then counted as
      // skipped.
      if (keyProbe_ && sqlite3_changes(db_) > 0) ++(existed ? changed_ : inserted_);
      written += counted(1, before);
    } else {
      std::tie(inserted_, changed_) = before;
      // Drops the detail of an extended code: 2067, a unique violation, becomes 19, which is
      // SQLITE_CONSTRAINT.
      int primary = rc & 0xff;
      std::string msg = storage::sqlite::errorText(db_);
      sqlite3_reset(s);
      // A refused value spoils one row; anything else (disk full, I/O, a lock) ends
      // the transfer.
      if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_TOOBIG ||
          primary == SQLITE_RANGE)
        sink.rowRejected(batch, r, key_, msg);
      else
        throw std::runtime_error("Writing row " + std::to_string(batch.rowNo(r)) +
                                 " failed: " + msg);
    }
    sqlite3_reset(s);
  }
  return written;
}

// May open a transaction of its own when the rows are already committed, so a commit() has to
// follow for the indexes to last.
void SQLiteWriter::finish() {
  if (!table_.hasIndexes()) return;
  if (!inTxn_) begin();
  table_.buildIndexes();
}

void SQLiteWriter::commit() {
  if (inTxn_) {
    exec(db_, "COMMIT");
    inTxn_ = false;
    // The counter is shared with whoever created the writer, and may be absent.
    if (commits_) ++*commits_;
  }
}

void SQLiteWriter::rollback() {
  if (inTxn_) {
    inTxn_ = false;
    // The result is ignored: SQLite ends the transaction by itself after some errors, such as a
    // full disk, and ROLLBACK then only reports that none is open.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void SQLiteWriter::begin() {
  // IMMEDIATE takes the write lock now, so another writer is met here and not in the middle of the
  // rows.
  exec(db_, "BEGIN IMMEDIATE");
  inTxn_ = true;
}

// Without `copy` SQLite keeps the pointer, so the bytes must stay in place until the statement has
// run. That holds for batch data, but not for scratch_, which the next value overwrites.
void SQLiteWriter::bindText(sqlite3_stmt* s, int i, std::string_view t, bool copy) {
  sqlite3_bind_text64(s, i, t.data(), t.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC,
                      SQLITE_UTF8);
}

// SQLite turns a bound NaN into NULL and would format a number for a text column itself, so both
// are passed as the pump's own text. Negative zero goes as text only to columns that leave text
// unconverted.
void SQLiteWriter::bindReal(sqlite3_stmt* s, int i, double d, Affinity a) {
  bool negZero = d == 0 && std::signbit(d);
  if (std::isnan(d) || a == Affinity::Text ||
      (negZero && (a == Affinity::None || a == Affinity::ExactNumber))) {
    scratch_.clear();
    appendDouble(scratch_, d);
    return bindText(s, i, scratch_, true);
  }
  sqlite3_bind_double(s, i, d);
}

bool SQLiteWriter::refuse(std::size_t c, std::string what) {
  error_ = "column \"" + colNames_[c] + "\": " + what;
  return false;
}

// `i` is the statement's parameter and `c` the loaded column, which differ in statements of
// several rows. It returns false only through refuse(), with the reason in error_.
bool SQLiteWriter::bind(sqlite3_stmt* s, int i, const RowBatch& batch, const Cell& cell,
                        std::size_t c) {
  const Affinity a = affinity_[c];
  switch (cell.kind) {
    case ValueKind::Null:
      sqlite3_bind_null(s, i);
      return true;
    case ValueKind::Int:
    case ValueKind::Bool:
      sqlite3_bind_int64(s, i, cell.i);
      return true;
    case ValueKind::Real:
      bindReal(s, i, cell.d, a);
      return true;
    case ValueKind::Blob: {
      auto b = batch.bytes(cell);
      sqlite3_bind_blob64(s, i, b.data(), b.size(), SQLITE_STATIC);
      return true;
    }
    case ValueKind::Text:
      break;
  }
  auto t = batch.bytes(cell);
  std::int64_t v;
  double d;
  switch (a) {
    case Affinity::Integer:
    case Affinity::Numeric:
    case Affinity::ExactNumber:
      // Integers are tried first, then doubles that hold the number exactly. A decimal of 30
      // digits fits neither: NUMERIC_BLOB keeps it as text below, while an INTEGER or NUMERIC
      // column refuses the row.
      if (parseInt64(t, v)) return sqlite3_bind_int64(s, i, v), true;
      if (parseExactDouble(t, d)) return bindReal(s, i, d, a), true;
      // SQLite would turn any other number into the nearest double.
      if (a != Affinity::ExactNumber && isDecimalNumber(t))
        return refuse(
            c, std::string(t.substr(0, 40)) + " cannot be stored exactly in a column of this type");
      break;
    case Affinity::Real:
      // Unlike the exact types above, a REAL column accepts whatever double the text parses to.
      if (parseDouble(t, d)) return bindReal(s, i, d, a), true;
      break;
    case Affinity::Blob:
      // The decoded bytes are copied because scratch_ is reused for the next value.
      if (decodeHexBytes(t, scratch_))
        return sqlite3_bind_blob64(s, i, scratch_.data(), scratch_.size(), SQLITE_TRANSIENT), true;
      break;
    case Affinity::Text:
    case Affinity::None:
      break;
  }
  // Text that is no number also ends here, such as a date in a DATE column, whose affinity is
  // Numeric.
  bindText(s, i, t);
  return true;
}

// Besides returning the clause it sets up the counting: merging_, tableBase_, keyColumns_, and
// either the key lookup or the update hook. It therefore runs once, and not at all when a conflict
// is to be an error.
std::string SQLiteWriter::upsertClause(const std::vector<std::string>& parts,
                                       const std::string& tableName, const WriteOptions& options) {
  std::vector<std::string> key;
  {
    Stmt pk = prepare(db_, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk");
    SQLiteTableMaker::bindParts(pk.get(), parts);
    while (sqlite3_step(pk.get()) == SQLITE_ROW)
      key.push_back(reinterpret_cast<const char*>(sqlite3_column_text(pk.get(), 0)));
  }
  const std::string mode(onConflictName(options.onConflict));
  if (key.empty())
    throw std::runtime_error("Destination table \"" + tableName +
                             "\" has no primary key: " + "ON_CONFLICT " + mode +
                             " needs one to tell the rows it holds already");
  merging_ = true;
  tableBase_ = parts.back();
  std::string set, mine, theirs, lookup;
  // For columns id and name with key id, `set` becomes "name" = excluded."name" and `lookup`
  // becomes WHERE "id" = ?1. The parameter numbers follow the order of keyColumns_, not that of
  // the key.
  for (std::size_t c = 0; c < colNames_.size(); ++c) {
    const std::string q = quoteIdent(colNames_[c]);
    if (SQLiteTableMaker::matchesName(colNames_[c], key)) {
      keyColumns_.push_back(c);
      lookup +=
          (lookup.empty() ? " WHERE " : " AND ") + q + " = ?" + std::to_string(keyColumns_.size());
      continue;
    }
    set += (set.empty() ? "" : ", ") + q + " = excluded." + q;
    mine += (mine.empty() ? "" : ", ") + quoteIdent(tableBase_) + "." + q;
    theirs += (theirs.empty() ? "" : ", ") + std::string("excluded.") + q;
  }
  // The update hook is not called for WITHOUT ROWID tables, so those need the lookup; `wr` is 1
  // for them.
  Stmt kind =
      prepare(db_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = coalesce(?2, 'main')");
  SQLiteTableMaker::bindParts(kind.get(), parts);
  if (sqlite3_step(kind.get()) == SQLITE_ROW && sqlite3_column_int(kind.get(), 0) == 1) {
    // A lookup by part of the key could find a different row and count an insert as an update.
    if (keyColumns_.size() != key.size())
      throw std::runtime_error("Destination table \"" + tableName + "\": ON_CONFLICT " + mode +
                               " needs the source to give every column of its primary key");
    keyProbe_ = prepare(db_, "SELECT 1 FROM " + qualifiedName(tableName, false) + lookup);
  } else {
    sqlite3_update_hook(db_, &SQLiteWriter::onRowChange, this);
  }
  const std::string clause = " ON CONFLICT (" + columnList(key) + ") DO ";
  // If the source gives key columns only, there is nothing to update, and an update mode ends in
  // DO NOTHING too. Otherwise IS NOT compares whole rows with NULL as a value, so identical rows
  // count as skipped.
  if (options.onConflict == OnConflict::Skip || set.empty()) return clause + "NOTHING";
  // A row that is already as the source has it is left alone.
  return clause + "UPDATE SET " + set + " WHERE (" + mine + ") IS NOT (" + theirs + ")";
}

void SQLiteWriter::onRowChange(void* self, int op, const char*, const char* table, sqlite3_int64) {
  auto* w = static_cast<SQLiteWriter*>(self);
  // The hook reports changes to other tables on the connection as well, such as those a trigger
  // writes to.
  if (!common::ascii::iequals(table, w->tableBase_)) return;
  if (op == SQLITE_INSERT) ++w->inserted_;
  if (op == SQLITE_UPDATE) ++w->changed_;
}

// `before` holds the counters from before the statement. If 50 rows raised them by 30 inserted and
// 5 changed, 15 are reported as skipped and 35 returned. Without merging each row of a successful
// statement was inserted.
std::int64_t SQLiteWriter::counted(std::size_t rows, std::pair<std::int64_t, std::int64_t> before) {
  if (!merging_) return static_cast<std::int64_t>(rows);
  const std::int64_t inserted = inserted_ - before.first, changed = changed_ - before.second;
  report_.addSkipped(static_cast<std::int64_t>(rows) - inserted - changed);
  report_.addUpdated(changed);
  return inserted + changed;
}

}  // namespace orv::pump
