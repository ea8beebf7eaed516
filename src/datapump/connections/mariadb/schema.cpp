/*
 * Reads a table's layout from information_schema and, in the other direction, creates a
 * destination table from a described source. readSourceTable completes the columns it is given and
 * collects keys, indexes, checks and extras. MariaTableDdl::create turns such a description into
 * CREATE TABLE, falls back to simpler statements when the server refuses, and queues secondary
 * indexes and foreign keys. buildIndexes later runs the queued indexes, and addPendingKeys adds
 * the foreign keys gathered from the tables. What cannot be carried over is reported through
 * leftOut_ and a changed name through renamed_, so that the rows can still load.
 */
#include "datapump/connections/mariadb/schema.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/mariadb/sql.h"
#include "datapump/connections/mariadb/types.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_expression.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {
namespace {

// A rule of information_schema.REFERENTIAL_CONSTRAINTS.
ForeignKeyAction foreignKeyAction(const std::string& rule) {
  // NO ACTION, like a rule not listed here, falls through to NoAction at the end.
  if (rule == "RESTRICT") return ForeignKeyAction::Restrict;
  if (rule == "CASCADE") return ForeignKeyAction::Cascade;
  if (rule == "SET NULL") return ForeignKeyAction::SetNull;
  if (rule == "SET DEFAULT") return ForeignKeyAction::SetDefault;
  return ForeignKeyAction::NoAction;
}

}  // namespace

