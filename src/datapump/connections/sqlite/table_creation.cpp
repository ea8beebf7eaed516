#include "datapump/connections/sqlite/table_creation.h"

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

// Indexes come first, then the queued triggers. It picks names by looking at the database as it
// stands, so an index built earlier in this loop counts as taken for the next one.
void SQLiteTableMaker::buildIndexes() {
  // Each index under a savepoint of its own: one the file refuses is left out, with
  // the rows and the other indexes kept.
  for (const auto& ix : indexes_) {
    // The source's name where the database has no object of that name; a resumed run
    // finds its own index of this table built already.
    std::string name = ix.name, owner;
    // SQLite reserves names that begin with sqlite_ in any case, so such a name gets the table's
    // in front: "sqlite_autoindex_t_1" of table t becomes "t_sqlite_autoindex_t_1". A nameless
    // index of t becomes "t_index".
    if (name.empty() || common::ascii::upper(name).rfind("SQLITE_", 0) == 0)
      name = ix.table + "_" + (name.empty() ? "index" : name);
    if (nameTaken(ix.schema, name, owner)) {
      std::string base = name;
      bool built = false;
      // The first pass looks at the plain name again, the later ones at numbered names. If "ix"
      // belongs to another table, "ix_2" is tried, and a free one ends the loop. If this table
      // owns "ix_2" and the run did not create the table, that is the index of the earlier run,
      // and it is skipped. In a table created by this run the same hit is a different index, so
      // counting goes on.
      for (int n = 2; !built && nameTaken(ix.schema, name, owner); ++n) {
        built = common::ascii::iequals(owner, ix.table) && !report_.createdTable();
        if (!built) name = base + "_" + std::to_string(n);
      }
      if (built) continue;
      report_.renamed(ix.table, ix.what,
                      "the database has another object named \"" + base +
                          "\"; the index is named \"" + name + "\"");
    }
    std::string sql = "CREATE " + std::string(ix.unique ? "UNIQUE " : "") + "INDEX " +
                      (ix.schema.empty() ? "" : quoteIdent(ix.schema) + ".") + quoteIdent(name) +
                      ix.body;
    // ROLLBACK TO undoes the work but leaves the savepoint open, which is why the failing path
    // needs a RELEASE as well.
    exec(db_, "SAVEPOINT orv5_index");
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
      exec(db_, "RELEASE orv5_index");
      continue;
    }
    // Read before the rollback, because the next statement on the connection replaces the error
    // message.
    std::string why = storage::sqlite::errorText(db_);
    exec(db_, "ROLLBACK TO orv5_index");
    exec(db_, "RELEASE orv5_index");
    report_.leftOut(ix.table, ix.what, why);
  }
  // Emptying both lists makes hasIndexes() false, so a second finish() has nothing to build.
  indexes_.clear();
  // The triggers do not exist while rows are loaded, so an update made by an upsert cannot fire
  // them and overwrite a loaded timestamp.
  for (const auto& [table, object, sql] : afterLoad_) {
    std::string why;
    if (!tryStatement(sql, why, true)) report_.leftOut(table, object, why);
  }
  afterLoad_.clear();
}

bool SQLiteTableMaker::matchesName(const std::string& name, const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (common::ascii::iequals(n, name)) return true;
  return false;
}

// With `keep` false even a successful statement is rolled back, so createTable can create the same
// table again and again as a probe. `why` is written on failure only and otherwise keeps its old
// content.
bool SQLiteTableMaker::tryStatement(const std::string& sql, std::string& why, bool keep) {
  exec(db_, "SAVEPOINT orv5_create");
  bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) why = storage::sqlite::errorText(db_);
  if (!ok || !keep) exec(db_, "ROLLBACK TO orv5_create");
  exec(db_, "RELEASE orv5_create");
  return ok;
}

