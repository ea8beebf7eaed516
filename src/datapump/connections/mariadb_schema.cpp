/*
 * Reads what information_schema knows of a table into a SourceTable and the caller's columns, and
 * builds the DDL that makes such a table in MariaDB. MariaTableDdl::create sends the columns,
 * primary key and unique constraints at once. Other indexes wait in indexSql_ until buildIndexes
 * runs, so buildIndexes has to come after create or queueIndexesAndKeys. Foreign keys are not run
 * here but go to the caller's list as finished statements. An optional part that the server
 * refuses is passed to the leftOut_ callback with the server's message.
 */
#include "datapump/connections/mariadb_schema.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/mariadb_sql.h"
#include "datapump/connections/mariadb_types.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {

// `columns` comes in with its names set and is completed in place by name. A name the table does
// not have keeps its values and gets an empty charset. An empty schemaName means the connection's
// current database.
SourceTable readSourceTable(MYSQL* c, const std::string& schemaName, const std::string& table,
                            std::vector<Column>& columns) {
  std::string db = schemaName.empty() ? "DATABASE()" : literal(c, schemaName);
  std::string tbl = literal(c, table);
  Rows cols = query(c,
                    "SELECT COLUMN_NAME, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLUMN_TYPE, "
                    "NUMERIC_PRECISION, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, DATA_TYPE, "
                    "CHARACTER_SET_NAME "
                    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                        db + " AND TABLE_NAME = " + tbl + " ORDER BY ORDINAL_POSITION");
  SourceTable out;
  // charsets runs parallel to `columns` by index and is sized before the early return, so it has
  // an entry for each column even when the table is not found.
  out.charsets.resize(columns.size());
  if (cols.rows.empty()) return out;
  out.found = true;
  for (std::size_t r = 0; r < cols.rows.size(); ++r) {
    const auto& row = cols.rows[r];
    // The loop does not stop at the first match: when a name occurs twice in `columns`, both
    // entries are filled from the same row.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      Column& col = columns[i];
      if (col.name != row[0]) continue;
      out.charsets[i] = row[9];
      col.notNull = row[1] == "NO";
      col.defaultValue = mariaDefault(row[2], cols.nulls[r][2]);
      col.autoIncrement = common::ascii::lower(row[3]).find("auto_increment") != std::string::npos;
      col.declType = row[4];
      // MariaDB shows a json column as longtext; its metadata says json.
      col.mariaType = col.pgType == "json" && row[4] == "longtext" ? "json" : row[4];
      // decimal(10,2) gives precision 10 and scale 2. A column of another MariaDB type that is
      // carried as Numeric keeps the precision and scale it came with.
      if (col.type == ColumnType::Numeric && row[8] == "decimal") {
        col.precision = std::atoi(row[5].c_str());
        col.scale = std::atoi(row[6].c_str());
      }
      // varchar(20) gives 20. Other text types also report a maximum length, but they get -1
      // instead, so longtext's 4294967295 never reaches atoi, whose int could not hold it.
      if (col.type == ColumnType::Text && (row[8] == "varchar" || row[8] == "char"))
        col.length = std::atoi(row[7].c_str());
      else if (col.type == ColumnType::Text)
        col.length = -1;
    }
  }
  // The comparison with 'PRIMARY' yields 1 or 0, so DESC puts the primary key first. The rest of
  // the order keeps the rows of one index together and in key order, which the grouping below
  // depends on.
  Rows ix = query(c,
                  "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, INDEX_TYPE FROM "
                  "information_schema.STATISTICS "
                  "WHERE TABLE_SCHEMA = " +
                      db + " AND TABLE_NAME = " + tbl +
                      " ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX");
  for (const auto& row : ix.rows) {
    if (row[0] == "PRIMARY") {
      out.schema.primaryKey.push_back(row[2]);
      continue;
    }
    // A change of name starts a new index: rows (a, x), (a, y), (b, z) become a(x, y) and b(z).
    // NON_UNIQUE is "0" for a unique index.
    if (out.schema.indexes.empty() || out.schema.indexes.back().name != row[0])
      out.schema.indexes.push_back({row[0], row[1] == "0", {}, row[3] == "FULLTEXT", {}, {}});
    out.schema.indexes.back().columns.push_back(row[2]);
  }
  // KEY_COLUMN_USAGE lists primary and unique keys too; those have no referenced table, and the IS
  // NOT NULL condition drops them.
  Rows fk = query(c,
                  "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, "
                  "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
                  "WHERE TABLE_SCHEMA = " +
                      db + " AND TABLE_NAME = " + tbl +
                      " AND REFERENCED_TABLE_NAME IS NOT NULL "
                      "ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION");
  for (const auto& row : fk.rows) {
    if (out.schema.foreignKeys.empty() || out.schema.foreignKeys.back().name != row[0])
      out.schema.foreignKeys.push_back({row[0], {}, row[2], {}, {}, {}, false, false});
    // Both lists grow by one per row, so columns[i] refers to refColumns[i].
    out.schema.foreignKeys.back().columns.push_back(row[1]);
    out.schema.foreignKeys.back().refColumns.push_back(row[3]);
  }
  Rows est =
      query(c, "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                   " AND TABLE_NAME = " + tbl);
  if (!est.rows.empty() && !est.nulls[0][0]) out.estimate = std::atoll(est.rows[0][0].c_str());
  // -1 means no estimate. Zero is turned into it as well, because the server's row count can be
  // approximate and 0 does not prove an empty table.
  if (out.estimate <= 0) out.estimate = -1;
  return out;
}