// `columns` comes in with the names and types already set, and is completed in place. When
// information_schema has no such table, the result has found false and the columns are left as
// they were.
SourceTable readSourceTable(MYSQL* c, const std::string& schemaName, const std::string& table,
                            std::vector<Column>& columns) {
  // DATABASE() goes into the SQL as a call, not as a quoted name, so a table without a schema is
  // looked up in the connection's current database.
  std::string db = schemaName.empty() ? "DATABASE()" : literal(c, schemaName);
  std::string tbl = literal(c, table);
  Rows cols = query(c,
                    "SELECT COLUMN_NAME, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLUMN_TYPE, "
                    "NUMERIC_PRECISION, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, DATA_TYPE, "
                    "CHARACTER_SET_NAME, GENERATION_EXPRESSION, COLUMN_COMMENT "
                    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                        db + " AND TABLE_NAME = " + tbl + " ORDER BY ORDINAL_POSITION");
  SourceTable out;
  // Runs parallel to `columns`, and is sized before the early return so that it can be indexed in
  // either case.
  out.charsets.resize(columns.size());
  if (cols.rows.empty()) return out;
  out.found = true;
  out.schema.dialect = SqlDialect::MariaDB;
  for (std::size_t r = 0; r < cols.rows.size(); ++r) {
    const auto& row = cols.rows[r];
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Column& col = columns[i];
      // Columns are matched by name and not by position; a table column that `columns` lacks is
      // passed over.
      if (col.name != row[0]) continue;
      out.charsets[i] = row[9];
      col.notNull = row[1] == "NO";
      // `nulls` tells a missing default from an empty text, which the value alone does not show.
      col.defaultValue = mariaDefault(row[2], cols.nulls[r][2]);
      // Any other default (a function call, an expression) goes as written, for the
      // destination to carry or to log.
      if (col.defaultValue.empty() && !cols.nulls[r][2] && row[2] != "NULL" && !row[2].empty())
        col.defaultExpression = row[2];
      col.autoIncrement = common::ascii::lower(row[3]).find("auto_increment") != std::string::npos;
      col.declType = row[4];
      // MariaDB shows a json column as longtext; its metadata says json.
      col.mariaType = col.pgType == "json" && row[4] == "longtext" ? "json" : row[4];
      // A decimal(8,2) gives precision 8 and scale 2.
      if (col.type == ColumnType::Numeric && row[8] == "decimal") {
        col.precision = std::atoi(row[5].c_str());
        col.scale = std::atoi(row[6].c_str());
      }
      // A varchar or char has its length in characters; other text types get -1, for no declared
      // length.
      if (col.type == ColumnType::Text && (row[8] == "varchar" || row[8] == "char"))
        col.length = std::atoi(row[7].c_str());
      else if (col.type == ColumnType::Text)
        col.length = -1;
      describeColumn(row[8], row[4], col);
      const std::string extra = common::ascii::lower(row[3]);
      // MySQL says DEFAULT_GENERATED of a column with an expression default: not generated.
      if (!row[10].empty() && (extra.find("virtual generated") != std::string::npos ||
                               extra.find("stored generated") != std::string::npos)) {
        // A generated column takes no default, so whatever was read as one above is dropped again.
        col.generated = row[10];
        col.generatedStored = extra.find("stored") != std::string::npos;
        col.defaultValue.clear();
        col.defaultExpression.clear();
      }
      col.comment = row[11];
      // The position found in the lower-case copy also fits row[3], as lowering ASCII keeps the
      // length. The column name in the last field is how create ties the clause back to its
      // column.
      if (std::size_t at = extra.find("on update "); at != std::string::npos)
        out.schema.extras.push_back({"ON UPDATE CURRENT_TIMESTAMP of column \"" + col.name + "\"",
                                     row[3].substr(at),
                                     "the column keeps its value when the row changes", col.name});
    }
  }
  // PARTITION BY as SHOW CREATE TABLE writes it, partitions and all.
  Rows part = query(c,
                    "SELECT PARTITION_METHOD, PARTITION_EXPRESSION FROM information_schema."
                    "PARTITIONS WHERE TABLE_SCHEMA = " +
                        db + " AND TABLE_NAME = " + tbl +
                        " AND PARTITION_NAME IS NOT NULL ORDER BY PARTITION_ORDINAL_POSITION "
                        "LIMIT 1");
  // One named partition is enough to know that the table is partitioned; the full clause comes
  // from SHOW CREATE TABLE.
  if (!part.rows.empty()) {
    std::string source =
        (schemaName.empty() ? "" : quoteIdent(schemaName) + ".") + quoteIdent(table);
    for (auto& ch : source)
      if (ch == '"') ch = '`';
    Rows show = query(c, "SHOW CREATE TABLE " + source);
    std::string text = show.rows.empty() ? "" : show.rows[0][1];
    std::size_t at = text.find("PARTITION BY ");
    // The text must start at PARTITION BY, because create recognises a partitioning entry by that
    // prefix.
    std::string clause = at == std::string::npos ? "" : text.substr(at);
    // MySQL wraps it in a versioned comment.
    if (std::size_t end = clause.rfind("*/"); end != std::string::npos) clause.resize(end);
    out.schema.extras.push_back({"partitioning (" + part.rows[0][0] + " (" + part.rows[0][1] + "))",
                                 clause, "the rows go into one plain table", ""});
  }
  // The indexes in the table's order, SHOW CREATE TABLE's, as the server lists them; each
  // column at its place in its index.
  Rows ix = query(c,
                  "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, INDEX_TYPE, SEQ_IN_INDEX, "
                  "COALESCE(SUB_PART, 0) FROM "
                  "information_schema.STATISTICS WHERE TABLE_SCHEMA = " +
                      db + " AND TABLE_NAME = " + tbl);
  // Puts a key part's value at its 1-based place (SEQ_IN_INDEX).
  auto place = [](auto& parts, const std::string& seq, auto value) {
    // Parts may arrive in any order: with place 2 first, the list grows to two and index 1 is
    // filled, then place 1 fills index 0. The lower bound of 1 keeps at - 1 from wrapping around
    // when the number is zero or unreadable.
    const std::size_t at = static_cast<std::size_t>(std::max(1, std::atoi(seq.c_str())));
    if (parts.size() < at) parts.resize(at);
    parts[at - 1] = std::move(value);
  };
  for (const auto& row : ix.rows) {
    if (row[0] == "PRIMARY") {
      place(out.schema.primaryKey, row[4], row[2]);
      continue;
    }
    // Found by name, since the query has no ORDER BY and the rows of one index need not be
    // adjacent. The first row of an index creates it and later ones add their columns.
    auto it = std::find_if(out.schema.indexes.begin(), out.schema.indexes.end(),
                           [&](const IndexDef& d) { return d.name == row[0]; });
    if (it == out.schema.indexes.end())
      it = out.schema.indexes.insert(out.schema.indexes.end(),
                                     {row[0], row[1] == "0", {}, row[3] == "FULLTEXT", {}, {}, {}});
    place(it->columns, row[4], row[2]);
    // A SUB_PART of 0 stands for a whole column. The list reaches only to the last prefixed
    // column: (a, b(10)) gives {0, 10}, but (a(10), b) gives {10}, so it can be shorter than the
    // columns.
    if (const int prefix = std::atoi(row[5].c_str()); prefix > 0 && !it->fullText)
      place(it->prefixes, row[4], prefix);
  }
  Rows fk = query(c,
                  "SELECT k.CONSTRAINT_NAME, k.COLUMN_NAME, k.REFERENCED_TABLE_NAME, "
                  "k.REFERENCED_COLUMN_NAME, r.DELETE_RULE, r.UPDATE_RULE "
                  "FROM information_schema.KEY_COLUMN_USAGE k "
                  "JOIN information_schema.REFERENTIAL_CONSTRAINTS r "
                  "ON r.CONSTRAINT_SCHEMA = k.TABLE_SCHEMA AND r.TABLE_NAME = k.TABLE_NAME "
                  "AND r.CONSTRAINT_NAME = k.CONSTRAINT_NAME "
                  "WHERE k.TABLE_SCHEMA = " +
                      db + " AND k.TABLE_NAME = " + tbl +
                      " AND k.REFERENCED_TABLE_NAME IS NOT NULL "
                      "ORDER BY k.CONSTRAINT_NAME, k.ORDINAL_POSITION");
  for (const auto& row : fk.rows) {
    auto& keys = out.schema.foreignKeys;
    // The rows come ordered by constraint name, so comparing with the last key is enough: a new
    // name starts a key, and the same name adds a column pair to it.
    if (keys.empty() || keys.back().name != row[0])
      keys.push_back({row[0],
                      {},
                      row[2],
                      {},
                      foreignKeyAction(row[4]),
                      foreignKeyAction(row[5]),
                      false,
                      false});
    keys.back().columns.push_back(row[1]);
    keys.back().refColumns.push_back(row[3]);
  }
  // Table and column checks in the order they were written. A json column's own
  // json_valid() check comes with its type wherever the column is json again (MariaDB adds
  // it by itself, PostgreSQL's json checks its values), so it is not a check of the table.
  // MariaDB before 10.5.10 has no LEVEL; MySQL's CHECK_CONSTRAINTS has no TABLE_NAME, its
  // check names being the database's, and the table's constraints name its checks.
  const std::string where = " WHERE CONSTRAINT_SCHEMA = " + db + " AND TABLE_NAME = " + tbl;
  Rows ck;
  // The three forms are tried in turn, and the first that the server accepts is used.
  for (const std::string& sql :
       {"SELECT CONSTRAINT_NAME, CHECK_CLAUSE, LEVEL FROM information_schema.CHECK_CONSTRAINTS" +
            where,
        "SELECT CONSTRAINT_NAME, CHECK_CLAUSE, '' FROM information_schema.CHECK_CONSTRAINTS" +
            where,
        "SELECT tc.CONSTRAINT_NAME, cc.CHECK_CLAUSE, '' FROM "
        "information_schema.TABLE_CONSTRAINTS tc JOIN information_schema.CHECK_CONSTRAINTS cc "
        "ON cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA AND cc.CONSTRAINT_NAME = "
        "tc.CONSTRAINT_NAME WHERE tc.CONSTRAINT_TYPE = 'CHECK' AND tc.TABLE_SCHEMA = " +
            db + " AND tc.TABLE_NAME = " + tbl})
    try {
      ck = query(c, sql);
      break;
    } catch (const std::exception&) {
      // An error is taken as a form the server does not know, and the next one is tried; only a
      // lost connection is passed on. When all three are refused, ck stays empty and the table is
      // read without checks.
      if (connectionLost(mysql_errno(c))) throw;
    }
  for (const auto& row : ck.rows) {
    // All the conditions must hold: the check bears the name of a json column and is exactly its
    // json_valid() call. A check that joins json_valid() with something else is kept. Where the
    // query has no LEVEL its place is empty, which passes the first test.
    bool jsonCheck = false;
    for (const Column& col : columns)
      jsonCheck =
          jsonCheck || (row[2] != "Table" && col.name == row[0] && col.mariaType == "json" &&
                        row[1] == "json_valid(" + quoteIdent(col.name) + ")");
    if (!jsonCheck) out.schema.checks.push_back({row[0], row[1]});
  }
  Rows est = query(c,
                   "SELECT TABLE_ROWS, TABLE_COMMENT FROM information_schema.TABLES WHERE "
                   "TABLE_SCHEMA = " +
                       db + " AND TABLE_NAME = " + tbl);
  if (!est.rows.empty()) out.schema.comment = est.rows[0][1];
  // The row count is NULL for a view, and for InnoDB only an approximation.
  if (!est.rows.empty() && !est.nulls[0][0]) out.estimate = std::atoll(est.rows[0][0].c_str());
  // -1 stands for no estimate, the value the reader also starts with; a count of zero is folded
  // into it.
  if (out.estimate <= 0) out.estimate = -1;
  return out;
}