// `table` goes into the SQL as it is and must be quoted already; `tableName` is only for the
// report. Column types, NOT NULL, keys and foreign keys are fixed text in each attempt, while
// defaults, checks and generation are optional parts that can be switched off one by one. A null
// schema stands for an empty one: no keys, checks or indexes, but the columns' own properties
// still count.
void SQLiteTableMaker::createTable(const std::string& table, const std::string& tableName,
                                   const std::vector<std::string>& parts,
                                   const std::vector<Column>& source, const TableSchema* schema) {
  static const TableSchema none;
  const TableSchema& sc = schema ? *schema : none;
  const SqlDialect from = sc.dialect;
  std::vector<std::string> names;
  for (const auto& col : source) names.push_back(col.name);
  // Domain checks speak of a value instead of a named column, so they pass the column's name as
  // the second argument; the other callers leave it empty.
  auto carry = [&](const std::string& expr, std::string_view valueColumn = {}) {
    return carryExpression(expr, from, SqlDialect::SQLite, valueColumn, names);
  };
  // SQLite numbers the rows of a table through an INTEGER PRIMARY KEY of one column;
  // AUTOINCREMENT keeps it past the highest number ever used, as the sources' own
  // numbering does.
  int numbered = -1;
  // The index of the one column SQLite may number, or -1. A key of two columns leaves it at -1,
  // and the key is then written as a table constraint further down.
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
    // An enumerated type is not treated as a domain: its values come with the column in
    // enumValues, while only a domain adds a NOT NULL, a default or checks of its own.
    const TypeDef* type = col.typeName.empty() ? nullptr : sc.type(col.typeName);
    const TypeDef* domain = type && !type->isEnum() ? type : nullptr;
    std::string def = name;
    std::string decl = !col.enumValues.empty() ? "TEXT" : declFor(col);
    // AUTOINCREMENT costs a write of sqlite_sequence per row: only where the source's
    // numbering never gives a number again.
    if (at == numbered)
      decl = col.reusesNumbers ? "INTEGER PRIMARY KEY" : "INTEGER PRIMARY KEY AUTOINCREMENT";
    // An empty declaration leaves the bare column name, which gives the column no type, so SQLite
    // keeps what is bound to it without converting it.
    if (!decl.empty()) def += " " + decl;
    // Part of the fixed text, so it stays even when all optional parts are dropped. Either the
    // column or its domain is enough to ask for it.
    if (col.notNull || (domain && domain->notNull)) def += " NOT NULL";
    defs.push_back(std::move(def));
    if (!col.comment.empty()) ++comments;
    if (col.autoIncrement && at != numbered)
      report_.leftOut(tableName, "numbering of " + label,
                      "SQLite numbers only an integer primary key of one column; the column "
                      "holds the loaded values");
    // The column's own constant default wins over the domain's. The chain below then picks one of
    // generation, constant default and default expression, because SQLite allows no DEFAULT on a
    // generated column.
    std::string dflt = col.defaultValue;
    if (dflt.empty() && domain) dflt = portableDefault(domain->defaultValue);
    if (!col.generated.empty()) {
      // `at` ties the part to its column definition. The final true marks it as generating, which
      // extends the message when it is refused and gets the column into createdGenerated_ when it
      // is kept.
      CarriedExpression e = carry(col.generated);
      if (e)
        optional.push_back(
            {at,
             "GENERATED ALWAYS AS (" + e.sql + ") " + (col.generatedStored ? "STORED" : "VIRTUAL"),
             "generation of " + label + " (" + col.generated + ")", true});
      else
        report_.leftOut(tableName, "generation of " + label + " (" + col.generated + ")",
                        e.why + "; the column holds the source's values");
    } else if (!dflt.empty()) {
      optional.push_back({at, "DEFAULT " + dflt, "default " + dflt + " of " + label});
    } else if (!col.defaultExpression.empty() && !col.autoIncrement) {
      // SQLite takes an expression as a default only in parentheses. A numbered column is passed
      // over here, since its default expression would be the source's way of drawing the next
      // number.
      const std::string what = "default " + col.defaultExpression + " of " + label;
      if (CarriedExpression e = carry(col.defaultExpression))
        optional.push_back({at, "DEFAULT (" + e.sql + ")", what});
      else
        report_.leftOut(tableName, what, e.why);
    }
    if (!col.enumValues.empty() && col.enumSet) {
      report_.leftOut(tableName, "check of the SET values of " + label,
                      "SQLite has no check for a comma-separated subset of values; the column is "
                      "plain TEXT");
    } else if (!col.enumValues.empty()) {
      // Values a and b of column c give CHECK ("c" IN ('a','b')). A NULL still passes, because a
      // check fails only on a false result; NOT NULL is what keeps it out.
      std::string list;
      for (const auto& v : col.enumValues)
        list += (list.empty() ? "" : ",") + sqlite::quoteLiteral(v);
      optional.push_back(
          {at, "CHECK (" + name + " IN (" + list + "))", "check of the enumeration of " + label});
    }
    if (domain) {
      // A domain used by two columns has its checks written twice, once about each column, and
      // each copy can be refused and reported separately.
      for (const auto& ck : domain->checks) {
        std::string what = "check " + (ck.name.empty() ? "" : "\"" + ck.name + "\" ") +
                           "of domain \"" + domain->name + "\" of " + label + " (" + ck.expression +
                           ")";
        CarriedExpression e = carry(ck.expression, col.name);
        if (e)
          optional.push_back({at, "CHECK (" + e.sql + ")", what});
        else
          report_.leftOut(tableName, what, e.why);
      }
    }
  }
  std::string keys;
  // A numbered column already carries PRIMARY KEY in its definition, and SQLite refuses a table
  // with two primary keys.
  if (!sc.primaryKey.empty() && numbered < 0)
    keys += ", PRIMARY KEY (" + columnList(sc.primaryKey) + ")";
  // queueIndexes skips these same indexes when the table was just created. The two conditions have
  // to stay in step: an index that neither takes would be lost, one that both take would be built
  // twice.
  for (const auto& ix : sc.indexes)
    if (ix.unique && ix.plain() && !ix.fullText)
      keys += ", UNIQUE (" + columnList(ix.columns) + ")";
  for (const auto& ck : sc.checks) {
    std::string what =
        "check " + (ck.name.empty() ? "" : "\"" + ck.name + "\" ") + "(" + ck.expression + ")";
    // A table check that carries over gets column -1, so render places it after the column
    // definitions, where SQLite's grammar wants table constraints.
    CarriedExpression e = carry(ck.expression);
    if (!e) {
      report_.leftOut(tableName, what, e.why);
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
  // Foreign keys are fixed text: they go into each attempt and are not probed.
  for (const auto& fk : sc.foreignKeys) {
    // The names SQLite's reader gives keys that have none are not written back.
    bool ownName =
        !fk.name.empty() && !(from == SqlDialect::SQLite && fk.name.rfind("fk", 0) == 0 &&
                              fk.name.find_first_not_of("0123456789", 2) == std::string::npos);
    // Only the last part of the referenced name is written, "s.orders" becoming "orders": SQLite
    // takes no schema in REFERENCES and looks for the parent in the child's own database.
    fks += std::string(", ") + (ownName ? "CONSTRAINT " + quoteIdent(fk.name) + " " : "") +
           "FOREIGN KEY (" + columnList(fk.columns) + ") REFERENCES " +
           quoteIdent(splitQualifiedName(fk.refTable).back()) + " (" + columnList(fk.refColumns) +
           ")";
    // NO ACTION is what SQLite does when nothing is said, so it is not spelled out; the same goes
    // for ON UPDATE.
    if (fk.onDelete != ForeignKeyAction::NoAction)
      fks += " ON DELETE " + std::string(foreignKeyActionSql(fk.onDelete));
    if (fk.onUpdate != ForeignKeyAction::NoAction)
      fks += " ON UPDATE " + std::string(foreignKeyActionSql(fk.onUpdate));
    if (fk.deferrable)
      fks += fk.initiallyDeferred ? " DEFERRABLE INITIALLY DEFERRED"
                                  : " DEFERRABLE INITIALLY IMMEDIATE";
  }
  // `on` runs parallel to `optional`. With definitions "a" INTEGER and "b" TEXT and one enabled
  // part {1, DEFAULT 'x'}, the result is CREATE TABLE t ("a" INTEGER, "b" TEXT DEFAULT 'x'). The
  // keys and foreign keys bring their own leading commas, so empty strings add nothing.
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
  // A SQLite source's table options (WITHOUT ROWID, STRICT) with the rest first; when the
  // file refuses the table so (a column STRICT does not allow), each is left out with why.
  std::string options;
  // Points into the schema's own list, which outlives this call, so the loop below can report each
  // option by its object name.
  std::vector<const TableExtra*> carried;
  if (from == SqlDialect::SQLite)
    for (const auto& e : sc.extras)
      if (e.sql == "WITHOUT ROWID" || e.sql == "STRICT") {
        // The leading space separates the first option from the closing parenthesis; both together
        // read ") WITHOUT ROWID, STRICT" in the source's order.
        options += (options.empty() ? " " : ", ") + e.sql;
        carried.push_back(&e);
      }
  bool made = false;
  if (!options.empty()) {
    std::string refused;
    // The options get this one attempt, with all optional parts on. The attempts below are made
    // without them.
    made = tryStatement(render(on) + options, refused, true);
    for (const TableExtra* e : carried) {
      report_.carried(e->object);
      if (!made) report_.leftOut(tableName, e->object, refused);
    }
  }
  // Reached when there were no options or they were refused. If SQLite takes the statement, the
  // table exists and the probing is skipped.
  if (!made && !tryStatement(render(on), why, true)) {
    for (std::size_t k = 0; k < optional.size(); ++k) {
      // Each probe creates the table with a single optional part and undoes it at once, so the
      // name is free for the next probe. Of three parts with a bad second one, `on` ends as true,
      // false, true, and the second is reported with its own message.
      std::vector<bool> one(optional.size(), false);
      one[k] = true;
      std::string refused;
      if (tryStatement(render(one), refused, false)) continue;
      on[k] = false;
      report_.leftOut(
          tableName, optional[k].what,
          refused + (optional[k].generates ? "; the column holds the source's values" : ""));
    }
    // Parts may pass alone and still clash. If both columns of a table are generated, each probe
    // succeeds, but together they leave no ordinary column, which SQLite refuses.
    if (!tryStatement(render(on), why, true)) {
      // Parts SQLite takes one by one but not together.
      for (std::size_t k = 0; k < optional.size(); ++k)
        if (on[k]) report_.leftOut(tableName, optional[k].what, why);
      // The last resort keeps the columns, keys and foreign keys alone. It runs without a
      // savepoint, as there is no part left to drop.
      on.assign(optional.size(), false);
      exec(db_, render(on).c_str());
    }
  }
  // Generating parts are added only with a real column index, so the cast cannot meet the -1 of a
  // table constraint. The writer reads this list to tell an expected generated column from a loss.
  for (std::size_t k = 0; k < optional.size(); ++k)
    if (on[k] && optional[k].generates)
      createdGenerated_.push_back(source[static_cast<std::size_t>(optional[k].column)].name);
  if (comments > 0 || !sc.comment.empty()) {
    std::string cols = std::to_string(comments) + (comments == 1 ? " column" : " columns");
    report_.leftOut(tableName,
                    sc.comment.empty() ? "comments of " + cols
                    : comments         ? "comments of the table and " + cols
                                       : "comment of the table",
                    "SQLite keeps no comments");
  }
  // A new table has no secondary indexes yet, hence the empty list; `created` keeps the UNIQUE
  // constraints from being built again as indexes.
  queueIndexes(sc, parts, {}, true, source);
  if (from == SqlDialect::MariaDB)
    for (const auto& e : sc.extras)
      if (!e.column.empty() && e.sql.rfind("on update ", 0) == 0)
        queueOnUpdate(tableName, parts, source, e);
}

void SQLiteTableMaker::queueOnUpdate(const std::string& tableName,
                                     const std::vector<std::string>& parts,
                                     const std::vector<Column>& source, const TableExtra& extra) {
  // MariaDB sets the column when an UPDATE changes the row and leaves the column itself
  // alone, in the form the pump gives its values here (UTC; a timestamp with its +00).
  const Column* target = nullptr;
  // Columns a and b beside the target give NEW."a" IS NOT OLD."a" OR NEW."b" IS NOT OLD."b". IS
  // NOT treats NULL as a value, so a change to or from NULL counts, where <> would yield NULL and
  // miss it.
  std::string changed;
  for (const auto& col : source) {
    if (col.name == extra.column)
      target = &col;
    else
      changed += std::string(changed.empty() ? "" : " OR ") + "NEW." + quoteIdent(col.name) +
                 " IS NOT OLD." + quoteIdent(col.name);
  }
  // No trigger is queued when the column is not among the loaded ones, or when it is the table's
  // only column and nothing else can change.
  if (!target || changed.empty()) return;
  // "current_timestamp(6)" asks for fractions, while "current_timestamp", "current_timestamp()"
  // and "current_timestamp(0)" do not. SQLite's %f writes the seconds with three decimals,
  // whatever number stood in the parentheses.
  const bool fraction = extra.sql.find("()") == std::string::npos &&
                        extra.sql.find("(0)") == std::string::npos &&
                        extra.sql.find('(') != std::string::npos;
  std::string now =
      std::string("strftime('%Y-%m-%d %H:%M:") + (fraction ? "%f" : "%S") + "', 'now')";
  if (target->type == ColumnType::TimestampTz) now += " || '+00'";
  const std::string name = parts.back() + "_" + extra.column + "_on_update";
  const std::string col = quoteIdent(extra.column);
  report_.carried(extra.object);
  // The trigger's own UPDATE touches only the target column, so the comparison of the other
  // columns is false for it and it cannot set itself off. The schema stands before the trigger's
  // name because SQLite allows none on the table inside the body. The lookup by rowid works since
  // WITHOUT ROWID is carried over from SQLite sources only.
  afterLoad_.push_back({tableName, extra.object + " (as the trigger " + quoteIdent(name) + ")",
                        "CREATE TRIGGER " +
                            (parts.size() == 2 ? quoteIdent(parts[0]) + "." : std::string()) +
                            quoteIdent(name) + " AFTER UPDATE ON " + quoteIdent(parts.back()) +
                            " FOR EACH ROW WHEN NEW." + col + " IS OLD." + col + " AND (" +
                            changed + ") BEGIN UPDATE " + quoteIdent(parts.back()) + " SET " + col +
                            " = " + now + " WHERE rowid = NEW.rowid; END"});
}

// Fills indexes_ without touching the database. `columns` and `expressions` run in parallel: a
// non-empty expression at a position replaces the column there, and the expressions list may be
// shorter.
void SQLiteTableMaker::queueIndexes(const TableSchema& schema,
                                    const std::vector<std::string>& parts,
                                    const std::vector<std::vector<std::string>>& existing,
                                    bool created, const std::vector<Column>& source) {
  const std::string& table = parts.back();
  std::vector<std::string> names;
  for (const auto& col : source) names.push_back(col.name);
  for (const auto& ix : schema.indexes) {
    // `shown` keeps the source's wording for the report, while keyParts collects what SQLite will
    // be given.
    std::string shown, keyParts;
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
      bool expr = i < ix.expressions.size() && !ix.expressions[i].empty();
      shown += (i ? ", " : "") + (expr ? ix.expressions[i] : quoteIdent(ix.columns[i]));
    }
    std::string what = std::string(ix.fullText ? "full-text " : "") + "index \"" + ix.name +
                       "\" (" + shown + ")" + (ix.where.empty() ? "" : " WHERE " + ix.where);
    if (ix.fullText) {
      report_.leftOut(table, what,
                      "SQLite has no full-text index (its full-text tables are virtual tables of "
                      "their own)");
      continue;
    }
    if (ix.plain() && ix.unique && created) continue;
    // Column lists must match in order too: an existing index on (a, b) does not stand in for one
    // on (b, a). Indexes with expressions or a predicate skip this test, and on a resumed run
    // buildIndexes recognises them by name.
    if (ix.plain() && std::find(existing.begin(), existing.end(), ix.columns) != existing.end())
      continue;
    std::string why;
    // The first key part that does not carry over ends the loop and drops the whole index, because
    // an index with a part missing would be a different one, and a unique one would refuse other
    // rows.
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
    // A predicate that fails to carry over drops the index as well: without its WHERE, a unique
    // partial index would refuse duplicates the source allows.
    if (why.empty() && !ix.where.empty()) {
      CarriedExpression e =
          carryExpression(ix.where, schema.dialect, SqlDialect::SQLite, {}, names);
      if (e)
        where = " WHERE " + e.sql;
      else
        why = e.why;
    }
    if (!why.empty()) {
      report_.leftOut(table, what, why);
      continue;
    }
    // The body names the table without its schema, since CREATE INDEX takes the schema in front of
    // the index name; buildIndexes adds it there.
    indexes_.push_back({ix.name, ix.unique, parts.size() == 2 ? parts[0] : "",
                        " ON " + quoteIdent(table) + " (" + keyParts + ")" + where, table, what});
  }
}