// Only the last two parts of the name count: "a.b.t" looks for t in b, while "t" looks in the
// current database. information_schema.TABLES lists views as well, so a view counts as existing.
bool tableExists(MYSQL* c, const std::string& tableName) {
  std::vector<std::string> parts = splitQualifiedName(tableName);
  std::string db = parts.size() > 1 ? literal(c, parts[parts.size() - 2]) : "DATABASE()";
  return !query(c, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                       " AND TABLE_NAME = " + literal(c, parts.back()))
              .rows.empty();
}

// `table` is pasted into the statements as it stands, so it must already be quoted; `name` labels
// the foreign keys handed back to the caller.
MariaTableDdl::MariaTableDdl(MYSQL* c, std::string table, std::string name,
                             const std::vector<Column>& source, LeftOut leftOut)
    : c_(c),
      table_(std::move(table)),
      name_(std::move(name)),
      source_(source),
      leftOut_(std::move(leftOut)) {}

// Without a schema the table gets its columns only: no keys, no indexes and, as `pk` is then
// empty, no AUTO_INCREMENT.
void MariaTableDdl::create(const TableSchema* schema, bool unquoted,
                           std::vector<PendingKey>& foreignKeys) {
  std::vector<std::string> pk = schema ? schema->primaryKey : std::vector<std::string>{};
  auto inKey = [&](const std::string& name) {
    return std::find(pk.begin(), pk.end(), name) != pk.end();
  };
  std::vector<std::string> columns;                           // each column's definition
  std::vector<std::pair<std::string, std::string>> defaults;  // column, default
  std::vector<std::string> uniques;
  for (std::size_t i = 0; i < source_.size(); ++i) {
    const Column& col = source_[i];
    std::string type = mariaTypeFor(col, inKey(col.name));
    columns.push_back(quoteIdent(col.name) + " " + type);
    if (col.notNull) columns.back() += " NOT NULL";
    std::string dflt = col.defaultValue;
    // These two go in as expression defaults, DEFAULT (CURRENT_DATE); the comparison is exact, so
    // CURRENT_TIMESTAMP stays without parentheses.
    if (dflt == "CURRENT_DATE" || dflt == "CURRENT_TIME") dflt = "(" + dflt + ")";
    // Searching within the type name also catches tinytext, mediumtext and longblob.
    bool textual = type.find("text") != std::string::npos || type.find("blob") != std::string::npos;
    // MariaDB takes literal defaults of text and blob columns only as expressions.
    if (!dflt.empty() && textual && dflt[0] == '\'') dflt = "(" + dflt + ")";
    // AUTO_INCREMENT needs the column to lead a key: the primary key's first column here.
    if (col.autoIncrement && !pk.empty() && pk[0] == col.name &&
        (col.type == ColumnType::Int || type.find("int") != std::string::npos))
      columns.back() += " AUTO_INCREMENT";
    // MariaDB refuses a default on an AUTO_INCREMENT column. An empty entry is stored rather than
    // none, because ddl pairs defaults[i] with columns[i].
    defaults.emplace_back(col.name, col.autoIncrement ? "" : dflt);
  }
  std::string keys;
  if (schema) {
    if (!schema->primaryKey.empty())
      keys += ", PRIMARY KEY (" + columnList(schema->primaryKey) + ")";
    // Unique indexes become constraints of the table itself, without their names;
    // queueIndexesAndKeys skips them for that reason.
    for (const auto& ix : schema->indexes)
      if (ix.unique) uniques.push_back(columnList(ix.columns));
    queueIndexesAndKeys(*schema, unquoted, false, foreignKeys);
  }
  // Defaults and unique constraints are kept apart from `columns` and `keys`, so the same pieces
  // give both the full statement and the bare one. The primary key is in both.
  auto ddl = [&](bool withDefaults, bool withUniques) {
    std::string cols;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      cols += (i ? ", " : "") + columns[i];
      if (withDefaults && !defaults[i].second.empty()) cols += " DEFAULT " + defaults[i].second;
    }
    cols += keys;
    if (withUniques)
      for (const auto& u : uniques) cols += ", UNIQUE (" + u + ")";
    // This collation compares by code point and counts trailing spaces, so 'a', 'A' and 'a ' are
    // three different key values. Under a case-insensitive or padding collation such rows would
    // collide in a primary key or unique constraint.
    return "CREATE TABLE " + table_ + " (" + cols +
           ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
  };
  const std::string full = ddl(true, true);
  if (mysql_real_query(c_, full.data(), full.size()) != 0) {
    // MariaDB commits DDL at once: the table is made without what may be refused, then
    // each default and unique constraint is added on its own, so that one the server
    // refuses is left out and the rows still load.
    const std::string first = errorText(c_);
    // Any failure of the full statement leads here. One that comes from the columns or the primary
    // key is met again, since the bare statement has the same ones.
    exec(c_, ddl(false, false));
    for (const auto& [column, dflt] : defaults) {
      if (dflt.empty()) continue;
      const std::string sql =
          "ALTER TABLE " + table_ + " ALTER COLUMN " + quoteIdent(column) + " SET DEFAULT " + dflt;
      if (mysql_real_query(c_, sql.data(), sql.size()) != 0)
        leftOut_("default " + dflt + " of column \"" + column + "\"", errorText(c_));
    }
    for (const auto& u : uniques) {
      const std::string sql = "ALTER TABLE " + table_ + " ADD UNIQUE (" + u + ")";
      if (mysql_real_query(c_, sql.data(), sql.size()) != 0)
        leftOut_("unique constraint (" + u + ")", errorText(c_));
    }
    return;
  }
}