// The last two parts of the name are used, and a name of one part is looked up in the current
// database. information_schema.TABLES lists views too, so a view also counts as existing.
bool tableExists(MYSQL* c, const std::string& tableName) {
  std::vector<std::string> parts = splitQualifiedName(tableName);
  std::string db = parts.size() > 1 ? literal(c, parts[parts.size() - 2]) : "DATABASE()";
  return !query(c, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                       " AND TABLE_NAME = " + literal(c, parts.back()))
              .rows.empty();
}

// source_ is a copy of the columns, which create adjusts for MariaDB without changing the
// caller's. Nothing is sent to the server here.
MariaTableDdl::MariaTableDdl(MYSQL* c, std::string table, std::string name,
                             const std::vector<Column>& source, LeftOut leftOut, LeftOut renamed)
    : c_(c),
      table_(std::move(table)),
      name_(std::move(name)),
      source_(source),
      leftOut_(std::move(leftOut)),
      renamed_(std::move(renamed)) {}

namespace {

// Characters of a UTF-8 text.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is C3 A9, and A9 & C0
  // is 80, so it counts as one.
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// The MariaDB type of a PostgreSQL domain's base type (format_type's text: "numeric(8,2)",
// "character varying(40)"), or empty for one that the column's kind maps as well.
std::string domainBaseType(const std::string& base, bool key) {
  // For "numeric(8,2)" the name is "numeric", a is 8 and b is 2. Without a parenthesis, open is
  // npos and the whole text is the name.
  const std::size_t open = base.find('(');
  const std::string name = base.substr(0, open);
  // -1 means that the number was not given, as the scale in "numeric(8)", which becomes
  // decimal(8,0).
  int a = -1, b = -1;
  if (open != std::string::npos) {
    a = std::atoi(base.c_str() + open + 1);
    const std::size_t comma = base.find(',', open);
    if (comma != std::string::npos) b = std::atoi(base.c_str() + comma + 1);
  }
  if (name == "smallint") return "smallint";
  if (name == "integer") return "int";
  if (name == "bigint") return "bigint";
  if (name == "boolean") return "boolean";
  if (name == "real") return "float";
  if (name == "double precision") return "double";
  if (name == "json" || name == "jsonb") return "json";
  // MariaDB's decimal holds at most 65 digits, 38 of them after the point. A numeric outside that,
  // or without a precision, gives the empty result, and create falls back to mariaTypeFor.
  if (name == "numeric" && a > 0 && a <= 65 && b <= 38)
    return "decimal(" + std::to_string(a) + "," + std::to_string(b < 0 ? 0 : b) + ")";
  // At four bytes a character 16383 characters take 65532 bytes, just within the 65535 of a
  // MariaDB row.
  if (name == "character varying" && a > 0 && a <= 16383)
    return "varchar(" + std::to_string(a) + ")";
  if (name == "character" && a > 0 && a <= 255) return "char(" + std::to_string(a) + ")";
  // A key column needs a bounded length, since MariaDB indexes a longtext only by a prefix.
  if (name == "text" || name == "character varying") return key ? "varchar(255)" : "longtext";
  return "";
}

// For log lines: a check with a name reads check "positive", and one without shows its text, as in
// check (a > 0).
std::string named(const std::string& what, const std::string& name, const std::string& text) {
  return what + (name.empty() ? " (" + text + ")" : " \"" + name + "\"");
}

}  // namespace