// tbl_name is the table an index or trigger belongs to, and the object's own name for a table or
// view. `owner` is changed only when true is returned. An empty schema name reads the main
// database.
bool SQLiteTableMaker::nameTaken(const std::string& schemaName, const std::string& name,
                                 std::string& owner) {
  Stmt st = prepare(db_, "SELECT tbl_name FROM " +
                             (schemaName.empty() ? "" : quoteIdent(schemaName) + ".") +
                             "sqlite_schema WHERE name = ?1 COLLATE NOCASE");
  sqlite3_bind_text(st.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return false;
  const unsigned char* p = sqlite3_column_text(st.get(), 0);
  owner = p ? reinterpret_cast<const char*>(p) : "";
  return true;
}

std::vector<std::vector<std::string>> SQLiteTableMaker::indexedColumns(
    const std::vector<std::string>& parts) {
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
  // The index names are collected first, and the listing statement is finished before the columns
  // of each index are looked up.
  for (const auto& index : names) {
    Stmt cols = prepare(db_, "SELECT name FROM pragma_index_info(?1, ?2) ORDER BY seqno");
    std::vector<std::string> indexParts = parts;
    // Only the last part changes: {"aux", "t"} becomes {"aux", "ix"}, so the index is looked up in
    // the table's own database.
    indexParts.back() = index;
    bindParts(cols.get(), indexParts);
    std::vector<std::string> columns;
    while (sqlite3_step(cols.get()) == SQLITE_ROW) {
      // SQLite reports no name for an expression in an index. It becomes an empty string here, so
      // such a list does not equal a list of real column names.
      const unsigned char* p = sqlite3_column_text(cols.get(), 0);
      columns.push_back(p ? reinterpret_cast<const char*>(p) : "");
    }
    out.push_back(std::move(columns));
  }
  // A rowid key has no index of its own, yet is one.
  std::vector<std::string> key;
  {
    // `pk` is the column's place in the key counted from 1, and 0 outside it, so this order is the
    // key's own and not the table's.
    Stmt pk = prepare(db_, "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk");
    bindParts(pk.get(), parts);
    while (sqlite3_step(pk.get()) == SQLITE_ROW)
      key.push_back(reinterpret_cast<const char*>(sqlite3_column_text(pk.get(), 0)));
  }
  if (!key.empty()) out.push_back(std::move(key));
  return out;
}

// `parts` must hold at least one name. With a single part ?2 stays unbound and reads as NULL,
// which names no schema. The texts are copied, so `parts` need not outlive the call.
void SQLiteTableMaker::bindParts(sqlite3_stmt* st, const std::vector<std::string>& parts) {
  const std::string& table = parts.back();
  sqlite3_bind_text(st, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  if (parts.size() == 2)
    sqlite3_bind_text(st, 2, parts[0].data(), static_cast<int>(parts[0].size()), SQLITE_TRANSIENT);
}

// `names` and `decls` stay parallel, and generated columns go into neither. A table that does not
// exist gives no rows and no error, so all three lists come back empty; the writer relies on that
// to decide whether to create it.
void SQLiteTableMaker::readTableInfo(const std::vector<std::string>& parts,
                                     std::vector<std::string>& names,
                                     std::vector<std::string>& decls,
                                     std::vector<std::string>& generated) {
  names.clear();
  decls.clear();
  generated.clear();
  // Bound arguments, so that no name from the project becomes SQL text here. Hidden
  // columns 2 and 3 are generated ones (virtual and stored).
  Stmt info = prepare(db_, "SELECT name, type, hidden FROM pragma_table_xinfo(?1, ?2)");
  const std::string& table = parts.back();
  sqlite3_bind_text(info.get(), 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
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
  // The loop also ends on an error, and without this test a half-read table would pass for a
  // complete one with fewer columns.
  if (rc != SQLITE_DONE) throw std::runtime_error(storage::sqlite::errorText(db_));
}

}  // namespace orv::pump
