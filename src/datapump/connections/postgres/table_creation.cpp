/*
 * Recreates a source table in PostgreSQL with as much of its definition as the server accepts.
 * Before the rows come, createTable makes the columns, defaults, unique constraints and checks.
 * What has to wait is queued by queueIndexesAndKeys and by createTable itself, and buildAfterLoad
 * works the queues off; foreign keys go into the caller's list instead. Optional parts go through
 * tryStatement, which wraps each in a savepoint, so a refusal costs that part and a line in the
 * report, not the transaction. All of it therefore needs an open transaction on the connection.
 */
#include "datapump/connections/postgres/table_creation.h"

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

namespace {

// With position 0 rfind compares at the start of the string alone, so a long SQL text is not
// searched through.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

// tableBase_ is the last part of the name, without the schema, and later prefixes the names made
// up for enum types and triggers. Unquoted names are lowered as the server would fold them:
// Sales.Orders gives orders.
PgTableMaker::PgTableMaker(PGconn* c, const std::string& tableName,
                           const std::vector<Column>& source, bool unquoted, WriteReport& report)
    : c_(c), tableName_(tableName), report_(report), unquoted_(unquoted) {
  auto parts = splitQualifiedName(tableName);
  tableBase_ = parts.empty() ? tableName : parts.back();
  for (const auto& col : source) columnNames_.push_back(col.name);
  if (unquoted) tableBase_ = common::ascii::lower(tableBase_);
}

// Each column is first turned into SQL, which also creates the types and sequences it needs, since
// the CREATE TABLE refers to them. Then the table is made, and defaults, constraints and comments
// follow as separate statements, so that one refusal does not cost the table. Without a schema,
// expressions, indexes, checks and the table comment are skipped, while plain defaults and
// numbering still work.
void PgTableMaker::createTable(const std::string& table, const std::vector<Column>& source,
                               const TableSchema* schema) {
  std::vector<std::pair<std::string, std::string>> defaults;   // column, expression
  std::vector<std::string> columns, generatedAs;               // per column: its SQL
  std::vector<std::pair<std::string, std::string>> setChecks;  // column, condition
  for (const Column& col : source) {
    std::string type = columnType(col, schema);
    // Without PostGIS a geometry keeps its EWKB bytes.
    if (col.spatial) type = geometryType().first ? geometryType().second : "bytea";
    std::string sql = quoteIdent(col.name) + " " + type;
    std::string generated;
    // A generation expression that cannot be expressed for PostgreSQL leaves an ordinary column
    // behind. Since generated then stays empty, the column can still get a default or numbering
    // below.
    if (!col.generated.empty() && schema) {
      CarriedExpression e = pgExpression(*schema, col.generated, columnNames_);
      if (e)
        generated = " GENERATED ALWAYS AS (" + e.sql + ") STORED";
      else
        report_.leftOut(tableName_, "generation expression of column \"" + col.name + "\"",
                        e.why + "; the column holds the source's values");
    }
    // A set column holds several labels at once, which no enum type can express, so its labels
    // become a CHECK condition added after the table exists.
    if (col.enumSet && !col.enumValues.empty())
      setChecks.emplace_back(col.name, pgSetCheck(col.name, col.enumValues));
    std::string dflt = col.defaultValue;
    // SQLite writes boolean defaults as numbers.
    if (type == "boolean" && (dflt == "0" || dflt == "1")) dflt = dflt == "1" ? "TRUE" : "FALSE";
    // A date/time default such as 'now' would be read once, now, and kept as that moment.
    if (Oid dt = dateTimeOid(col, type);
        dt && dflt.size() >= 2 && dflt.front() == '\'' && dflt.back() == '\'') {
      // The surrounding quotes are cut off, so the text inside is what gets judged: '2020-01-01'
      // with quotes is passed as 2020-01-01. The size test above keeps a lone quote from counting
      // as both ends.
      std::string problem = pgDateTimeProblem(dflt.substr(1, dflt.size() - 2), dt);
      if (!problem.empty()) {
        report_.leftOut(tableName_, "default " + dflt + " of column \"" + col.name + "\"", problem);
        dflt.clear();
      }
    }
    // Reached too when the literal default was just dropped, so a default expression can take its
    // place.
    if (dflt.empty() && !col.defaultExpression.empty() && generated.empty() && schema) {
      CarriedExpression e = pgExpression(*schema, col.defaultExpression, columnNames_);
      if (e)
        dflt = e.sql;
      else
        report_.leftOut(tableName_,
                        "default " + col.defaultExpression + " of column \"" + col.name + "\"",
                        e.why);
    }
    // PostgreSQL refuses a column that has both a default and a generation expression, so a
    // generated column gets no default.
    if (!dflt.empty() && generated.empty()) defaults.emplace_back(col.name, dflt);
    // A PostgreSQL source's serial column is a serial again: its sequence, the default that
    // draws from it and the value it stood at.
    const TableExtra* serial = nullptr;
    if (schema && schema->dialect == SqlDialect::PostgreSQL && col.autoIncrement)
      for (const auto& e : schema->extras)
        if (e.column == col.name && startsWith(e.object, "sequence ")) serial = &e;
    std::vector<std::string> serialSql;
    // Splits the extra's SQL into lines. Without a further newline, find gives npos and min turns
    // it into the text's end, so the last line is kept; the step past that end then stops the
    // loop. For "a\nb" the pieces are a (0 to 1) and b (2 to 3), and at becomes 4.
    for (std::size_t at = 0; serial && at <= serial->sql.size();) {
      std::size_t end = std::min(serial->sql.find('\n', at), serial->sql.size());
      serialSql.push_back(serial->sql.substr(at, end - at));
      at = end + 1;
    }
    std::string why;
    // The four lines are, in order: the statement that makes the sequence, run now because the
    // default names it; the default's expression; the statement for after the load; and the start
    // of the ownership statement, completed with the table and column. If the sequence is refused,
    // an integer column falls through to the identity branch below.
    if (serialSql.size() == 4 && generated.empty() && tryStatement(serialSql[0], why)) {
      report_.carried(serial->object);
      defaults.emplace_back(col.name, serialSql[1]);
      ownedSequences_.push_back(serialSql[3] + table + "." + quoteIdent(col.name));
      afterLoad_.push_back({serial->object, serialSql[2]});
    } else if (col.autoIncrement && generated.empty() &&
               (type == "bigint" || type == "integer" || type == "smallint")) {
      // A numbering column (identity, auto_increment, AUTOINCREMENT) keeps numbering after
      // the load.
      sql += " GENERATED BY DEFAULT AS IDENTITY";
      // Moves the identity past the loaded values: with a highest value of 41, the next number
      // drawn is 42. An empty table gives a NULL maximum, which fails the WHERE, so setval is not
      // called and numbering starts at its beginning. A maximum below 1 is skipped too, as it lies
      // under the sequence's minimum.
      identitySql_.push_back("SELECT setval(pg_get_serial_sequence(" + pgLiteral(table) + ", " +
                             pgLiteral(col.name) + "), m) FROM (SELECT max(" +
                             quoteIdent(col.name) + ") m FROM " + table + ") x WHERE m >= 1");
    }
    if (col.notNull) sql += " NOT NULL";
    columns.push_back(std::move(sql));
    generatedAs.push_back(std::move(generated));
  }
  // The lists built above run parallel to source, one entry per column, and createColumns relies
  // on equal positions. It throws when even the plainest form of the table is refused, so what
  // follows can count on the table.
  createColumns(table, source, schema, columns, generatedAs);
  report_.tableCreated();
  std::string why;
  for (const auto& [name, expr] : defaults)
    if (!tryStatement(
            "ALTER TABLE " + table + " ALTER COLUMN " + quoteIdent(name) + " SET DEFAULT " + expr,
            why))
      report_.leftOut(tableName_, "default " + expr + " of column \"" + name + "\"", why);
  // Ownership waits until here because the column must exist first. An owned sequence is dropped
  // together with its column.
  for (const auto& owned : ownedSequences_)
    if (!tryStatement(owned, why))
      report_.leftOut(tableName_, "ownership of a serial's sequence", why);
  ownedSequences_.clear();
  for (const auto& [name, condition] : setChecks)
    if (!tryStatement("ALTER TABLE " + table + " ADD CHECK (" + condition + ")", why))
      report_.leftOut(tableName_, "set check of column \"" + name + "\"", why);
  if (schema) {
    // Unique constraints are made while the table is empty and so hold during the load; the other
    // indexes wait for buildAfterLoad.
    for (const auto& ix : schema->indexes)
      if (ix.unique && !ix.fullText) addUnique(table, ix, *schema);
    if (schema->dialect == SqlDialect::MariaDB)
      for (const auto& e : schema->extras)
        if (!e.column.empty() && startsWith(e.sql, "on update ")) addOnUpdate(table, e);
    // An exclusion constraint is checked against the rows once they are in.
    if (schema->dialect == SqlDialect::PostgreSQL)
      for (const auto& e : schema->extras)
        if (startsWith(e.object, "exclusion constraint ")) {
          report_.carried(e.object);
          afterLoad_.push_back({e.object, "ALTER TABLE " + table + " ADD " + e.sql});
        }
    for (const auto& check : schema->checks) addCheck(table, check, *schema);
    if (!schema->comment.empty() &&
        !tryStatement("COMMENT ON TABLE " + table + " IS " + pgLiteral(schema->comment), why))
      report_.leftOut(tableName_, "comment", why);
  }
  for (const Column& col : source)
    if (!col.comment.empty() &&
        !tryStatement("COMMENT ON COLUMN " + table + "." + quoteIdent(col.name) + " IS " +
                          pgLiteral(col.comment),
                      why))
      report_.leftOut(tableName_, "comment of column \"" + col.name + "\"", why);
}

// Tries the fullest CREATE TABLE first and gives up parts step by step: first everything in
// extras, then the generation expressions, then the primary key, then both. What had to go is
// reported with the server's reason.
void PgTableMaker::createColumns(const std::string& table, const std::vector<Column>& source,
                                 const TableSchema* schema, const std::vector<std::string>& columns,
                                 const std::vector<std::string>& generatedAs) {
  bool anyGenerated = std::any_of(generatedAs.begin(), generatedAs.end(),
                                  [](const std::string& g) { return !g.empty(); });
  bool hasKey = schema && !schema->primaryKey.empty();
  // What a PostgreSQL source says of its table in its own words: UNLOGGED, INHERITS,
  // PARTITION BY, a column's COLLATE. Tried with the rest first; when the server refuses the
  // table so, each is left out with its reason and the table made without them.
  std::string head = "CREATE TABLE ", tail, storage;
  std::vector<std::string> collations(columns.size());
  std::vector<const TableExtra*> extras;
  if (schema && schema->dialect == SqlDialect::PostgreSQL)
    for (const auto& e : schema->extras) {
      if (e.sql == "UNLOGGED") {
        head = "CREATE UNLOGGED TABLE ";
      } else if (startsWith(e.sql, "INHERITS") || startsWith(e.sql, "PARTITION BY")) {
        tail += " " + e.sql;
      } else if (startsWith(e.sql, "WITH (")) {
        storage = " " + e.sql;  // after INHERITS and PARTITION BY
      } else if (startsWith(e.sql, "COLLATE") && !e.column.empty()) {
        for (std::size_t i = 0; i < source.size(); ++i)
          if (source[i].name == e.column) collations[i] = " " + e.sql;
      } else {
        // Extras that are no part of the CREATE TABLE statement, such as sequences and partitions,
        // must not reach the list: each entry in it is reported below as carried.
        continue;
      }
      extras.push_back(&e);
    }
  bool withExtras = !extras.empty();
  // Under INHERITS the parent's columns are the child's already: declared again they would
  // be the child's own too.
  std::set<std::string> inherited;
  for (const TableExtra* e : extras)
    if (startsWith(e->sql, "INHERITS (")) {
      Result r = pgQuery(c_,
                         "SELECT attname FROM pg_attribute WHERE attrelid = ANY (SELECT "
                         "to_regclass(trim(p)) FROM unnest(string_to_array($1, ',')) p) "
                         "AND attnum > 0 AND NOT attisdropped",
                         {e->sql.substr(10, e->sql.size() - 11)});
      for (int k = 0; k < pq().PQntuples(r.get()); ++k) inherited.insert(pgValue(r, k, 0));
    }
  // Builds the statement for one combination of parts. It reads withExtras by reference, so
  // clearing that flag further down turns later calls into the plain form.
  auto ddl = [&](bool generated, bool key) {
    std::string sql = (withExtras ? head : "CREATE TABLE ") + table + " (";
    bool first = true;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // An inherited column with a generation expression is still declared, since the expression
      // has to be stated on it. Because columns can be skipped, the comma depends on first and not
      // on the index.
      if (withExtras && inherited.count(source[i].name) && generatedAs[i].empty()) continue;
      if (!first) sql += ", ";
      first = false;
      sql += columns[i];
      // PostgreSQL accepts COLLATE among a column's constraints, so it may follow the NOT NULL
      // already in the column's SQL.
      if (withExtras) sql += collations[i];
      if (generated) sql += generatedAs[i];
    }
    if (key) sql += ", PRIMARY KEY (" + columnList(schema->primaryKey) + ")";
    return sql + ")" + (withExtras ? tail + storage : "");
  };
  std::string whyGenerated, whyKey;
  bool generated = anyGenerated, key = hasKey;
  if (withExtras) {
    std::string why;
    bool made = tryStatement(ddl(generated, key), why);
    // All extras stand or fall together, as they were sent in one statement: after a refusal each
    // is reported with the same reason.
    for (const TableExtra* e : extras) {
      report_.carried(e->object);
      if (!made) report_.leftOut(tableName_, e->object, why);
    }
    if (made) {
      for (std::size_t i = 0; i < source.size() && generated; ++i)
        if (!generatedAs[i].empty()) madeGenerated_.insert(source[i].name);
      // Set for every table made with its extras, partitioned or not. createPartitions and
      // queueIndexesAndKeys then act on the partition entries they find, and do nothing without
      // any.
      partitioned_ = true;
      createPartitions(table, *schema);
      return;
    }
    withExtras = false;
  }
  if (!tryStatement(ddl(generated, key), whyGenerated)) {
    // tryStatement writes a reason on failure alone. Without this copy, a table with a key and no
    // generated columns would report its lost key with no reason, because the retry without the
    // key succeeds at once.
    whyKey = whyGenerated;
    // Generation is given up before the key: its column can still hold the source's values, while
    // a lost key loses the uniqueness of the rows. If the first try had neither part, the last
    // branch repeats the same statement through exec, which throws the server's error.
    if (generated && tryStatement(ddl(false, key), whyKey)) {
      generated = false;
    } else if (key && tryStatement(ddl(generated, false), whyKey)) {
      key = false;
    } else {
      generated = key = false;
      exec(c_, ddl(false, false));
    }
  }
  if (anyGenerated && !generated)
    for (std::size_t i = 0; i < source.size(); ++i)
      if (!generatedAs[i].empty())
        report_.leftOut(tableName_, "generation expression of column \"" + source[i].name + "\"",
                        whyGenerated + "; the column holds the source's values");
  if (hasKey && !key)
    report_.leftOut(tableName_, "primary key (" + columnList(schema->primaryKey) + ")", whyKey);
  // Records the columns the server really computes; those whose expression was given up above are
  // left out, as they take values like any other column.
  for (std::size_t i = 0; i < source.size() && generated; ++i)
    if (!generatedAs[i].empty()) madeGenerated_.insert(source[i].name);
}