// `schema` may be null, and then the table gets its columns without keys, checks or indexes.
// Foreign keys are only appended to `foreignKeys`, for addPendingKeys to add later.
void MariaTableDdl::create(const TableSchema* schema, bool unquoted,
                           std::vector<PendingKey>& foreignKeys) {
  const SqlDialect dialect = schema ? schema->dialect : SqlDialect::None;
  // A char(n) stays char(n) from PostgreSQL and MariaDB, which pad it alike (MariaDB reads
  // it back without the trailing blanks that PostgreSQL shows, which neither counts). A
  // SQLite value keeps its blanks, so from there it is a varchar(n).
  for (auto& col : source_) {
    if (dialect != SqlDialect::PostgreSQL && dialect != SqlDialect::MariaDB)
      col.fixedLength = false;
    // A PostgreSQL enum type becomes the column's ENUM.
    const TypeDef* td = schema && !col.typeName.empty() ? schema->type(col.typeName) : nullptr;
    // The labels are used only when the column brings neither a value list nor a MariaDB type of
    // its own.
    if (td && td->isEnum() && col.enumValues.empty() && col.mariaType.empty())
      col.enumValues = td->labels, col.enumSet = false;
  }
  std::vector<std::string> pk = schema ? schema->primaryKey : std::vector<std::string>{};
  std::vector<std::string> names;
  for (const auto& col : source_) names.push_back(col.name);
  // Decides between bounded and unbounded types below, as a primary key column cannot be a whole
  // longtext.
  auto inKey = [&](const std::string& name) {
    return std::find(pk.begin(), pk.end(), name) != pk.end();
  };
  // Each column's definition in the order MariaDB takes its parts; what the server may
  // refuse (a default, a check) is kept apart, to be added on its own when it does.
  struct Def {
    // flags holds NOT NULL, AUTO_INCREMENT and ON UPDATE, which stay in the statement at every
    // level of the fallback.
    std::string name, head, generated, flags, dflt, comment, check;
  };
  std::vector<Def> defs;
  // The first text names the object in the log. The second serves both inside CREATE TABLE and,
  // after "ADD ", in ALTER TABLE.
  std::vector<std::pair<std::string, std::string>> uniques;  // object, "UNIQUE KEY n (cols)"
  std::vector<std::pair<std::string, std::string>> checks;   // object, "CONSTRAINT n CHECK (e)"
  std::set<std::string> checkNames;                          // taken, in lower case
  auto checkName = [&](const std::string& wanted) {
    std::string name = claimName(checkNames, wanted);
    if (name != wanted)
      renamed_("check \"" + wanted + "\"",
               "another check of the table has it; added as \"" + name + "\"");
    return name;
  };
  for (const Column& col : source_) {
    Def d;
    d.name = col.name;
    // A PostgreSQL domain is its base type here, its checks the column's.
    const TypeDef* domain = schema && !col.typeName.empty() ? schema->type(col.typeName) : nullptr;
    // An enum type was already turned into the column's value list above, so what is left is
    // treated as a domain.
    if (domain && domain->isEnum()) domain = nullptr;
    // A column that already has a MariaDB type keeps it. An empty result leaves the choice to
    // mariaTypeFor.
    std::string type = domain && col.mariaType.empty()
                           ? domainBaseType(domain->baseType, inKey(col.name))
                           : std::string();
    if (type.empty()) type = mariaTypeFor(col, inKey(col.name));
    if (col.type == ColumnType::Numeric && col.scale < 0 && col.precision > 0)
      renamed_("type numeric(" + std::to_string(col.precision) + "," + std::to_string(col.scale) +
                   ") of column \"" + col.name + "\"",
               "MariaDB has no negative scale; the column is " + type);
    d.head = quoteIdent(col.name) + " " + type;
    if (!col.generated.empty()) {
      CarriedExpression e = carryExpression(col.generated, dialect, SqlDialect::MariaDB, {}, names);
      if (e)
        d.generated =
            " GENERATED ALWAYS AS (" + e.sql + ") " + (col.generatedStored ? "STORED" : "VIRTUAL");
      else
        leftOut_("generation of column \"" + col.name + "\"",
                 e.why + "; the column holds the source's values");
    }
    // Also true for a generated column whose expression could not be carried: it becomes an
    // ordinary column that holds loaded values, and so needs its NOT NULL here.
    if (d.generated.empty()) {
      if (col.notNull || (domain && domain->notNull)) d.flags += " NOT NULL";
      // AUTO_INCREMENT needs the column to lead a key: the primary key's first column here.
      const bool integer = col.type == ColumnType::Int || type.find("int") != std::string::npos;
      if (col.autoIncrement && !pk.empty() && pk[0] == col.name && integer)
        d.flags += " AUTO_INCREMENT";
      else if (col.autoIncrement)
        leftOut_("numbering of column \"" + col.name + "\"",
                 std::string(integer ? "MariaDB numbers only a column that leads the primary key"
                                     : "MariaDB numbers only integer columns") +
                     "; the column holds the loaded values");
      std::string dflt = col.defaultValue;
      if (dflt.empty() && domain) dflt = portableDefault(domain->defaultValue);
      // MariaDB takes CURRENT_TIMESTAMP bare as a default, but the date and time functions only as
      // an expression in parentheses.
      if (dflt == "CURRENT_DATE" || dflt == "CURRENT_TIME") dflt = "(" + dflt + ")";
      const bool textual =
          type.find("text") != std::string::npos || type.find("blob") != std::string::npos;
      // MariaDB takes literal defaults of text and blob columns only as expressions.
      if (!dflt.empty() && textual && dflt[0] == '\'') dflt = "(" + dflt + ")";
      // MariaDB allows no default on an AUTO_INCREMENT column. It is also skipped when the
      // numbering itself had to be left out.
      if (!col.autoIncrement) d.dflt = dflt;
      if (dialect == SqlDialect::MariaDB && schema)
        for (const auto& e : schema->extras)
          if (e.column == col.name && e.sql.rfind("on update ", 0) == 0) {
            d.flags += " " + e.sql;
            carried_.push_back(e.object);
          }
      if (dflt.empty() && !col.defaultExpression.empty() && !col.autoIncrement &&
          col.generated.empty()) {
        CarriedExpression e =
            carryExpression(col.defaultExpression, dialect, SqlDialect::MariaDB, {}, names);
        if (e)
          d.dflt = "(" + e.sql + ")";
        else
          leftOut_("default " + col.defaultExpression + " of column \"" + col.name + "\"", e.why);
      }
    }
    // The limit is in characters, not bytes, so 1024 letters of two bytes each still fit.
    if (!col.comment.empty() && characters(col.comment) > 1024)
      leftOut_("comment of column \"" + col.name + "\"",
               "it is longer than the 1024 characters MariaDB keeps for a column");
    else if (!col.comment.empty())
      d.comment = " COMMENT " + mariaLiteral(col.comment);
    // A column's own checks: MariaDB's column-level check (named after its column), or the
    // checks of a PostgreSQL domain over the column's value. MariaDB takes one per column.
    std::vector<std::string> parts;
    if (dialect == SqlDialect::MariaDB && schema)
      for (const auto& ck : schema->checks)
        if (ck.name == col.name) parts.push_back(ck.expression);
    if (domain)
      for (const auto& ck : domain->checks) {
        // This call passes the column's name, unlike those for defaults and table checks: a
        // domain's check speaks of VALUE, which has to become this column.
        CarriedExpression e =
            carryExpression(ck.expression, dialect, SqlDialect::MariaDB, col.name, names);
        if (e)
          parts.push_back(e.sql);
        else
          leftOut_(named("check", ck.name, ck.expression) + " of domain \"" + domain->name +
                       "\" on column \"" + col.name + "\"",
                   e.why);
      }
    // A single check stays as it is. Two are joined as (a > 0) AND (a < 9), the parentheses
    // keeping an OR inside one of them from spreading over the other.
    for (std::size_t i = 0; i < parts.size(); ++i)
      d.check += parts.size() == 1 ? parts[i] : (i ? " AND (" : "(") + parts[i] + ")";
    // The column's check may later be added as a constraint with the column's name, so the name is
    // reserved before the table's checks claim theirs.
    if (!d.check.empty()) checkNames.insert(common::ascii::lower(col.name));
    defs.push_back(std::move(d));
  }
  std::string keys;
  if (schema) {
    if (!schema->primaryKey.empty())
      keys += ", PRIMARY KEY (" + columnList(schema->primaryKey) + ")";
    for (const auto& ix : schema->indexes) {
      if (!ix.unique || ix.fullText) continue;
      if (!ix.plain()) continue;  // logged with the other indexes
      // The unique keys claim their names before queueIndexesAndKeys runs, so on a clash the
      // ordinary index is the one renamed. An empty name leaves the choice to the server.
      const std::string name = ix.name.empty() ? "" : indexName(ix.name);
      const std::string key =
          (name.empty() ? "" : quoteIdent(name) + " ") + "(" +
          (ix.prefixed() ? indexColumns(ix.columns, ix.prefixes) : columnList(ix.columns)) + ")";
      uniques.push_back({"unique constraint " + key, "UNIQUE KEY " + key});
    }
    for (const auto& ck : schema->checks) {
      // From a MariaDB source, a check named after a column was already put into that column's
      // definition and must not be added twice.
      bool columnCheck = false;
      for (const auto& d : defs)
        columnCheck = columnCheck || (dialect == SqlDialect::MariaDB && ck.name == d.name);
      if (columnCheck) continue;
      CarriedExpression e = carryExpression(ck.expression, dialect, SqlDialect::MariaDB, {}, names);
      if (!e) {
        leftOut_(named("check", ck.name, ck.expression), e.why);
        continue;
      }
      const std::string name = ck.name.empty() ? "" : checkName(ck.name);
      checks.push_back(
          {named("check", ck.name, ck.expression),
           (name.empty() ? "" : "CONSTRAINT " + quoteIdent(name) + " ") + "CHECK (" + e.sql + ")"});
    }
    // This only collects SQL, so it can run before the table exists.
    queueIndexesAndKeys(*schema, unquoted, false, foreignKeys);
  }
  std::string tableComment;
  if (schema && characters(schema->comment) > 2048)
    leftOut_("comment of the table", "it is longer than the 2048 characters MariaDB keeps");
  else if (schema && !schema->comment.empty())
    tableComment = " COMMENT=" + mariaLiteral(schema->comment);
  // full: everything; bare: without what the server may refuse on its own (defaults,
  // unique constraints, checks); plain: without generation and comments too.
  enum class Level { Full, Bare, Plain };
  // Builds the statement from the same parts at each level. The primary key is in `keys` and is
  // never dropped.
  auto ddl = [&](Level level) {
    std::string cols;
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const Def& d = defs[i];
      cols += (i ? ", " : "") + d.head;
      if (level != Level::Plain) cols += d.generated;
      cols += d.flags;
      if (level == Level::Full && !d.dflt.empty()) cols += " DEFAULT " + d.dflt;
      if (level != Level::Plain) cols += d.comment;
      if (level == Level::Full && !d.check.empty()) cols += " CHECK (" + d.check + ")";
    }
    cols += keys;
    if (level == Level::Full) {
      for (const auto& u : uniques) cols += ", " + u.second;
      for (const auto& ck : checks) cols += ", " + ck.second;
    }
    // The collation compares by character code and counts trailing blanks, so 'a', 'A' and 'a '
    // stay three different key values.
    return "CREATE TABLE " + table_ + " (" + cols +
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin" +
           (level == Level::Plain ? "" : tableComment);
  };
  // A MariaDB source's partitioning, as its SHOW CREATE TABLE writes it; when the server
  // refuses the table so, it is left out with its reason.
  if (dialect == SqlDialect::MariaDB && schema)
    for (const auto& e : schema->extras)
      if (e.sql.rfind("PARTITION BY ", 0) == 0) {
        carried_.push_back(e.object);
        const std::string partitioned = ddl(Level::Full) + " " + e.sql;
        // Success ends create at once, as the statement held everything. A refusal leaves no table
        // behind, and the attempts below start afresh without the partitions.
        if (mysql_real_query(c_, partitioned.data(), partitioned.size()) == 0) return;
        leftOut_(e.object, errorText(c_));
      }
  const std::string full = ddl(Level::Full);
  if (mysql_real_query(c_, full.data(), full.size()) == 0) return;
  // MariaDB commits DDL at once: the table is made without what may be refused, then each
  // default, unique constraint and check is added on its own, so that one the server
  // refuses is left out and the rows still load.
  const std::string bare = ddl(Level::Bare);
  if (mysql_real_query(c_, bare.data(), bare.size()) != 0) {
    // The reason is saved before the next statement replaces the connection's error text.
    const std::string why = errorText(c_);
    // The last attempt, with nothing simpler behind it.
    exec(c_, ddl(Level::Plain));
    for (const auto& d : defs) {
      if (!d.generated.empty())
        leftOut_("generation of column \"" + d.name + "\"",
                 why + "; the column holds the source's values");
      if (!d.comment.empty()) leftOut_("comment of column \"" + d.name + "\"", why);
    }
    if (!tableComment.empty()) leftOut_("comment of the table", why);
  }
  // A refused change is logged and the next one still runs; the table stays usable without it.
  auto alter = [&](const std::string& object, const std::string& sql) {
    const std::string stmt = "ALTER TABLE " + table_ + " " + sql;
    if (mysql_real_query(c_, stmt.data(), stmt.size()) != 0) leftOut_(object, errorText(c_));
  };
  for (const auto& d : defs) {
    if (!d.dflt.empty())
      alter("default " + d.dflt + " of column \"" + d.name + "\"",
            "ALTER COLUMN " + quoteIdent(d.name) + " SET DEFAULT " + d.dflt);
    // As a separate statement the check has to be a table constraint, and it gets the column's
    // name, which was reserved above.
    if (!d.check.empty())
      alter("check of column \"" + d.name + "\"",
            "ADD CONSTRAINT " + quoteIdent(d.name) + " CHECK (" + d.check + ")");
  }
  for (const auto& [object, sql] : uniques) alter(object, "ADD " + sql);
  for (const auto& [object, sql] : checks) alter(object, "ADD " + sql);
}

