// SQLite connections: the database setting names an existing database file. Reads go through one
// prepared SELECT; writes through one prepared INSERT, inside a transaction that lasts
// until the engine commits.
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
#include "datapump/connections/engine_connection.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_expression.h"
#include "datapump/connections/schema_text.h"
#include "datapump/connections/sqlite_schema.h"
#include "storage/sqlite_file.h"

namespace orv::pump {
namespace {

bool has(std::string_view decl, std::string_view word) {
  return common::ascii::upper(decl).find(word) != std::string::npos;
}

// The declared type of the numeric columns the pump creates: BLOB affinity, so that SQLite
// keeps each value as it is bound (a number where a double holds it exactly, else the
// source's text), where NUMERIC affinity would turn every numeric text into a double.
constexpr const char* kExactNumberDecl = "NUMERIC_BLOB";

bool isExactNumberDecl(std::string_view decl) {
  return (has(decl, "NUMERIC") || has(decl, "DECIMAL")) && has(decl, "BLOB");
}

// Declared type text to the pump's column type, following SQLite's affinity rules and
// the common names for booleans and dates.
ColumnType typeFromDecl(const char* declText) {
  if (!declText || !*declText) return ColumnType::Unknown;
  std::string_view decl(declText);
  if (isExactNumberDecl(decl)) return ColumnType::Numeric;
  if (has(decl, "BOOL")) return ColumnType::Bool;
  if (has(decl, "INT")) return ColumnType::Int;
  if (has(decl, "CHAR") || has(decl, "CLOB") || has(decl, "TEXT")) return ColumnType::Text;
  if (has(decl, "BLOB") || has(decl, "BYTEA") || has(decl, "BINARY")) return ColumnType::Blob;
  if (has(decl, "REAL") || has(decl, "FLOA") || has(decl, "DOUB")) return ColumnType::Real;
  if (has(decl, "TIMESTAMPTZ") || has(decl, "WITH TIME ZONE")) return ColumnType::TimestampTz;
  if (has(decl, "DATETIME") || has(decl, "TIMESTAMP")) return ColumnType::Timestamp;
  if (has(decl, "DATE")) return ColumnType::Date;
  if (has(decl, "TIME")) return ColumnType::Time;
  return ColumnType::Numeric;
}

std::string declFor(const Column& col) {
  if (col.anyKind) return "";
  switch (col.type) {
    case ColumnType::Int:
      return "INTEGER";
    case ColumnType::Real:
      return "REAL";
    case ColumnType::Numeric:
      return std::string(kExactNumberDecl) +
             (col.precision > 0
                  ? "(" + std::to_string(col.precision) + "," + std::to_string(col.scale) + ")"
                  : "");
    case ColumnType::Text:
      return col.length > 0 ? "VARCHAR(" + std::to_string(col.length) + ")" : "TEXT";
    case ColumnType::Bool:
      return "BOOLEAN";
    case ColumnType::Date:
      return "DATE";
    case ColumnType::Time:
      return "TIME";
    case ColumnType::Timestamp:
      return "TIMESTAMP";
    case ColumnType::TimestampTz:
      return "TIMESTAMPTZ";
    case ColumnType::Blob:
      return "BLOB";
    case ColumnType::Unknown:
      return "";
  }
  return "";
}

// How a destination column treats what is bound to it (SQLite's affinity), so that the
// writer binds what the column will keep exactly: SQLite would convert numeric text to a
// double itself, keeping only 15 digits.
enum class Affinity { Integer, Real, Numeric, ExactNumber, Text, Blob, None };

Affinity affinityOf(std::string_view decl) {
  if (trimView(decl).empty()) return Affinity::None;
  if (isExactNumberDecl(decl)) return Affinity::ExactNumber;
  if (has(decl, "INT")) return Affinity::Integer;
  if (has(decl, "CHAR") || has(decl, "CLOB") || has(decl, "TEXT")) return Affinity::Text;
  if (has(decl, "BLOB") || has(decl, "BYTEA") || has(decl, "BINARY")) return Affinity::Blob;
  if (has(decl, "REAL") || has(decl, "FLOA") || has(decl, "DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

using storage::sqlite::exec;
using storage::sqlite::prepare;
using Stmt = storage::sqlite::Statement;

// The analyser's row count when there is one, else the span of the rowids: two lookups in
// the table's tree, where a count would read all of it. -1 when neither is known.
std::int64_t estimateRows(sqlite3* db, const std::string& table) {
  auto parts = splitQualifiedName(table);
  try {
    Stmt stat =
        prepare(db, "SELECT stat FROM " + (parts.size() == 2 ? quoteIdent(parts[0]) + "." : "") +
                        "sqlite_stat1 WHERE tbl = ?1 AND idx IS NULL");
    sqlite3_bind_text(stat.get(), 1, parts.back().c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stat.get()) == SQLITE_ROW && sqlite3_column_text(stat.get(), 0))
      return std::atoll(reinterpret_cast<const char*>(sqlite3_column_text(stat.get(), 0)));
  } catch (const std::exception&) {
    // no statistics
  }
  try {
    // Each on its own: SQLite reads a lone min() or max() of the rowid from one end of the
    // tree, but scans the whole table for the two in one SELECT.
    Stmt span = prepare(db, "SELECT (SELECT max(rowid) FROM " + table +
                                ") - (SELECT min(rowid) FROM " + table + ") + 1");
    if (sqlite3_step(span.get()) == SQLITE_ROW &&
        sqlite3_column_type(span.get(), 0) == SQLITE_INTEGER)
      return sqlite3_column_int64(span.get(), 0);
    return 0;
  } catch (const std::exception&) {
    return -1;  // WITHOUT ROWID
  }
}

class SQLiteReader : public RowReader {
 public:
  SQLiteReader(sqlite3* db, const std::string& sourceName, bool unquoted) : db_(db) {
    bool query = isQuery(sourceName);
    std::string sql =
        query ? trimQuery(sourceName) : "SELECT * FROM " + qualifiedName(sourceName, unquoted);
    const char* tail = nullptr;
    try {
      stmt_ = prepare(db, sql, &tail);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(query ? "Source query \"" : "Source table \"") +
                               sourceName + "\" cannot be read: " + e.what());
    }
    if (tail && !trimView(tail).empty())
      throw std::runtime_error("Source query \"" + sourceName + "\" holds more than one statement");
    if (!sqlite3_stmt_readonly(stmt_.get()))
      throw std::runtime_error("Source query \"" + sourceName + "\" would change the database");
    int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      const char* decl = sqlite3_column_decltype(stmt_.get(), i);
      Column col;
      col.name = sqlite3_column_name(stmt_.get(), i);
      col.type = typeFromDecl(decl);
      col.declType = decl ? decl : "";
      // A table column declared without a type holds values of every kind; an expression
      // of a query has no declared type either and is typed from its first values.
      if (col.type == ColumnType::Unknown && sqlite3_column_table_name(stmt_.get(), i)) {
        col.type = ColumnType::Text;
        col.anyKind = true;
      }
      readTypeSize(col.declType, col);
      columns_.push_back(std::move(col));
    }
    if (!query) {
      table_ = qualifiedName(sourceName, unquoted);
      readSchema(splitQualifiedName(sourceName));
      estimate_ = estimateRows(db_, table_);
    }
  }

  const std::vector<Column>& columns() const override { return columns_; }
  const TableSchema* schema() const override { return hasSchema_ ? &schema_ : nullptr; }
  std::int64_t rowEstimate() const override { return estimate_; }

  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    if (table_.empty() || schema_.primaryKey.empty() || rowNo_ > 0) return false;
    stmt_ = prepare(db_, "SELECT * FROM " + table_ + keyOrderClause(schema_.primaryKey, after));
    return true;
  }