// A type named by the source comes first, then an enum made from the column's labels, named after
// table and column, as in orders_status. If neither applies, or the server does not take the type,
// the column gets the fallback from pgTypeFor, so some type is returned in every case.
std::string PgTableMaker::columnType(const Column& col, const TableSchema* schema) {
  const TypeDef* def = schema && !col.typeName.empty() ? schema->type(col.typeName) : nullptr;
  TypeDef made;
  std::string name;
  if (def) {
    auto parts = splitQualifiedName(def->name);
    name = parts.empty() ? def->name : parts.back();
  } else if (!col.enumValues.empty() && !col.enumSet) {
    // PostgreSQL would cut a longer name to 63 bytes itself, and not find it again.
    name = tableBase_ + "_" + col.name;
    if (name.size() > 63) {
      // Cut before the character that byte 64 belongs to.
      std::size_t end = 63;
      while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
      name.resize(end);
    }
    made.name = name;
    made.labels = col.enumValues;
    def = &made;
  }
  std::string fallback = pgTypeFor(col, schema ? schema->dialect : SqlDialect::None);
  if (!def) return fallback;
  std::string why;
  bool wasRenamed = false;
  PgTry attempt = [this](const std::string& sql, std::string& w, std::string& state) {
    return tryStatement(sql, w, &state);
  };
  // An empty result means the type could not be had, with the reason in why. The attempts go
  // through tryStatement, so a refused CREATE TYPE leaves the transaction usable for the fallback.
  std::string type = pgEnsureType(c_, schemaName(), name, *def, attempt, why, wasRenamed);
  std::string object = std::string(def->isEnum() ? "enum type" : "domain") + " \"" + name + "\"";
  if (type.empty()) {
    report_.leftOut(tableName_, object + " of column \"" + col.name + "\"",
                    why + "; the column is " + fallback);
    return fallback;
  }
  if (wasRenamed)
    report_.renamed(tableName_, object + " of column \"" + col.name + "\"",
                    "schema \"" + schemaName() + "\" has another type named \"" + name +
                        "\"; the column's type is " + type);
  return type;
}