// The name is entered in indexNames_ as it is claimed, so the first caller keeps it and a later
// index of the same name gets another. The set is shared by unique keys and ordinary indexes.
std::string MariaTableDdl::indexName(const std::string& wanted) {
  std::string name = claimName(indexNames_, wanted);
  if (name != wanted)
    renamed_("index \"" + wanted + "\"",
             "another index of the table has it; built as \"" + name + "\"");
  return name;
}

// Index columns of a text or blob type need a prefix length in MariaDB.
std::string MariaTableDdl::indexColumns(const std::vector<std::string>& columns,
                                        const std::vector<int>& prefixes) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i];
    if (!out.empty()) out += ", ";
    out += quoteIdent(name);
    // `prefixes` may be shorter than `columns`, and both a missing entry and 0 mean that the
    // source indexed the whole column.
    if (i < prefixes.size() && prefixes[i] > 0) {
      out += "(" + std::to_string(prefixes[i]) + ")";  // the source's own prefix
      continue;
    }
    for (const auto& col : source_)
      if (col.name == name) {
        // For a text column title and an int column n this gives title(255), n, each name quoted.
        // A name that is not among the source columns gets no length.
        std::string t = mariaTypeFor(col, false);
        if (t.find("text") != std::string::npos || t.find("blob") != std::string::npos ||
            t == "json")
          out += "(255)";
      }
  }
  return out;
}