  bool next(RowBatch& batch) override {
    if (done_) return false;
    sqlite3_stmt* s = stmt_.get();
    const std::size_t n = columns_.size();
    while (!batch.full()) {
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        done_ = true;
        return false;
      }
      if (rc != SQLITE_ROW)
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + storage::sqlite::errorText(db_));
      Cell* cells = batch.addRow(++rowNo_);
      for (std::size_t c = 0; c < n; ++c) {
        // The column's value object is read directly: this thread is the connection's
        // only user while the transfer runs, and it saves a checked call per access.
        sqlite3_value* v = sqlite3_column_value(s, static_cast<int>(c));
        Cell& cell = cells[c];
        switch (sqlite3_value_type(v)) {
          case SQLITE_INTEGER:
            cell.kind = ValueKind::Int;
            cell.i = sqlite3_value_int64(v);
            break;
          case SQLITE_FLOAT:
            cell.kind = ValueKind::Real;
            cell.d = sqlite3_value_double(v);
            break;
          case SQLITE_TEXT: {
            const unsigned char* p = sqlite3_value_text(v);
            batch.setBytes(cell, ValueKind::Text, p,
                           static_cast<std::size_t>(sqlite3_value_bytes(v)));
            break;
          }
          case SQLITE_BLOB: {
            const void* p = sqlite3_value_blob(v);
            batch.setBytes(cell, ValueKind::Blob, p,
                           static_cast<std::size_t>(sqlite3_value_bytes(v)));
            break;
          }
          default:
            break;  // null
        }
      }
    }
    return true;
  }

 private:
  // Binds table and schema name to a pragma function query: no name becomes SQL text.
  Stmt pragma(const char* sql, const std::vector<std::string>& parts, const std::string& object) {
    Stmt st = prepare(db_, sql);
    sqlite3_bind_text(st.get(), 1, object.data(), static_cast<int>(object.size()),
                      SQLITE_TRANSIENT);
    if (parts.size() == 2)
      sqlite3_bind_text(st.get(), 2, parts[0].data(), static_cast<int>(parts[0].size()),
                        SQLITE_TRANSIENT);
    return st;
  }

  static std::string text(sqlite3_stmt* st, int i) {
    const unsigned char* p = sqlite3_column_text(st, i);
    return p ? reinterpret_cast<const char*>(p) : "";
  }

  std::vector<std::string> primaryKeyOf(const std::vector<std::string>& parts,
                                        const std::string& table) {
    std::vector<std::pair<int, std::string>> pk;
    Stmt info = pragma("SELECT name, pk FROM pragma_table_info(?1, ?2) WHERE pk > 0", parts, table);
    while (sqlite3_step(info.get()) == SQLITE_ROW)
      pk.emplace_back(sqlite3_column_int(info.get(), 1), text(info.get(), 0));
    std::sort(pk.begin(), pk.end());
    std::vector<std::string> out;
    for (auto& p : pk) out.push_back(p.second);
    return out;
  }

  // The CREATE statement of a table or an index as the schema table keeps it; empty for
  // an index SQLite made itself (a UNIQUE constraint's).
  std::string createText(const std::vector<std::string>& parts, const char* type,
                         const std::string& name) {
    std::string from = (parts.size() == 2 ? quoteIdent(parts[0]) + "." : "") + "sqlite_schema";
    Stmt st =
        prepare(db_, "SELECT sql FROM " + from + " WHERE type = ?1 AND name = ?2 COLLATE NOCASE");
    sqlite3_bind_text(st.get(), 1, type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st.get(), 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st.get()) == SQLITE_ROW ? text(st.get(), 0) : "";
  }

  static ForeignKeyAction actionOf(const std::string& sql) {
    std::string upper = common::ascii::upper(sql);
    if (upper == "RESTRICT") return ForeignKeyAction::Restrict;
    if (upper == "CASCADE") return ForeignKeyAction::Cascade;
    if (upper == "SET NULL") return ForeignKeyAction::SetNull;
    if (upper == "SET DEFAULT") return ForeignKeyAction::SetDefault;
    return ForeignKeyAction::NoAction;
  }

  // A column declared SMALLINT or INT2 is said to be of 2 bytes when its values fit them:
  // SQLite holds 8-byte integers in any integer column, and a destination of the declared
  // size would refuse the others.
  bool fitsTwoBytes(const std::string& column) {
    Stmt st = prepare(db_, "SELECT EXISTS (SELECT 1 FROM " + table_ + " WHERE typeof(" +
                               quoteIdent(column) + ") = 'integer' AND " + quoteIdent(column) +
                               " NOT BETWEEN -32768 AND 32767)");
    return sqlite3_step(st.get()) == SQLITE_ROW && sqlite3_column_int(st.get(), 0) == 0;
  }

  void readSchema(const std::vector<std::string>& parts) {
    if (parts.empty() || parts.size() > 2) return;
    const std::string& table = parts.back();
    schema_.dialect = SqlDialect::SQLite;
    // What the catalog's pragmas do not tell is in the table's CREATE TABLE text.
    const sqlite::TableText created = sqlite::parseCreateTable(createText(parts, "table", table));
    auto columnText = [&](const std::string& name) -> const sqlite::ColumnText* {
      for (const auto& c : created.columns)
        if (common::ascii::iequals(c.name, name)) return &c;
      return nullptr;
    };
    schema_.primaryKey = primaryKeyOf(parts, table);
    Stmt info =
        pragma("SELECT name, \"notnull\", dflt_value, hidden FROM pragma_table_xinfo(?1, ?2)",
               parts, table);
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
      std::string name = text(info.get(), 0);
      const int hidden = sqlite3_column_int(info.get(), 3);
      const sqlite::ColumnText* ct = columnText(name);
      for (auto& col : columns_) {
        if (col.name != name) continue;
        col.notNull = sqlite3_column_int(info.get(), 1) != 0;
        const std::string dflt = text(info.get(), 2);
        col.defaultValue = portableDefault(dflt);
        // Any other default (a function call, an expression) goes as written, for the
        // destination to carry or to log.
        if (col.defaultValue.empty() && !dflt.empty() && dflt != "NULL")
          col.defaultExpression = dflt;
        if ((hidden == 2 || hidden == 3) && ct && !ct->generated.empty()) {
          col.generated = ct->generated;
          col.generatedStored = hidden == 3;
        }
        // An INTEGER PRIMARY KEY of a rowid table is the rowid: SQLite numbers its rows
        // with it, with or without AUTOINCREMENT.
        const bool rowidKey = !created.withoutRowid && schema_.primaryKey.size() == 1 &&
                              schema_.primaryKey[0] == name &&
                              common::ascii::iequals(trimView(col.declType), "INTEGER");
        col.autoIncrement = rowidKey || (ct && ct->autoIncrement);
        col.reusesNumbers = rowidKey && !(ct && ct->autoIncrement);
        if (col.type == ColumnType::Int) {
          std::string decl = common::ascii::upper(trimView(col.declType));
          if ((decl == "SMALLINT" || decl == "INT2") && fitsTwoBytes(name)) col.intBytes = 2;
        }
      }
    }
    schema_.checks = created.checks;

    Stmt list = pragma(
        "SELECT name, \"unique\", partial FROM pragma_index_list(?1, ?2) WHERE origin <> 'pk'",
        parts, table);
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      IndexDef ix;
      ix.name = text(list.get(), 0);
      ix.unique = sqlite3_column_int(list.get(), 1) != 0;
      const bool partial = sqlite3_column_int(list.get(), 2) != 0;
      std::vector<std::string> indexParts = parts;
      indexParts.back() = ix.name;
      Stmt cols =
          pragma("SELECT cid, name FROM pragma_index_xinfo(?1, ?2) WHERE key ORDER BY seqno", parts,
                 ix.name);
      std::vector<int> cids;
      while (sqlite3_step(cols.get()) == SQLITE_ROW) {
        cids.push_back(sqlite3_column_int(cols.get(), 0));
        ix.columns.push_back(cids.back() < 0 ? "" : text(cols.get(), 1));
      }
      if (ix.columns.empty()) continue;
      const bool expressions = std::any_of(cids.begin(), cids.end(), [](int c) { return c < 0; });
      if (expressions || partial) {
        // Parts over expressions (cid -2; -1 is the rowid) and the predicate are only in
        // the CREATE INDEX text.
        const sqlite::IndexText created =
            sqlite::parseCreateIndex(createText(parts, "index", ix.name));
        if (created.parts.size() != ix.columns.size())
          throw std::runtime_error("The definition of index \"" + ix.name + "\" of \"" + table +
                                   "\" cannot be read");
        if (expressions) {
          ix.expressions.resize(ix.columns.size());
          for (std::size_t i = 0; i < cids.size(); ++i)
            if (cids[i] < 0) ix.expressions[i] = created.parts[i];
        }
        ix.where = created.where;
      }
      schema_.indexes.push_back(std::move(ix));
    }

    Stmt fks = pragma(
        "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM "
        "pragma_foreign_key_list(?1, ?2) ORDER BY id, seq",
        parts, table);
    int lastId = -1;
    bool toPk = false;
    auto close = [&] {
      if (toPk && !schema_.foreignKeys.empty()) {
        auto& fk = schema_.foreignKeys.back();
        std::vector<std::string> refParts = parts;
        refParts.back() = fk.refTable;
        fk.refColumns = primaryKeyOf(refParts, fk.refTable);
      }
      toPk = false;
    };
    while (sqlite3_step(fks.get()) == SQLITE_ROW) {
      int id = sqlite3_column_int(fks.get(), 0);
      if (id != lastId) {
        close();
        lastId = id;
        ForeignKeyDef fk;
        fk.name = "fk" + std::to_string(id);
        fk.refTable = text(fks.get(), 1);
        fk.onUpdate = actionOf(text(fks.get(), 4));
        fk.onDelete = actionOf(text(fks.get(), 5));
        schema_.foreignKeys.push_back(std::move(fk));
      }
      auto& fk = schema_.foreignKeys.back();
      fk.columns.push_back(text(fks.get(), 2));
      if (sqlite3_column_type(fks.get(), 3) == SQLITE_NULL)
        toPk = true;  // refers to the parent's primary key
      else
        fk.refColumns.push_back(text(fks.get(), 3));
    }
    close();
    // Names and deferral are only in the CREATE TABLE text: matched by columns and table.
    std::vector<bool> used(created.foreignKeys.size());
    for (auto& fk : schema_.foreignKeys) {
      for (std::size_t k = 0; k < created.foreignKeys.size(); ++k) {
        const auto& t = created.foreignKeys[k];
        if (used[k] || !common::ascii::iequals(t.refTable, fk.refTable) ||
            t.columns.size() != fk.columns.size() ||
            !std::equal(t.columns.begin(), t.columns.end(), fk.columns.begin(),
                        [](const std::string& a, const std::string& b) {
                          return common::ascii::iequals(a, b);
                        }))
          continue;
        used[k] = true;
        if (!t.name.empty()) fk.name = t.name;
        fk.deferrable = t.deferrable;
        fk.initiallyDeferred = t.initiallyDeferred;
        break;
      }
    }
    hasSchema_ = true;
  }

  sqlite3* db_;
  Stmt stmt_;
  std::string table_;  // SQL name of a table source
  std::vector<Column> columns_;
  TableSchema schema_;
  bool hasSchema_ = false;
  std::int64_t rowNo_ = 0;
  std::int64_t estimate_ = -1;
  bool done_ = false;
};