// The schema is taken from the table's name if it has one, otherwise asked of the server once and
// kept for later calls.
const std::string& PgTableMaker::schemaName() {
  if (schemaName_.empty()) {
    auto parts = splitQualifiedName(tableName_);
    if (parts.size() >= 2)
      schemaName_ =
          unquoted_ ? common::ascii::lower(parts[parts.size() - 2]) : parts[parts.size() - 2];
    else
      schemaName_ = value(pgQuery(c_, "SELECT current_schema()", {}), 0, 0);
  }
  return schemaName_;
}

// Runs a statement whose object needs a free name in the schema. In PostgreSQL, indexes share
// their names with tables and sequences of the schema, so a name that was unique per table at the
// source can be taken here. The callback gets the name already quoted, or an empty string, which
// leaves the choice to PostgreSQL. After a false, why holds the last refusal.
bool PgTableMaker::createNamed(const std::string& object, const std::string& name,
                               const std::function<std::string(const std::string&)>& sql,
                               std::string& why) {
  if (name.empty()) return tryStatement(sql(""), why);
  int number = 1;
  // Only a clash over the name earns another round, and eight rounds bound the wait against other
  // writers. Any other error would come back under a new name as well.
  for (int round = 0; round < 8; ++round) {
    std::string free = pgFreeRelationName(c_, schemaName(), name, number);
    std::string state;
    if (tryStatement(sql(quoteIdent(free)), why, &state)) {
      if (free != name)
        report_.renamed(tableName_, object + " \"" + name + "\"",
                        "schema \"" + schemaName() + "\" has another object named \"" + name +
                            "\"; it is named \"" + free + "\"");
      return true;
    }
    // 42P07: the name was taken since; 23505 or 40P01: a writer beside this one took it.
    if (state != "42P07" && state != "23505" && state != "40P01") return false;
    ++number;
  }
  return false;
}

