#include "datapump/connections/sqlite/reader.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

namespace {

// SQLite reads a default written as an identifier (`DEFAULT "abc"`, `DEFAULT ""`,
// `DEFAULT abc`) as that text: the default as the quoted text it stands for.
std::string sqliteDefaultLiteral(std::string dflt) {
  std::string_view s = trimView(dflt);
  std::string inner;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '"') ++i;  // a doubled quote
      inner += s[i];
    }
  } else if (!s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') &&
             std::all_of(s.begin(), s.end(),
                         [](char ch) {
                           return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_';
                         }) &&
             !common::ascii::iequals(s, "NULL") && !common::ascii::iequals(s, "TRUE") &&
             !common::ascii::iequals(s, "FALSE") && !common::ascii::istartsWith(s, "CURRENT_")) {
    inner = s;
  } else {
    return dflt;
  }
  std::string out = "'";
  for (char ch : inner) out += ch == '\'' ? "''" : std::string(1, ch);
  return out + "'";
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
        const std::string dflt = sqliteDefaultLiteral(text(info.get(), 2));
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
    // Table options of SQLite's own: another engine keeps each column's type anyway and has
    // no rowid, so nothing is lost where they are not carried.
    if (created.withoutRowid) schema_.extras.push_back({"WITHOUT ROWID", "WITHOUT ROWID", "", ""});
    if (created.strict) schema_.extras.push_back({"STRICT", "STRICT", "", ""});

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
    // A full-text virtual table is, to another engine, its rows with a full-text index over
    // its columns (a SQLite destination makes the virtual table itself).
    const std::string upper = common::ascii::upper(createText(parts, "table", table));
    if (upper.rfind("CREATE VIRTUAL TABLE", 0) == 0 &&
        upper.find(" USING FTS") != std::string::npos) {
      IndexDef ix;
      ix.name = table + "_fts";
      ix.fullText = true;
      for (const auto& col : columns_) ix.columns.push_back(col.name);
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

}  // namespace

std::unique_ptr<RowReader> openSQLiteReader(sqlite3* db, const std::string& sourceName,
                                            bool unquoted) {
  return std::make_unique<SQLiteReader>(db, sourceName, unquoted);
}

}  // namespace orv::pump