class SQLiteWriter : public RowWriter {
 public:
  SQLiteWriter(sqlite3* db, const std::string& tableName, const std::vector<Column>& source,
               const WriteOptions& options, bool unquoted, std::shared_ptr<int> commits)
      : db_(db), commits_(std::move(commits)), key_(options.rowKey) {
    std::string table = qualifiedName(tableName, unquoted);
    begin();
    try {
      auto parts = splitQualifiedName(tableName);
      if (parts.size() > 2)
        throw std::runtime_error("Destination table \"" + tableName + "\" has too many name parts");
      std::vector<std::string> names, decls, generated;
      readTableInfo(parts, names, decls, generated);
      if (names.empty() && generated.empty()) {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        createTable(table, tableName, parts, source, options.schema);
        createdTable_ = true;
        readTableInfo(parts, names, decls, generated);
      } else if (options.completeSchema && options.schema) {
        // A resumed run: build what the stopped run did not get to.
        queueIndexes(*options.schema, parts, indexedColumns(parts), false, source);
      }
      if (options.emptyTables) exec(db_, ("DELETE FROM " + table).c_str());
      // Columns the table computes itself take no values: the source's are left out.
      std::vector<Column> loaded;
      for (std::size_t i = 0; i < source.size(); ++i) {
        if (matchesName(source[i].name, generated)) {
          // A generated column the writer created from the source's is no loss.
          if (!matchesName(source[i].name, createdGenerated_))
            leftOut(tableName, "column \"" + source[i].name + "\"",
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
      for (std::size_t rows : {kRowsPerInsert, kRowsPerShortInsert}) {
        rows = std::min(rows, limit / map.size());
        if (keyProbe_ || rows <= 1 || (!inserts_.empty() && inserts_.back().rows <= rows)) continue;
        std::string many = head;
        for (std::size_t r = 0; r < rows; ++r) many += (r ? ", " : "") + tuple;
        inserts_.push_back({rows, prepare(db_, many + upsert)});
      }
    } catch (...) {
      rollback();
      throw;
    }
  }

  ~SQLiteWriter() override {
    if (merging_) sqlite3_update_hook(db_, nullptr, nullptr);
    if (inTxn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    if (!inTxn_) begin();
    return writeFrom(0, batch, from, to, sink);
  }

  // Rows [from, to) through the multi-row statements from inserts_[tier] on, then one at a
  // time. A statement that fails undid itself: its rows go again through the shorter ones,
  // so that a refused row costs a long statement only its own short one.
  std::int64_t writeFrom(std::size_t tier, const RowBatch& batch, std::size_t from, std::size_t to,
                         RowErrorSink& sink) {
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
        int rc = bound ? sqlite3_step(many) : SQLITE_MISUSE;
        sqlite3_reset(many);
        if (rc == SQLITE_DONE) {
          written += counted(insert.rows, before);
        } else {
          std::tie(inserted_, changed_) = before;
          written += writeFrom(tier + 1, batch, from, from + insert.rows, sink);
        }
        from += insert.rows;
      }
    }
    return written + writeSingly(batch, from, to, sink);
  }

  std::int64_t writeSingly(const RowBatch& batch, std::size_t from, std::size_t to,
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
      if (keyProbe_) {
        sqlite3_stmt* probe = keyProbe_.get();
        bool probed = true;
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
        if (keyProbe_ && sqlite3_changes(db_) > 0) ++(existed ? changed_ : inserted_);
        written += counted(1, before);
      } else {
        std::tie(inserted_, changed_) = before;
        int primary = rc & 0xff;
        std::string msg = storage::sqlite::errorText(db_);
        sqlite3_reset(s);
        // A refused value spoils one row; anything else (disk full, I/O, a lock) ends
        // the transfer.
        if (primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH ||
            primary == SQLITE_TOOBIG || primary == SQLITE_RANGE)
          sink.rowRejected(batch, r, key_, msg);
        else
          throw std::runtime_error("Writing row " + std::to_string(batch.rowNo(r)) +
                                   " failed: " + msg);
      }
      sqlite3_reset(s);
    }
    return written;
  }

  void finish() override {
    if (indexes_.empty()) return;
    if (!inTxn_) begin();
    // Each index under a savepoint of its own: one the file refuses is left out, with
    // the rows and the other indexes kept.
    for (const auto& ix : indexes_) {
      // The source's name where the database has no object of that name; a resumed run
      // finds its own index of this table built already.
      std::string name = ix.name, owner;
      if (name.empty() || common::ascii::upper(name).rfind("SQLITE_", 0) == 0)
        name = ix.table + "_" + (name.empty() ? "index" : name);
      if (nameTaken(ix.schema, name, owner)) {
        std::string base = name;
        bool built = false;
        for (int n = 2; !built && nameTaken(ix.schema, name, owner); ++n) {
          built = common::ascii::iequals(owner, ix.table) && !createdTable_;
          if (!built) name = base + "_" + std::to_string(n);
        }
        if (built) continue;
        renamed(ix.table, ix.what,
                "the database has another object named \"" + base + "\"; the index is named \"" +
                    name + "\"");
      }
      std::string sql = "CREATE " + std::string(ix.unique ? "UNIQUE " : "") + "INDEX " +
                        (ix.schema.empty() ? "" : quoteIdent(ix.schema) + ".") + quoteIdent(name) +
                        ix.body;
      exec(db_, "SAVEPOINT orv5_index");
      if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        exec(db_, "RELEASE orv5_index");
        continue;
      }
      std::string why = storage::sqlite::errorText(db_);
      exec(db_, "ROLLBACK TO orv5_index");
      exec(db_, "RELEASE orv5_index");
      leftOut(ix.table, ix.what, why);
    }
    indexes_.clear();
  }