// Gives what follows the table in CREATE INDEX. Leaving quotes aside, the columns a and (empty),
// with lower(b) as second expression and the condition a > 0, give (a, (lower(b))) WHERE a > 0 if
// the expressions carry over unchanged. An empty string means failure, with the reason in why; a
// body that was built has at least its parentheses.
std::string PgTableMaker::indexBody(const IndexDef& ix, const TableSchema& schema,
                                    std::string& why) {
  std::string parts;
  for (std::size_t i = 0; i < ix.columns.size(); ++i) {
    if (i) parts += ", ";
    if (!ix.columns[i].empty() || i >= ix.expressions.size() || ix.expressions[i].empty()) {
      parts += quoteIdent(ix.columns[i]);
      continue;
    }
    CarriedExpression e = pgExpression(schema, ix.expressions[i], columnNames_);
    if (!e) return why = e.why, std::string();
    parts += "(" + e.sql + ")";
  }
  std::string body = "(" + parts + ")";
  // The access method is looked up by the index's name and must stand before the column list.
  for (const auto& [name, method] : schema.indexMethods)
    if (name == ix.name && !ix.fullText) body = "USING " + quoteIdent(method) + " " + body;
  if (!ix.where.empty()) {
    CarriedExpression e = pgExpression(schema, ix.where, columnNames_);
    if (!e) return why = e.why, std::string();
    body += " WHERE " + e.sql;
  }
  return body;
}