// Index columns of a text or blob type need a prefix length in MariaDB.
std::string MariaTableDdl::indexColumns(const std::vector<std::string>& columns) {
  // For id of type int and body of type longtext the result is id, body(255), with the names
  // quoted. A name that is not in source_ goes in without a prefix.
  std::string out;
  for (const auto& name : columns) {
    if (!out.empty()) out += ", ";
    out += quoteIdent(name);
    for (const auto& col : source_)
      if (col.name == name) {
        std::string t = mariaTypeFor(col, false);
        if (t.find("text") != std::string::npos || t.find("blob") != std::string::npos ||
            t == "json")
          out += "(255)";
      }
  }
  return out;
}

// Runs no DDL itself. With missingOnly, for a table that already exists, an index or key is looked
// up by its columns, not by its name.
void MariaTableDdl::queueIndexesAndKeys(const TableSchema& schema, bool unquoted, bool missingOnly,
                                        std::vector<PendingKey>& foreignKeys) {
  for (const auto& ix : schema.indexes) {
    if (ix.unique && !ix.fullText) continue;
    // A foreign key of the same columns brings its own index.
    bool fkIndex = false;
    // The column lists must be equal, order included: an index on (a, b) is still built beside a
    // foreign key on (a).
    for (const auto& fk : schema.foreignKeys)
      fkIndex = fkIndex || (fk.columns == ix.columns && !ix.fullText);
    if (fkIndex || (missingOnly && hasIndexOn(ix.columns))) continue;
    // A full-text index takes whole text columns, without prefix lengths.
    indexSql_.push_back({"index " + quoteIdent(ix.name) + " (" + columnList(ix.columns) + ")",
                         std::string(ix.fullText ? "CREATE FULLTEXT INDEX " : "CREATE INDEX ") +
                             quoteIdent(ix.name) + " ON " + table_ + " (" +
                             (ix.fullText ? columnList(ix.columns) : indexColumns(ix.columns)) +
                             ")"});
  }
  for (const auto& fk : schema.foreignKeys) {
    if (missingOnly && hasForeignKeyOn(fk.columns)) continue;
    const std::string cols = columnList(fk.columns), refCols = columnList(fk.refColumns);
    // A foreign key can be added only once the table it refers to exists, so the caller gets the
    // statement together with a description to report it by.
    foreignKeys.push_back(
        {name_,
         "foreign key (" + cols + ") references " + quoteIdent(fk.refTable) + " (" + refCols + ")",
         "ALTER TABLE " + table_ + " ADD FOREIGN KEY (" + cols + ") REFERENCES " +
             qualifiedName(fk.refTable, unquoted) + " (" + refCols + ")"});
  }
}

// Returns one string with each key's columns in order: keys (a, b) and (c) give
// \x01a\nb\x01\x01c\x01. The arguments go into the SQL unescaped, so they must be fixed names from
// the code.
std::string MariaTableDdl::columnsOf(const char* view, const char* nameCol, const char* extra) {
  Rows r = query(c_, std::string("SELECT ") + nameCol + ", GROUP_CONCAT(COLUMN_NAME ORDER BY " +
                         extra + " SEPARATOR '\\n') FROM information_schema." + view +
                         " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                         literal(c_, splitQualifiedName(table_).back()) + " GROUP BY " + nameCol);
  std::string all;
  for (const auto& row : r.rows) all += "\x01" + row[1] + "\x01";
  return all;
}

// The \x01 at both ends makes the match cover a whole key: looking for (a) does not find an index
// on (a, b), nor does (b, a). STATISTICS includes the primary key, so that counts as an index too.
bool MariaTableDdl::hasIndexOn(const std::vector<std::string>& columns) {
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
      // The error number is read before anything else uses the connection, since a later call
      // would overwrite it.
      const unsigned err = mysql_errno(c_);
      // A lost connection ends the loop; otherwise each remaining index would fail too and be
      // reported as refused.
      if (connectionLost(err))
        throw std::runtime_error("Connection to the destination was lost: " + errorText(c_));
      leftOut_(object, errorText(c_));
    }
  // With the list emptied, a second call does not build the same indexes again.
  indexSql_.clear();
}

}  // namespace orv::pump