  void commit() override {
    if (inTxn_) {
      exec(db_, "COMMIT");
      inTxn_ = false;
      if (commits_) ++*commits_;
    }
  }

  void rollback() override {
    if (inTxn_) {
      inTxn_ = false;
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

 private:
  void begin() {
    exec(db_, "BEGIN IMMEDIATE");
    inTxn_ = true;
  }

  static bool matchesName(const std::string& name, const std::vector<std::string>& names) {
    for (const auto& n : names)
      if (common::ascii::iequals(n, name)) return true;
    return false;
  }

  // A part of a created table that the table can do without (a default, a check, a
  // column's generation): tried in the CREATE TABLE and left out when SQLite refuses it.
  struct OptionalPart {
    int column;  // the column it follows; -1 for a table constraint
    std::string sql, what;
    bool generates = false;
  };

  // Runs `sql` under a savepoint; false with the database's message when it fails, and
  // with nothing of it kept unless `keep`.
  bool tryStatement(const std::string& sql, std::string& why, bool keep) {
    exec(db_, "SAVEPOINT orv5_create");
    bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) why = storage::sqlite::errorText(db_);
    if (!ok || !keep) exec(db_, "ROLLBACK TO orv5_create");
    exec(db_, "RELEASE orv5_create");
    return ok;
  }

  // Creates the table of the source's columns with what `schema` (of any source's dialect)
  // says of them that SQLite can express; everything else is left out with a log line.
  // SQLite takes checks, generated columns and foreign keys only in the CREATE TABLE, so
  // a part it refuses is found by trying the parts one by one, then left out.
  void createTable(const std::string& table, const std::string& tableName,
                   const std::vector<std::string>& parts, const std::vector<Column>& source,
                   const TableSchema* schema) {
    static const TableSchema none;
    const TableSchema& sc = schema ? *schema : none;
    const SqlDialect from = sc.dialect;
    std::vector<std::string> names;
    for (const auto& col : source) names.push_back(col.name);
    auto carry = [&](const std::string& expr, std::string_view valueColumn = {}) {
      return carryExpression(expr, from, SqlDialect::SQLite, valueColumn, names);
    };
    // SQLite numbers the rows of a table through an INTEGER PRIMARY KEY of one column;
    // AUTOINCREMENT keeps it past the highest number ever used, as the sources' own
    // numbering does.
    int numbered = -1;
    for (std::size_t i = 0; i < source.size(); ++i)
      if (sc.primaryKey.size() == 1 && source[i].name == sc.primaryKey[0] &&
          source[i].autoIncrement && source[i].type == ColumnType::Int)
        numbered = static_cast<int>(i);
    std::vector<std::string> defs;
    std::vector<OptionalPart> optional;
    int comments = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
      const Column& col = source[i];
      const int at = static_cast<int>(i);
      const std::string name = quoteIdent(col.name);
      const std::string label = "column \"" + col.name + "\"";
      const TypeDef* type = col.typeName.empty() ? nullptr : sc.type(col.typeName);
      const TypeDef* domain = type && !type->isEnum() ? type : nullptr;
      std::string def = name;
      std::string decl = !col.enumValues.empty() ? "TEXT" : declFor(col);
      // AUTOINCREMENT costs a write of sqlite_sequence per row: only where the source's
      // numbering never gives a number again.
      if (at == numbered)
        decl = col.reusesNumbers ? "INTEGER PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
      if (!decl.empty()) def += " " + decl;
      if (col.notNull || (domain && domain->notNull)) def += " NOT NULL";
      defs.push_back(std::move(def));
      if (!col.comment.empty()) ++comments;
      if (col.autoIncrement && at != numbered)
        leftOut(tableName, "numbering of " + label,
                "SQLite numbers only an integer primary key of one column; the column "
                "holds the loaded values");
      std::string dflt = col.defaultValue;
      if (dflt.empty() && domain) dflt = portableDefault(domain->defaultValue);
      if (!col.generated.empty()) {
        CarriedExpression e = carry(col.generated);
        if (e)
          optional.push_back({at,
                              "GENERATED ALWAYS AS (" + e.sql + ") " +
                                  (col.generatedStored ? "STORED" : "VIRTUAL"),
                              "generation of " + label + " (" + col.generated + ")", true});
        else
          leftOut(tableName, "generation of " + label + " (" + col.generated + ")",
                  e.why + "; the column holds the source's values");
      } else if (!dflt.empty()) {
        optional.push_back({at, "DEFAULT " + dflt, "default " + dflt + " of " + label});
      } else if (!col.defaultExpression.empty() && !col.autoIncrement) {
        const std::string what = "default " + col.defaultExpression + " of " + label;
        if (CarriedExpression e = carry(col.defaultExpression))
          optional.push_back({at, "DEFAULT (" + e.sql + ")", what});
        else
          leftOut(tableName, what, e.why);
      }
      if (!col.enumValues.empty() && col.enumSet) {
        leftOut(tableName, "check of the SET values of " + label,
                "SQLite has no check for a comma-separated subset of values; the column is "
                "plain TEXT");
      } else if (!col.enumValues.empty()) {
        std::string list;
        for (const auto& v : col.enumValues)
          list += (list.empty() ? "" : ",") + sqlite::quoteLiteral(v);
        optional.push_back(
            {at, "CHECK (" + name + " IN (" + list + "))", "check of the enumeration of " + label});
      }
      if (domain) {
        for (const auto& ck : domain->checks) {
          std::string what = "check " + (ck.name.empty() ? "" : "\"" + ck.name + "\" ") +
                             "of domain \"" + domain->name + "\" of " + label + " (" +
                             ck.expression + ")";
          CarriedExpression e = carry(ck.expression, col.name);
          if (e)
            optional.push_back({at, "CHECK (" + e.sql + ")", what});
          else
            leftOut(tableName, what, e.why);
        }
      }
    }
    std::string keys;
    if (!sc.primaryKey.empty() && numbered < 0)
      keys += ", PRIMARY KEY (" + columnList(sc.primaryKey) + ")";
    for (const auto& ix : sc.indexes)
      if (ix.unique && ix.plain() && !ix.fullText)
        keys += ", UNIQUE (" + columnList(ix.columns) + ")";
    for (const auto& ck : sc.checks) {
      std::string what =
          "check " + (ck.name.empty() ? "" : "\"" + ck.name + "\" ") + "(" + ck.expression + ")";
      CarriedExpression e = carry(ck.expression);
      if (!e) {
        leftOut(tableName, what, e.why);
        continue;
      }
      optional.push_back({-1,
                          (ck.name.empty() ? "" : "CONSTRAINT " + quoteIdent(ck.name) + " ") +
                              "CHECK (" + e.sql + ")",
                          what});
    }
    // SQLite cannot add a foreign key later; it checks them only when asked to, so the
    // tables they point to need not exist yet.
    std::string fks;
    for (const auto& fk : sc.foreignKeys) {
      // The names SQLite's reader gives keys that have none are not written back.
      bool ownName =
          !fk.name.empty() && !(from == SqlDialect::SQLite && fk.name.rfind("fk", 0) == 0 &&
                                fk.name.find_first_not_of("0123456789", 2) == std::string::npos);
      fks += std::string(", ") + (ownName ? "CONSTRAINT " + quoteIdent(fk.name) + " " : "") +
             "FOREIGN KEY (" + columnList(fk.columns) + ") REFERENCES " +
             quoteIdent(splitQualifiedName(fk.refTable).back()) + " (" + columnList(fk.refColumns) +
             ")";
      if (fk.onDelete != ForeignKeyAction::NoAction)
        fks += " ON DELETE " + std::string(foreignKeyActionSql(fk.onDelete));
      if (fk.onUpdate != ForeignKeyAction::NoAction)
        fks += " ON UPDATE " + std::string(foreignKeyActionSql(fk.onUpdate));
      if (fk.deferrable)
        fks += fk.initiallyDeferred ? " DEFERRABLE INITIALLY DEFERRED"
                                    : " DEFERRABLE INITIALLY IMMEDIATE";
    }
    auto render = [&](const std::vector<bool>& on) {
      std::string ddl = "CREATE TABLE " + table + " (";
      for (std::size_t i = 0; i < defs.size(); ++i) {
        ddl += (i ? ", " : "") + defs[i];
        for (std::size_t k = 0; k < optional.size(); ++k)
          if (on[k] && optional[k].column == static_cast<int>(i)) ddl += " " + optional[k].sql;
      }
      ddl += keys;
      for (std::size_t k = 0; k < optional.size(); ++k)
        if (on[k] && optional[k].column < 0) ddl += ", " + optional[k].sql;
      return ddl + fks + ")";
    };
    std::vector<bool> on(optional.size(), true);
    std::string why;
    if (!tryStatement(render(on), why, true)) {
      for (std::size_t k = 0; k < optional.size(); ++k) {
        std::vector<bool> one(optional.size(), false);
        one[k] = true;
        std::string refused;
        if (tryStatement(render(one), refused, false)) continue;
        on[k] = false;
        leftOut(tableName, optional[k].what,
                refused + (optional[k].generates ? "; the column holds the source's values" : ""));
      }
      if (!tryStatement(render(on), why, true)) {
        // Parts SQLite takes one by one but not together.
        for (std::size_t k = 0; k < optional.size(); ++k)
          if (on[k]) leftOut(tableName, optional[k].what, why);
        on.assign(optional.size(), false);
        exec(db_, render(on).c_str());
      }
    }
    for (std::size_t k = 0; k < optional.size(); ++k)
      if (on[k] && optional[k].generates)
        createdGenerated_.push_back(source[static_cast<std::size_t>(optional[k].column)].name);
    if (comments > 0 || !sc.comment.empty()) {
      std::string cols = std::to_string(comments) + (comments == 1 ? " column" : " columns");
      leftOut(tableName,
              sc.comment.empty() ? "comments of " + cols
              : comments         ? "comments of the table and " + cols
                                 : "comment of the table",
              "SQLite keeps no comments");
    }
    queueIndexes(sc, parts, {}, true, source);
  }