std::string PgTableMaker::indexObject(const char* kind, const IndexDef& ix) {
  std::string object = std::string(kind) + " \"" + ix.name + "\"";
  if (ix.plain()) object += " (" + columnList(ix.columns) + ")";
  return object;
}

// Queues a trigger function and its trigger as one entry, so tryStatement keeps or undoes both
// together.
void PgTableMaker::addOnUpdate(const std::string& table, const TableExtra& extra) {
  // MariaDB sets the column when an UPDATE changes the row and leaves the column itself
  // alone; its fractional digits in parentheses.
  std::string name = tableBase_ + "_" + extra.column + "_on_update";
  if (name.size() > 63) {
    std::size_t end = 63;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  const std::string fn = quoteIdent(schemaName()) + "." + quoteIdent(name);
  const std::string col = quoteIdent(extra.column);
  // No parentheses, () and (0) all mean whole seconds: current_timestamp() is cut to the second,
  // current_timestamp(3) keeps the fraction.
  const bool wholeSeconds = extra.sql.find("(") == std::string::npos ||
                            extra.sql.find("()") != std::string::npos ||
                            extra.sql.find("(0)") != std::string::npos;
  const std::string now =
      wholeSeconds ? "date_trunc('second', current_timestamp)" : "current_timestamp";
  report_.carried(extra.object);
  // A trigger, made after the load like the source's own would be.
  afterLoad_.push_back(
      {extra.object + " (as the trigger " + quoteIdent(name) + ")",
       "CREATE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS $orv5$BEGIN IF NEW." +
           col + " IS NOT DISTINCT FROM OLD." + col + " AND NEW IS DISTINCT FROM OLD THEN NEW." +
           col + " := " + now + "; END IF; RETURN NEW; END$orv5$; CREATE TRIGGER " +
           quoteIdent(name) + " BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION " +
           fn + "()"});
}

// Partitions are made in the order of the extras, so one that is itself divided has to come before
// its own parts. A refused partition is reported and the others are still tried.
void PgTableMaker::createPartitions(const std::string& table, const TableSchema& schema) {
  for (const auto& e : schema.extras) {
    // A partition's own index and constraints other than foreign keys: after the load.
    if ((startsWith(e.object, "index ") || startsWith(e.object, "constraint ")) &&
        e.object.find(" of partition ") != std::string::npos) {
      report_.carried(e.object);
      afterLoad_.push_back({e.object, e.sql});
      continue;
    }
    if (!startsWith(e.object, "partition ")) continue;
    std::string sql = e.sql;
    // The entry's SQL holds the placeholder {table}, 7 characters, where the destination's name
    // belongs.
    if (std::size_t at = sql.find("{table}"); at != std::string::npos) sql.replace(at, 7, table);
    std::string why;
    report_.carried(e.object);
    if (!tryStatement(sql, why)) report_.leftOut(tableName_, e.object, why);
  }
}

void PgTableMaker::addUnique(const std::string& table, const IndexDef& ix,
                             const TableSchema& schema) {
  std::string why;
  // NULLS NOT DISTINCT is PostgreSQL's own: elsewhere the extra's line says what is lost.
  const bool nullsEqual = ix.nullsNotDistinct && schema.dialect == SqlDialect::PostgreSQL;
  const std::string nullsObject = "NULLS NOT DISTINCT of unique index \"" + ix.name + "\"";
  // SQLite names a UNIQUE constraint's index itself (sqlite_autoindex_t_1), a name of its
  // own reserved prefix: PostgreSQL names the constraint its own way instead.
  std::string name = ix.name.rfind("sqlite_autoindex_", 0) == 0 ? std::string() : ix.name;
  // A UNIQUE constraint in PostgreSQL takes plain columns alone; expressions, conditions and the
  // like need a unique index.
  if (ix.plain()) {
    std::string cols = columnList(ix.columns);
    if (!createNamed(
            "unique constraint", name,
            [&](const std::string& n) {
              return "ALTER TABLE " + table + " ADD " + (n.empty() ? "" : "CONSTRAINT " + n + " ") +
                     "UNIQUE " + (nullsEqual ? "NULLS NOT DISTINCT " : "") + "(" + cols + ")";
            },
            why))
      report_.leftOut(tableName_, indexObject("unique constraint", ix), why);
    else if (nullsEqual)
      report_.carried(nullsObject);
    return;
  }
  std::string body = indexBody(ix, schema, why);
  if (body.empty() || !createNamed(
                          "unique index", name,
                          [&](const std::string& n) {
                            return "CREATE UNIQUE INDEX " + n + " ON " + table + " " + body;
                          },
                          why))
    report_.leftOut(tableName_, indexObject("unique index", ix), why);
}

// The check is added to the empty table and so judges each row loaded later, except for the case
// queued below.
void PgTableMaker::addCheck(const std::string& table, const CheckDef& check,
                            const TableSchema& schema) {
  std::string object = "check " + (check.name.empty() ? "" : quoteIdent(check.name) + " ") + "(" +
                       check.expression + ")";
  CarriedExpression e = pgExpression(schema, check.expression, columnNames_);
  if (!e) return report_.leftOut(tableName_, object, e.why);
  std::string sql = "ALTER TABLE " + table + " ADD " +
                    (check.name.empty() ? "" : "CONSTRAINT " + quoteIdent(check.name) + " ") +
                    "CHECK (" + e.sql + ")";
  const auto& notValid = schema.notValidChecks;
  if (schema.dialect == SqlDialect::PostgreSQL && !check.name.empty() &&
      std::find(notValid.begin(), notValid.end(), check.name) != notValid.end())
    return afterLoad_.push_back({object, sql + " NOT VALID"});
  std::string why;
  if (!tryStatement(sql, why)) report_.leftOut(tableName_, object, why);
}

// Without the savepoint, one refused statement would abort the whole transaction and the rows with
// it. Returns false with the server's text in why, and the SQLSTATE in state if asked for; on
// success both stay as they were. A lost connection throws, since nothing after it could work.
bool PgTableMaker::tryStatement(const std::string& sql, std::string& why, std::string* state) {
  // The savepoint goes first on its own: a statement the server cannot even parse fails the
  // whole string it was sent in, savepoint included.
  exec(c_, "SAVEPOINT orv5_object");
  // PQexec answers with the last result of the string or with the first error. On success that is
  // the RELEASE, so even a SELECT in sql ends in PGRES_COMMAND_OK.
  Result r(pq().PQexec(c_, (sql + "; RELEASE SAVEPOINT orv5_object").c_str()));
  if (r && pq().PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
  // The texts are read before the rollback, because the next command replaces the connection's
  // error message.
  why = errorText(r.get(), c_);
  if (state) *state = sqlState(r.get());
  if (pq().PQstatus(c_) != CONNECTION_OK)
    throw std::runtime_error("Connection to the destination was lost: " + why);
  // Rolling back to a savepoint keeps it in place, so it is released as well; otherwise each
  // refusal would leave one more behind.
  exec(c_, "ROLLBACK TO SAVEPOINT orv5_object; RELEASE SAVEPOINT orv5_object");
  return false;
}

// Looks for the geometry type in the schema PostGIS was installed in, which need not be on the
// search path. The answer is kept, and 0 with an empty name stands for a database without PostGIS,
// so that a miss is not asked again either.
const std::pair<Oid, std::string>& PgTableMaker::geometryType() {
  if (!geometry_) {
    Result r = pgQuery(c_,
                       "SELECT t.oid, format_type(t.oid, NULL) FROM pg_type t JOIN pg_extension e "
                       "ON e.extnamespace = t.typnamespace "
                       "WHERE e.extname = 'postgis' AND t.typname = 'geometry'",
                       {});
    geometry_.emplace(0, "");
    if (pq().PQntuples(r.get()) == 1)
      geometry_.emplace(static_cast<Oid>(std::strtoul(pq().PQgetvalue(r.get(), 0, 0), nullptr, 10)),
                        value(r, 0, 1));
  }
  return *geometry_;
}

// Queues the indexes for buildAfterLoad and appends the foreign keys to the caller's list, as they
// may refer to tables that are not loaded yet. With missingOnly, what the destination already has
// is skipped.
void PgTableMaker::queueIndexesAndKeys(const TableSchema& schema, const std::string& table,
                                       bool unquoted, bool missingOnly,
                                       std::vector<PgForeignKey>& foreignKeys) {
  // A partition's own foreign keys, once every table is loaded, where its partition is made.
  if (!missingOnly && schema.dialect == SqlDialect::PostgreSQL && partitioned_)
    for (const auto& e : schema.extras)
      if (startsWith(e.object, "foreign key ") &&
          e.object.find(" of partition ") != std::string::npos) {
        report_.carried(e.object);
        foreignKeys.push_back({tableName_, e.object, e.sql});
      }
  std::vector<IndexDef> fullText;
  if (missingOnly)
    fullText =
        pgFullTextIndexes(c_, value(pgQuery(c_, "SELECT to_regclass($1)::oid", {table}), 0, 0));
  for (const auto& ix : schema.indexes) {
    if (ix.unique) continue;
    std::string cols = columnList(ix.columns);
    if (ix.fullText) {
      // Full-text indexes are matched by their columns in the same order, whatever their names;
      // the plain ones below by table and columns, and those with expressions or conditions by
      // name in the schema.
      bool present = std::any_of(fullText.begin(), fullText.end(),
                                 [&](const IndexDef& d) { return d.columns == ix.columns; });
      std::string body = " USING gin (" + pgFullTextExpression(ix.columns) + ")";
      if (!present)
        indexes_.push_back({"full-text index \"" + ix.name + "\" (" + cols + ")", "full-text index",
                            ix.name, table, body});
      continue;
    }
    if (missingOnly && (ix.plain() ? has(kIndexOn, {table, textArray(ix.columns)})
                                   : has(kRelationIn, {schemaName(), ix.name})))
      continue;
    std::string why;
    std::string body = indexBody(ix, schema, why);
    if (body.empty())
      report_.leftOut(tableName_, indexObject("index", ix), why);
    else
      indexes_.push_back({indexObject("index", ix), "index", ix.name, table, " " + body});
  }
  for (const auto& fk : schema.foreignKeys) {
    std::string ref = qualifiedName(fk.refTable, unquoted);
    if (missingOnly && has(kForeignKeyOn, {table, ref, textArray(fk.columns)})) continue;
    foreignKeys.push_back({tableName_,
                           "foreign key " + (fk.name.empty() ? "" : quoteIdent(fk.name) + " ") +
                               "(" + columnList(fk.columns) + ") referencing \"" + fk.refTable +
                               "\" (" + columnList(fk.refColumns) + ")",
                           "ALTER TABLE " + table + " ADD " +
                               (fk.name.empty() ? "" : "CONSTRAINT " + quoteIdent(fk.name) + " ") +
                               "FOREIGN KEY (" + columnList(fk.columns) + ") REFERENCES " + ref +
                               " (" + columnList(fk.refColumns) + ")" + pgForeignKeyOptions(fk)});
  }
}

// Runs once the rows are in, as building an index over the full table costs less than keeping it
// up row by row. Refused indexes and queued statements are reported, but a failing identity
// statement throws. The queues are emptied at the end, so a second call does nothing.
void PgTableMaker::buildAfterLoad() {
  std::string why;
  for (const auto& ix : indexes_)
    if (!createNamed(
            ix.kind, ix.name,
            [&](const std::string& n) {
              return "CREATE INDEX " + (n.empty() ? "" : n + " ") + "ON " + ix.table + ix.body;
            },
            why))
      report_.leftOut(tableName_, ix.object, why);
  for (const auto& [object, sql] : afterLoad_)
    if (!tryStatement(sql, why)) report_.leftOut(tableName_, object, why);
  for (const auto& sql : identitySql_) exec(c_, sql, PGRES_TUPLES_OK);
  afterLoad_.clear();
  indexes_.clear();
  identitySql_.clear();
}

bool PgTableMaker::has(const char* sql, std::vector<std::string> params) {
  return pq().PQntuples(pgQuery(c_, sql, std::move(params)).get()) > 0;
}

// Writes a PostgreSQL array literal for a query parameter. Each item is quoted, so commas, empty
// strings and the word NULL stay plain text, and quotes and backslashes inside are escaped: a and
// b"c give {"a","b\"c"}. An empty list gives {}.
std::string PgTableMaker::textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (const auto& item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

}  // namespace orv::pump