// With `missingOnly` the table already exists: index columns and foreign keys are compared with
// what it has, and only those without a match are queued.
void MariaTableDdl::queueIndexesAndKeys(const TableSchema& schema, bool unquoted, bool missingOnly,
                                        std::vector<PendingKey>& foreignKeys) {
  if (missingOnly) {
    // The table's present index names are reserved first, so that an added index cannot collide
    // with one of them.
    Rows names = query(c_,
                       "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE "
                       "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                           literal(c_, splitQualifiedName(table_).back()));
    for (const auto& row : names.rows) indexNames_.insert(common::ascii::lower(row[0]));
  }
  for (const auto& ix : schema.indexes) {
    if (!ix.plain()) {
      // MariaDB indexes columns and their prefixes only.
      if (!missingOnly)
        leftOut_("index \"" + ix.name + "\"",
                 ix.expressions.empty() ? "MariaDB has no partial indexes (WHERE " + ix.where + ")"
                                        : "MariaDB has no indexes over expressions");
      continue;
    }
    // Unique indexes are written by create as part of the table and are not queued.
    if (ix.unique && !ix.fullText) continue;
    if (missingOnly && hasIndexOn(ix.columns)) continue;
    const std::string name = ix.name.empty() ? "" : indexName(ix.name);
    // A full-text index takes whole text columns, without prefix lengths.
    indexSql_.push_back(
        {"index " + (name.empty() ? "" : quoteIdent(name) + " ") + "(" + columnList(ix.columns) +
             ")",
         "ALTER TABLE " + table_ + (ix.fullText ? " ADD FULLTEXT INDEX " : " ADD INDEX ") +
             (name.empty() ? "" : quoteIdent(name) + " ") + "(" +
             (ix.fullText ? columnList(ix.columns) : indexColumns(ix.columns, ix.prefixes)) + ")"});
  }
  for (const auto& fk : schema.foreignKeys) {
    if (missingOnly && hasForeignKeyOn(fk.columns)) continue;
    // The same column texts serve the log line and the clause, so both show the key alike.
    const std::string cols = columnList(fk.columns), refCols = columnList(fk.refColumns);
    // A SQLite key without a name of its own is numbered by its reader ("fk0"): the server
    // names it instead, as such numbers repeat in every table.
    const bool numbered = fk.name.size() > 2 && fk.name.rfind("fk", 0) == 0 &&
                          fk.name.find_first_not_of("0123456789", 2) == std::string::npos;
    const bool ownNames =
        schema.dialect == SqlDialect::MariaDB || schema.dialect == SqlDialect::PostgreSQL;
    // A key "fk0" from SQLite loses its name, while one that is really called fk0 in PostgreSQL or
    // MariaDB keeps it.
    const std::string fkName = numbered && !ownNames ? "" : fk.name;
    const std::string object = "foreign key " + (fkName.empty() ? "" : quoteIdent(fkName) + " ") +
                               "(" + cols + ") references " + quoteIdent(fk.refTable) + " (" +
                               refCols + ")";
    std::string clause = "FOREIGN KEY (" + cols + ") REFERENCES " +
                         qualifiedName(fk.refTable, unquoted) + " (" + refCols + ")";
    // Both events take the same path. For SET DEFAULT no ON clause is written, so the server's
    // default action applies to that event.
    for (const auto& [event, action] :
         {std::pair{"DELETE", fk.onDelete}, std::pair{"UPDATE", fk.onUpdate}}) {
      // InnoDB takes SET DEFAULT without a word and then restricts: said here instead.
      if (action == ForeignKeyAction::SetDefault)
        leftOut_(std::string("ON ") + event + " SET DEFAULT of " + object,
                 "MariaDB's tables have no SET DEFAULT action; the key restricts instead");
      else
        clause += std::string(" ON ") + event + " " + std::string(foreignKeyActionSql(action));
    }
    if (fk.deferrable)
      leftOut_(std::string(fk.initiallyDeferred ? "DEFERRABLE INITIALLY DEFERRED" : "DEFERRABLE") +
                   " of " + object,
               "MariaDB checks a foreign key at each statement; the key is added, not deferrable");
    // Nothing is sent here: the clause waits with its table's name, so that keys of several tables
    // can be named and added together.
    foreignKeys.push_back({name_, table_, fkName, object, clause});
  }
}

// Returns every index or constraint as its column names joined by line feeds between two \x01
// marks: keys on (a, b) and (c) give \x01a\nb\x01\x01c\x01. The view and column names go into the
// SQL unescaped, so they must be constants.
std::string MariaTableDdl::columnsOf(const char* view, const char* nameCol, const char* extra) {
  Rows r = query(c_, std::string("SELECT ") + nameCol + ", GROUP_CONCAT(COLUMN_NAME ORDER BY " +
                         extra + " SEPARATOR '\\n') FROM information_schema." + view +
                         " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                         literal(c_, splitQualifiedName(table_).back()) + " GROUP BY " + nameCol);
  std::string all;
  for (const auto& row : r.rows) all += "\x01" + row[1] + "\x01";
  return all;
}

bool MariaTableDdl::hasIndexOn(const std::vector<std::string>& columns) {
  // The marks on both ends make the match exact: a search for (a) does not find (a, b), and (b, a)
  // is not (a, b). A longer index that starts with the same columns therefore does not count.
  std::string want = "\x01";
  for (std::size_t i = 0; i < columns.size(); ++i) want += (i ? "\n" : "") + columns[i];
  return columnsOf("STATISTICS", "INDEX_NAME", "SEQ_IN_INDEX").find(want + "\x01") !=
         std::string::npos;
}

bool MariaTableDdl::hasForeignKeyOn(const std::vector<std::string>& columns) {
  std::string want = "\x01";
  for (std::size_t i = 0; i < columns.size(); ++i) want += (i ? "\n" : "") + columns[i];
  return columnsOf("KEY_COLUMN_USAGE", "CONSTRAINT_NAME", "ORDINAL_POSITION").find(want + "\x01") !=
         std::string::npos;
}

void MariaTableDdl::buildIndexes() {
  // An index build commits in MariaDB; it comes after the last rows, before the final
  // commit, as for the other databases. Each is built on its own, so that one the server
  // refuses leaves the others.
  for (const auto& [object, sql] : indexSql_)
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) {
      const unsigned err = mysql_errno(c_);
      // A lost connection would fail every index after this one too, so it ends the run instead of
      // being logged as a refusal.
      if (connectionLost(err))
        throw std::runtime_error("Connection to the destination was lost: " + errorText(c_));
      leftOut_(object, errorText(c_));
    }
  // Emptied so that a second call does not build the same indexes again; after the throw above the
  // list is left as it was.
  indexSql_.clear();
}

// Settles all the names first and adds the keys afterwards. Refusals and renames come back as log
// lines instead of exceptions, and `keys` is empty on return.
std::vector<std::string> addPendingKeys(MYSQL* c, std::vector<PendingKey>& keys) {
  std::vector<std::string> lines;
  auto line = [](const PendingKey& k, const std::string& object, const std::string& why) {
    return "Left out of \"" + k.table + "\": " + object + ": " + why;
  };
  // Foreign key names are the database's, not the table's.
  std::map<std::string, std::set<std::string>> taken;  // database, names in lower case
  for (auto& k : keys) {
    // An unnamed key is left for the server to name and takes no part in the clash test.
    if (k.name.empty()) continue;
    std::vector<std::string> parts = splitQualifiedName(k.table);
    const std::string db = parts.size() > 1 ? literal(c, parts[parts.size() - 2]) : "DATABASE()";
    auto it = taken.find(db);
    // The existing names are read once for each database. claimName then adds to the same set, so
    // two new keys of one name, even from different tables, are also kept apart.
    if (it == taken.end()) {
      it = taken.emplace(db, std::set<std::string>{}).first;
      Rows r = query(c,
                     "SELECT CONSTRAINT_NAME FROM information_schema.REFERENTIAL_CONSTRAINTS "
                     "WHERE CONSTRAINT_SCHEMA = " +
                         db);
      for (const auto& row : r.rows) it->second.insert(common::ascii::lower(row[0]));
    }
    std::string name = claimName(it->second, k.name);
    if (name != k.name)
      lines.push_back("Renamed in \"" + k.table + "\": foreign key \"" + k.name +
                      "\": another foreign key of the database has it; added as \"" + name + "\"");
    k.name = name;
  }
  auto constraint = [](const PendingKey& k) {
    return (k.name.empty() ? "" : "CONSTRAINT " + quoteIdent(k.name) + " ") + k.clause;
  };
  // The distinct tables in the order of their first key, so that the keys of one table are handled
  // together.
  std::vector<std::string> tables;
  for (const auto& k : keys)
    if (std::find(tables.begin(), tables.end(), k.quoted) == tables.end())
      tables.push_back(k.quoted);
  for (const auto& table : tables) {
    std::vector<const PendingKey*> mine;
    // All keys of a table go into one ALTER TABLE. It applies as a whole or not at all, so after a
    // refusal none of them is there and each can be tried alone.
    std::string sql = "ALTER TABLE " + table + " ";
    for (const auto& k : keys)
      if (k.quoted == table) {
        sql += std::string(mine.empty() ? "" : ", ") + "ADD " + constraint(k);
        // These pointers hold because `keys` neither grows nor shrinks until it is cleared at the
        // end.
        mine.push_back(&k);
      }
    if (mysql_real_query(c, sql.data(), sql.size()) == 0) continue;
    // With a single key a second try would send the same statement again, so its error is logged
    // at once.
    if (mine.size() == 1) {
      lines.push_back(line(*mine[0], mine[0]->object, errorText(c)));
      continue;
    }
    // Tried one by one, the keys the server accepts are added, and each refusal gets its own
    // reason.
    for (const PendingKey* k : mine) {
      const std::string one = "ALTER TABLE " + table + " ADD " + constraint(*k);
      if (mysql_real_query(c, one.data(), one.size()) != 0)
        lines.push_back(line(*k, k->object, errorText(c)));
    }
  }
  keys.clear();
  return lines;
}

}  // namespace orv::pump