  // The secondary indexes of `schema` that `existing` (column lists) does not hold yet, to
  // be built by finish(); a full-text index is left out at once, and so is an index over
  // an expression or with a predicate that does not carry over to SQLite. A table created
  // with the schema has its plain unique ones as constraints already.
  void queueIndexes(const TableSchema& schema, const std::vector<std::string>& parts,
                    const std::vector<std::vector<std::string>>& existing, bool created,
                    const std::vector<Column>& source) {
    const std::string& table = parts.back();
    std::vector<std::string> names;
    for (const auto& col : source) names.push_back(col.name);
    for (const auto& ix : schema.indexes) {
      std::string shown, keyParts;
      for (std::size_t i = 0; i < ix.columns.size(); ++i) {
        bool expr = i < ix.expressions.size() && !ix.expressions[i].empty();
        shown += (i ? ", " : "") + (expr ? ix.expressions[i] : quoteIdent(ix.columns[i]));
      }
      std::string what = std::string(ix.fullText ? "full-text " : "") + "index \"" + ix.name +
                         "\" (" + shown + ")" + (ix.where.empty() ? "" : " WHERE " + ix.where);
      if (ix.fullText) {
        leftOut(table, what,
                "SQLite has no full-text index (its full-text tables are virtual tables of "
                "their own)");
        continue;
      }
      if (ix.plain() && ix.unique && created) continue;
      if (ix.plain() && std::find(existing.begin(), existing.end(), ix.columns) != existing.end())
        continue;
      std::string why;
      for (std::size_t i = 0; i < ix.columns.size() && why.empty(); ++i) {
        bool expr = i < ix.expressions.size() && !ix.expressions[i].empty();
        if (!expr) {
          keyParts += (i ? ", " : "") + quoteIdent(ix.columns[i]);
          continue;
        }
        CarriedExpression e =
            carryExpression(ix.expressions[i], schema.dialect, SqlDialect::SQLite, {}, names);
        if (e)
          keyParts += (i ? ", " : "") + e.sql;
        else
          why = e.why;
      }
      std::string where;
      if (why.empty() && !ix.where.empty()) {
        CarriedExpression e =
            carryExpression(ix.where, schema.dialect, SqlDialect::SQLite, {}, names);
        if (e)
          where = " WHERE " + e.sql;
        else
          why = e.why;
      }
      if (!why.empty()) {
        leftOut(table, what, why);
        continue;
      }
      indexes_.push_back({ix.name, ix.unique, parts.size() == 2 ? parts[0] : "",
                          " ON " + quoteIdent(table) + " (" + keyParts + ")" + where, table, what});
    }
  }

  // The table an object of this name belongs to, when the database has one (index, table,
  // view and trigger names are one namespace per database).
  bool nameTaken(const std::string& schemaName, const std::string& name, std::string& owner) {
    Stmt st = prepare(db_, "SELECT tbl_name FROM " +
                               (schemaName.empty() ? "" : quoteIdent(schemaName) + ".") +
                               "sqlite_schema WHERE name = ?1 COLLATE NOCASE");
    sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) != SQLITE_ROW) return false;
    const unsigned char* p = sqlite3_column_text(st.get(), 0);
    owner = p ? reinterpret_cast<const char*>(p) : "";
    return true;
  }

  // The column lists of a table's indexes (its key and UNIQUE constraints included).
  std::vector<std::vector<std::string>> indexedColumns(const std::vector<std::string>& parts) {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> names;
    {
      Stmt list = prepare(db_, "SELECT name FROM pragma_index_list(?1, ?2)");
      bindParts(list.get(), parts);
      while (sqlite3_step(list.get()) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(list.get(), 0);
        names.push_back(p ? reinterpret_cast<const char*>(p) : "");
      }
    }
    for (const auto& index : names) {
      Stmt cols = prepare(db_, "SELECT name FROM pragma_index_info(?1, ?2) ORDER BY seqno");
      std::vector<std::string> indexParts = parts;
      indexParts.back() = index;
      bindParts(cols.get(), indexParts);
      std::vector<std::string> columns;
      while (sqlite3_step(cols.get()) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(cols.get(), 0);
        columns.push_back(p ? reinterpret_cast<const char*>(p) : "");
      }
      out.push_back(std::move(columns));
    }
    // A rowid key has no index of its own, yet is one.
    std::vector<std::string> key;
    {
      Stmt pk = prepare(db_, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk");
      bindParts(pk.get(), parts);
      while (sqlite3_step(pk.get()) == SQLITE_ROW)
        key.push_back(reinterpret_cast<const char*>(sqlite3_column_text(pk.get(), 0)));
    }
    if (!key.empty()) out.push_back(std::move(key));
    return out;
  }

  // Binds table (the last part) and schema to ?1 and ?2: no name becomes SQL text.
  static void bindParts(sqlite3_stmt* st, const std::vector<std::string>& parts) {
    const std::string& table = parts.back();
    sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
    if (parts.size() == 2)
      sqlite3_bind_text(st, 2, parts[0].data(), static_cast<int>(parts[0].size()),
                        SQLITE_TRANSIENT);
  }

  // The table's columns that take values, and apart from them those it generates itself.
  void readTableInfo(const std::vector<std::string>& parts, std::vector<std::string>& names,
                     std::vector<std::string>& decls, std::vector<std::string>& generated) {
    names.clear();
    decls.clear();
    generated.clear();
    // Bound arguments, so that no name from the project becomes SQL text here. Hidden
    // columns 2 and 3 are generated ones (virtual and stored).
    Stmt info = prepare(db_, "SELECT name, type, hidden FROM pragma_table_xinfo(?1, ?2)");
    const std::string& table = parts.back();
    sqlite3_bind_text(info.get(), 1, table.data(), static_cast<int>(table.size()),
                      SQLITE_TRANSIENT);
    if (parts.size() == 2)
      sqlite3_bind_text(info.get(), 2, parts[0].data(), static_cast<int>(parts[0].size()),
                        SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* p = sqlite3_column_text(info.get(), i);
        return std::string(p ? reinterpret_cast<const char*>(p) : "");
      };
      const int hidden = sqlite3_column_int(info.get(), 2);
      if (hidden == 2 || hidden == 3) {
        generated.push_back(text(0));
        continue;
      }
      if (hidden != 0) continue;  // a virtual table's hidden column
      names.push_back(text(0));
      decls.push_back(text(1));
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(storage::sqlite::errorText(db_));
  }

  void bindText(sqlite3_stmt* s, int i, std::string_view t, bool copy = false) {
    sqlite3_bind_text64(s, i, t.data(), t.size(), copy ? SQLITE_TRANSIENT : SQLITE_STATIC,
                        SQLITE_UTF8);
  }

  // A double as the column keeps it exactly: SQLite stores NaN as NULL, drops the sign
  // of -0 and writes reals into text columns with 15 digits, so those go as text.
  void bindReal(sqlite3_stmt* s, int i, double d, Affinity a) {
    bool negZero = d == 0 && std::signbit(d);
    if (std::isnan(d) || a == Affinity::Text ||
        (negZero && (a == Affinity::None || a == Affinity::ExactNumber))) {
      scratch_.clear();
      appendDouble(scratch_, d);
      return bindText(s, i, scratch_, true);
    }
    sqlite3_bind_double(s, i, d);
  }

  bool refuse(std::size_t c, std::string what) {
    error_ = "column \"" + colNames_[c] + "\": " + what;
    return false;
  }

  // False, with error_ naming the column, for a value the column cannot keep exactly.
  bool bind(sqlite3_stmt* s, int i, const RowBatch& batch, const Cell& cell, std::size_t c) {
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
        if (parseInt64(t, v)) return sqlite3_bind_int64(s, i, v), true;
        if (parseExactDouble(t, d)) return bindReal(s, i, d, a), true;
        // SQLite would turn any other number into the nearest double.
        if (a != Affinity::ExactNumber && isDecimalNumber(t))
          return refuse(c, std::string(t.substr(0, 40)) +
                               " cannot be stored exactly in a column of this type");
        break;
      case Affinity::Real:
        if (parseDouble(t, d)) return bindReal(s, i, d, a), true;
        break;
      case Affinity::Blob:
        if (decodeHexBytes(t, scratch_))
          return sqlite3_bind_blob64(s, i, scratch_.data(), scratch_.size(), SQLITE_TRANSIENT),
                 true;
        break;
      case Affinity::Text:
      case Affinity::None:
        break;
    }
    bindText(s, i, t);
    return true;
  }

  // " ON CONFLICT (key) DO NOTHING" or "... DO UPDATE SET ..." for the table's primary key;
  // throws for a table without one. Rows are told apart as inserted or changed by the update
  // hook, which SQLite calls for rowid tables only: in a WITHOUT ROWID table each row's key
  // is looked up first.
  std::string upsertClause(const std::vector<std::string>& parts, const std::string& tableName,
                           const WriteOptions& options) {
    std::vector<std::string> key;
    {
      Stmt pk = prepare(db_, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk");
      bindParts(pk.get(), parts);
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
    for (std::size_t c = 0; c < colNames_.size(); ++c) {
      const std::string q = quoteIdent(colNames_[c]);
      if (matchesName(colNames_[c], key)) {
        keyColumns_.push_back(c);
        lookup += (lookup.empty() ? " WHERE " : " AND ") + q + " = ?" +
                  std::to_string(keyColumns_.size());
        continue;
      }
      set += (set.empty() ? "" : ", ") + q + " = excluded." + q;
      mine += (mine.empty() ? "" : ", ") + quoteIdent(tableBase_) + "." + q;
      theirs += (theirs.empty() ? "" : ", ") + std::string("excluded.") + q;
    }
    Stmt kind =
        prepare(db_, "SELECT wr FROM pragma_table_list(?1) WHERE schema = coalesce(?2, 'main')");
    bindParts(kind.get(), parts);
    if (sqlite3_step(kind.get()) == SQLITE_ROW && sqlite3_column_int(kind.get(), 0) == 1) {
      if (keyColumns_.size() != key.size())
        throw std::runtime_error("Destination table \"" + tableName + "\": ON_CONFLICT " + mode +
                                 " needs the source to give every column of its primary key");
      keyProbe_ = prepare(db_, "SELECT 1 FROM " + qualifiedName(tableName, false) + lookup);
    } else {
      sqlite3_update_hook(db_, &SQLiteWriter::onRowChange, this);
    }
    const std::string clause = " ON CONFLICT (" + columnList(key) + ") DO ";
    if (options.onConflict == OnConflict::Skip || set.empty()) return clause + "NOTHING";
    // A row that is already as the source has it is left alone.
    return clause + "UPDATE SET " + set + " WHERE (" + mine + ") IS NOT (" + theirs + ")";
  }

  static void onRowChange(void* self, int op, const char*, const char* table, sqlite3_int64) {
    auto* w = static_cast<SQLiteWriter*>(self);
    if (!common::ascii::iequals(table, w->tableBase_)) return;
    if (op == SQLITE_INSERT) ++w->inserted_;
    if (op == SQLITE_UPDATE) ++w->changed_;
  }

  // The rows a statement of `rows` rows wrote, counting the skipped and updated ones under
  // ON_CONFLICT from the counts `before` it.
  std::int64_t counted(std::size_t rows, std::pair<std::int64_t, std::int64_t> before) {
    if (!merging_) return static_cast<std::int64_t>(rows);
    const std::int64_t inserted = inserted_ - before.first, changed = changed_ - before.second;
    skipped_ += static_cast<std::int64_t>(rows) - inserted - changed;
    updated_ += changed;
    return inserted + changed;
  }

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
  Stmt keyProbe_;
  std::vector<std::size_t> keyColumns_;
  Stmt insert_;
  struct MultiRowInsert {
    std::size_t rows;
    Stmt stmt;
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
};

class SQLiteConnection : public EngineConnection<SQLiteConnection, storage::sqlite::Handle> {
 public:
  SQLiteConnection() {
    // Memory statistics take a process-wide lock on every allocation; the pump never
    // reads them. Only possible before SQLite initialises, so done once, first.
    static std::once_flag once;
    std::call_once(once, [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      sqlite3_initialize();
    });
  }

  std::string description() const override {
    return "SQLite database \"" + settings_.database + "\"";
  }

  void connect() override {
    if (handle_) return;
    if (settings_.database.empty())
      throw std::runtime_error("No SQLite database file given (set SRC_CONNECT or DEST_CONNECT)");
    struct stat st;
    // Opening must not create a file the user did not mean: a mistyped source name would
    // otherwise become an empty database. A destination file is created when missing.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    bool create = false;
    if (::stat(settings_.database.c_str(), &st) != 0) {
      if (errno != ENOENT || !settings_.createMissingFile)
        throw std::runtime_error("SQLite database file \"" + settings_.database +
                                 "\" does not exist");
      create = true;
      flags |= SQLITE_OPEN_CREATE;
    } else if (!S_ISREG(st.st_mode)) {
      throw std::runtime_error("\"" + settings_.database + "\" is not a SQLite database file");
    }
    storage::sqlite::Handle db = storage::sqlite::open(settings_.database, flags,
                                                       std::chrono::seconds(10), "SQLite database");
    if (create) {
      // The file exists from here on; it goes again if the run fails before a commit.
      createdFile_ = true;
      commits_ = std::make_shared<int>(0);
    }
    try {
      // Opening is lazy; reading the schema proves the file is a database.
      exec(db.get(), "SELECT count(*) FROM sqlite_master");
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot open SQLite database \"" + settings_.database +
                               "\": " + e.what());
    }
    handle_ = std::move(db);
  }

  void abandon() override {
    disconnect();
    if (createdFile_ && commits_ && *commits_ == 0) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::remove((settings_.database + suffix).c_str());
      createdFile_ = false;
    }
  }

  std::unique_ptr<RowReader> reader(sqlite3* db, const std::string& sourceName, bool unquoted,
                                    const ReadOptions& /*options*/) {
    return std::make_unique<SQLiteReader>(db, sourceName, unquoted);
  }

  std::unique_ptr<RowWriter> writer(sqlite3* db, const std::string& tableName,
                                    const std::vector<Column>& sourceColumns,
                                    const WriteOptions& options, bool unquoted) {
    return std::make_unique<SQLiteWriter>(db, tableName, sourceColumns, options, unquoted,
                                          commits_);
  }

  std::unique_ptr<SQLiteConnection> unopened() const {
    return std::make_unique<SQLiteConnection>();
  }

  // A copy works on the file this one opened (or created): it never creates it.
  std::unique_ptr<Connection> newLike() const override {
    auto c = EngineConnection::newLike();
    c->settings().createMissingFile = false;
    return c;
  }

  // One file takes one writer at a time.
  bool parallelWriters() const override { return false; }

  std::vector<TableRef> listTables(const std::string& schema) override {
    sqlite3* db = open();
    std::string prefix = schema.empty() ? "" : quoteIdent(schema) + ".";
    Stmt list;
    try {
      // Virtual tables need their module to be read; sqlite_ names are SQLite's own.
      list = prepare(db, "SELECT name FROM " + prefix +
                             "sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                             "ESCAPE '\\' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
    } catch (const std::exception& e) {
      throw std::runtime_error("The tables of " + description() +
                               (schema.empty() ? "" : " in schema \"" + schema + "\"") +
                               " cannot be listed: " + e.what());
    }
    std::vector<TableRef> tables;
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(list.get(), 0);
      tables.push_back({t ? reinterpret_cast<const char*>(t) : "", {}});
    }
    for (auto& t : tables) {
      Stmt fks = prepare(db, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(?1, ?2)");
      sqlite3_bind_text(fks.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
      if (!schema.empty()) sqlite3_bind_text(fks.get(), 2, schema.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(fks.get()) == SQLITE_ROW)
        t.references.push_back(reinterpret_cast<const char*>(sqlite3_column_text(fks.get(), 0)));
      t.size = estimateRows(db, prefix + quoteIdent(t.name));
    }
    return tables;
  }

  bool hasKeys() const override { return true; }
  SqlDialect dialect() const override { return SqlDialect::SQLite; }

  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    sqlite3* db = open();
    auto parts = splitQualifiedName(tableName);
    Stmt exists = prepare(db, "SELECT count(*) FROM pragma_table_info(?1, ?2)");
    sqlite3_bind_text(exists.get(), 1, parts.back().c_str(), -1, SQLITE_TRANSIENT);
    if (parts.size() == 2)
      sqlite3_bind_text(exists.get(), 2, parts[0].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(exists.get()) != SQLITE_ROW || sqlite3_column_int(exists.get(), 0) == 0)
      return false;
    Stmt top = prepare(db, highestKeySql(qualifiedName(tableName, noObjectDelimiter()), columns));
    if (sqlite3_step(top.get()) != SQLITE_ROW) return false;
    key.clear();
    for (int i = 0; i < sqlite3_column_count(top.get()); ++i) {
      if (sqlite3_column_type(top.get(), i) != SQLITE_INTEGER)
        throw std::runtime_error("Destination table \"" + tableName + "\" holds a key that is " +
                                 "not an integer; the rows already there cannot be skipped");
      key.push_back(sqlite3_column_int64(top.get(), i));
    }
    return true;
  }

 private:
  bool createdFile_ = false;
  std::shared_ptr<int> commits_;  // commits to a file created by connect()
};

}  // namespace

std::unique_ptr<Connection> makeSQLiteConnection() {
  return std::make_unique<SQLiteConnection>();
}

}  // namespace orv::pump
