// PostgreSQL connections through libpq. Sources are read with COPY ... TO STDOUT inside
// a read-only transaction; destinations are loaded with COPY ... FROM STDIN, in binary
// when every target column has a simple binary form, in text otherwise. Each COPY runs
// under a savepoint so that a refused row can be found by retrying smaller pieces
// without losing the rows before it.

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
#include "datapump/connections/connection.h"
#include "datapump/connections/engine_connection.h"
#include "datapump/connections/names.h"
#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/pg_schema.h"
#include "datapump/connections/pg_staging.h"
#include "datapump/connections/schema_text.h"
#include "storage/libpq.h"

namespace orv::pump {
namespace {

using storage::pg::oneLine;
using storage::pg::pq;
using storage::pg::Result;

std::string errorText(const PGresult* r, PGconn* c) {
  return storage::pg::errorText(c, r);
}

std::string sqlState(const PGresult* r) {
  const char* s = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return s ? s : "";
}

Result exec(PGconn* c, const std::string& sql, ExecStatusType expected = PGRES_COMMAND_OK) {
  Result r(pq().PQexec(c, sql.c_str()));
  if (!r || pq().PQresultStatus(r.get()) != expected)
    throw std::runtime_error(errorText(r.get(), c));
  return r;
}

std::string value(const Result& r, int row, int col) {
  return pq().PQgetvalue(r.get(), row, col);
}

// Built-in types keep their own name in a PostgreSQL destination; enums, domains and
// other types of the source database become text.
constexpr Oid kFirstUserOid = 16384;

// A type name as format_type writes the built-in ones ("character varying(20)",
// "integer[]", "\"char\""); anything else from a source server is not put into SQL.
bool plainTypeName(std::string_view t) {
  std::string rest(t);
  for (std::size_t at; (at = rest.find("\"char\"")) != std::string::npos;) rest.erase(at, 6);
  if (t.empty()) return false;
  for (char ch : rest)
    if (!std::isalnum(static_cast<unsigned char>(ch)) &&
        std::string_view(" _(),[]").find(ch) == std::string_view::npos)
      return false;
  return true;
}

void readPgTypes(PGconn* c, const PGresult* desc, std::vector<Column>& columns) {
  std::string oids = "{", mods = "{";
  for (int i = 0; i < pq().PQnfields(desc); ++i) {
    if (i) oids += ",", mods += ",";
    oids += std::to_string(pq().PQftype(desc, i));
    mods += std::to_string(pq().PQfmod(desc, i));
  }
  Result r = pgQuery(c,
                     "SELECT format_type(o, m), t.typname = 'geometry' AND EXISTS (SELECT 1 FROM "
                     "pg_extension e WHERE e.extname = 'postgis' AND e.extnamespace = "
                     "t.typnamespace) FROM unnest($1::oid[], $2::int[]) WITH ORDINALITY x(o, m, n) "
                     "LEFT JOIN pg_type t ON t.oid = x.o ORDER BY n",
                     {oids + "}", mods + "}"});
  for (int i = 0; i < pq().PQntuples(r.get()) && i < static_cast<int>(columns.size()); ++i) {
    Column& col = columns[i];
    Oid oid = pq().PQftype(desc, i);
    int mod = pq().PQfmod(desc, i);
    col.declType = value(r, i, 0);
    if (oid < kFirstUserOid && plainTypeName(col.declType)) col.pgType = col.declType;
    // Read as its EWKB bytes (see PgReader::copySql).
    if (value(r, i, 1) == "t") {
      col.type = ColumnType::Blob;
      col.spatial = true;
    }
    if (oid == kPgNumeric && mod >= 4) {
      col.precision = ((mod - 4) >> 16) & 0xffff;
      col.scale = (mod - 4) & 0xffff;
    } else if ((oid == kPgVarchar || oid == kPgBpchar) && mod >= 4) {
      col.length = mod - 4;
    }
  }
}

void drainResults(PGconn* c) {
  while (PGresult* r = pq().PQgetResult(c)) pq().PQclear(r);
}

// The type of a created column from a source of `dialect`.
std::string pgTypeFor(const Column& col, SqlDialect dialect) {
  if (!col.pgType.empty()) return col.pgType;
  // A numbering column must be an integer type to number; a MariaDB bigint unsigned one
  // becomes bigint, which refuses (as rows) only numbers no sequence reaches.
  if (col.autoIncrement && col.type == ColumnType::Numeric && col.isUnsigned && col.intBytes == 8)
    return "bigint";
  // MariaDB's bit(1) is the boolean of its applications; its 0 and 1 load as false and true.
  if (col.mariaType == "bit(1)") return "boolean";
  if (col.type == ColumnType::Numeric && col.precision > 0)
    return "numeric(" + std::to_string(col.precision) + "," + std::to_string(col.scale) + ")";
  // PostgreSQL's character(n) keeps a value padded to n with blanks and shows it so. A MariaDB
  // CHAR value is read without its trailing blanks, and SQLite keeps them as part of the
  // value: varchar(n) holds either exactly as its source shows it.
  if (col.type == ColumnType::Text && col.length > 0 && !col.anyKind)
    return (col.fixedLength && dialect == SqlDialect::PostgreSQL ? "character(" : "varchar(") +
           std::to_string(col.length) + ")";
  switch (col.type) {
    case ColumnType::Int:
      return pgIntegerType(col);
    case ColumnType::Real:
      return "double precision";
    case ColumnType::Numeric:
      return "numeric";
    case ColumnType::Bool:
      return "boolean";
    case ColumnType::Date:
      return "date";
    case ColumnType::Time:
      return "time";
    case ColumnType::Timestamp:
      return "timestamp";
    case ColumnType::TimestampTz:
      return "timestamptz";
    case ColumnType::Blob:
      return "bytea";
    case ColumnType::Text:
    case ColumnType::Unknown:
      return "text";
  }
  return "text";
}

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
    try {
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
    what_ = std::string(fromQuery ? "Source query \"" : "Source table \"") + sourceName;
  }

  ~PgReader() override { finish(false); }

  const std::vector<Column>& columns() const override { return columns_; }
  const TableSchema* schema() const override { return hasSchema_ ? &schema_ : nullptr; }
  std::int64_t rowEstimate() const override { return estimate_; }

  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    if (table_.empty() || schema_.primaryKey.empty() || started_) return false;
    sql_ = "SELECT * FROM " + from_ + keyOrderClause(schema_.primaryKey, after);
    return true;
  }

  bool next(RowBatch& batch) override {
    // The COPY starts with the first rows asked for, so that the order can still change.
    if (!started_) {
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
    while (!batch.full()) {
      char* raw = nullptr;
      int len = pq().PQgetCopyData(c_, &raw, 0);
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
      if (!list.empty()) list += ", ";
      list += "q." + quoteIdent(col.name);
      if (col.spatial) list += "::bytea AS " + quoteIdent(col.name);
      spatial = spatial || col.spatial;
    }
    return spatial ? "SELECT " + list + " FROM (" + sql_ + ") q" : sql_;
  }

  void parseLine(std::string_view line, RowBatch& batch) {
    if (!pgCopyDecodeRow(line, types_, ++rowNo_, batch))
      throw std::runtime_error("Unexpected row layout from the server at source row " +
                               std::to_string(rowNo_));
  }

  void finish(bool ok) {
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

// A foreign key of a created table, added once every transfer has loaded its rows.
struct PgForeignKey {
  std::string table;   // the destination table, for the log
  std::string object;  // how the log names it
  std::string sql;
};

// The date/time type a column of that kind gets, for checking its text values.
Oid dateTimeOid(const Column& col, const std::string& type) {
  switch (col.type) {
    case ColumnType::Date:
      return kPgDate;
    case ColumnType::Time:
      return type.find("with time zone") != std::string::npos ? kPgTimeTz : kPgTime;
    case ColumnType::Timestamp:
      return kPgTimestamp;
    case ColumnType::TimestampTz:
      return kPgTimestampTz;
    default:
      return 0;
  }
}

class PgWriter : public RowWriter {
 public:
  PgWriter(PGconn* c, const std::string& tableName, const std::vector<Column>& source,
           const WriteOptions& options, bool unquoted, std::vector<PgForeignKey>& foreignKeys)
      : c_(c), tableName_(tableName), key_(options.rowKey), unquoted_(unquoted) {
    std::string table = qualifiedName(tableName, unquoted);
    auto parts = splitQualifiedName(tableName);
    tableBase_ = parts.empty() ? tableName : parts.back();
    for (const auto& col : source) columnNames_.push_back(col.name);
    if (unquoted) tableBase_ = common::ascii::lower(tableBase_);
    begin();
    try {
      if (value(pgQuery(c_, "SELECT to_regclass($1) IS NOT NULL", {table}), 0, 0) != "t") {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        createTable(table, source, options.schema);
        if (options.schema)
          queueIndexesAndKeys(*options.schema, table, unquoted, false, foreignKeys);
      } else if (options.completeSchema && options.schema) {
        queueIndexesAndKeys(*options.schema, table, unquoted, true, foreignKeys);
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
      auto map = matchColumns(source, names, tableName);
      std::vector<std::size_t> fields;
      std::vector<int> mods;
      binary_ = true;
      copySql_ = "COPY " + table + " (";
      for (std::size_t i = 0; i < map.size(); ++i) {
        const std::string& name = names[map[i]];
        if (generated.count(name)) {
          // A column the pump made generated computes the source's values itself.
          if (madeGenerated_.count(name)) continue;
          leftOut(tableName_, "column \"" + name + "\"",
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
      copySql_ += binary_ ? ") FROM STDIN (FORMAT binary)" : ") FROM STDIN";
      tableSql_ = table;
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
                               userTypes ? geometryType().first : 0);
    } catch (...) {
      rollback();
      throw;
    }
  }

  ~PgWriter() override {
    rollback();
    if (spillFd_ >= 0) ::close(spillFd_);
  }

  // The table with its columns (their enum types and domains made first), generated
  // columns and primary key; then each default, unique constraint, check and comment on its
  // own, so that one the server refuses is left out and the rest stays.
  void createTable(const std::string& table, const std::vector<Column>& source,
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
      if (!col.generated.empty() && schema) {
        CarriedExpression e = pgExpression(*schema, col.generated, columnNames_);
        if (e)
          generated = " GENERATED ALWAYS AS (" + e.sql + ") STORED";
        else
          leftOut(tableName_, "generation expression of column \"" + col.name + "\"",
                  e.why + "; the column holds the source's values");
      }
      if (col.enumSet && !col.enumValues.empty())
        setChecks.emplace_back(col.name, pgSetCheck(col.name, col.enumValues));
      std::string dflt = col.defaultValue;
      // SQLite writes boolean defaults as numbers.
      if (type == "boolean" && (dflt == "0" || dflt == "1")) dflt = dflt == "1" ? "TRUE" : "FALSE";
      // A date/time default such as 'now' would be read once, now, and kept as that moment.
      if (Oid dt = dateTimeOid(col, type);
          dt && dflt.size() >= 2 && dflt.front() == '\'' && dflt.back() == '\'') {
        std::string problem = pgDateTimeProblem(dflt.substr(1, dflt.size() - 2), dt);
        if (!problem.empty()) {
          leftOut(tableName_, "default " + dflt + " of column \"" + col.name + "\"", problem);
          dflt.clear();
        }
      }
      if (dflt.empty() && !col.defaultExpression.empty() && generated.empty() && schema) {
        CarriedExpression e = pgExpression(*schema, col.defaultExpression, columnNames_);
        if (e)
          dflt = e.sql;
        else
          leftOut(tableName_,
                  "default " + col.defaultExpression + " of column \"" + col.name + "\"", e.why);
      }
      if (!dflt.empty() && generated.empty()) defaults.emplace_back(col.name, dflt);
      // A numbering column (identity, auto_increment, AUTOINCREMENT) keeps numbering after
      // the load.
      if (col.autoIncrement && generated.empty() &&
          (type == "bigint" || type == "integer" || type == "smallint")) {
        sql += " GENERATED BY DEFAULT AS IDENTITY";
        identitySql_.push_back("SELECT setval(pg_get_serial_sequence(" + pgLiteral(table) + ", " +
                               pgLiteral(col.name) + "), m) FROM (SELECT max(" +
                               quoteIdent(col.name) + ") m FROM " + table + ") x WHERE m >= 1");
      }
      if (col.notNull) sql += " NOT NULL";
      columns.push_back(std::move(sql));
      generatedAs.push_back(std::move(generated));
    }
    createColumns(table, source, schema, columns, generatedAs);
    createdTable_ = true;
    std::string why;
    for (const auto& [name, expr] : defaults)
      if (!tryStatement(
              "ALTER TABLE " + table + " ALTER COLUMN " + quoteIdent(name) + " SET DEFAULT " + expr,
              why))
        leftOut(tableName_, "default " + expr + " of column \"" + name + "\"", why);
    for (const auto& [name, condition] : setChecks)
      if (!tryStatement("ALTER TABLE " + table + " ADD CHECK (" + condition + ")", why))
        leftOut(tableName_, "set check of column \"" + name + "\"", why);
    if (schema) {
      for (const auto& ix : schema->indexes)
        if (ix.unique && !ix.fullText) addUnique(table, ix, *schema);
      for (const auto& check : schema->checks) addCheck(table, check, *schema);
      if (!schema->comment.empty() &&
          !tryStatement("COMMENT ON TABLE " + table + " IS " + pgLiteral(schema->comment), why))
        leftOut(tableName_, "comment", why);
    }
    for (const Column& col : source)
      if (!col.comment.empty() &&
          !tryStatement("COMMENT ON COLUMN " + table + "." + quoteIdent(col.name) + " IS " +
                            pgLiteral(col.comment),
                        why))
        leftOut(tableName_, "comment of column \"" + col.name + "\"", why);
  }

  // CREATE TABLE with every column; when the server refuses it, again without the
  // generation expressions and then without the primary key, each left out with the reason.
  void createColumns(const std::string& table, const std::vector<Column>& source,
                     const TableSchema* schema, const std::vector<std::string>& columns,
                     const std::vector<std::string>& generatedAs) {
    bool anyGenerated = std::any_of(generatedAs.begin(), generatedAs.end(),
                                    [](const std::string& g) { return !g.empty(); });
    bool hasKey = schema && !schema->primaryKey.empty();
    auto ddl = [&](bool generated, bool key) {
      std::string sql = "CREATE TABLE " + table + " (";
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        sql += columns[i];
        if (generated) sql += generatedAs[i];
      }
      if (key) sql += ", PRIMARY KEY (" + columnList(schema->primaryKey) + ")";
      return sql + ")";
    };
    std::string whyGenerated, whyKey;
    bool generated = anyGenerated, key = hasKey;
    if (!tryStatement(ddl(generated, key), whyGenerated)) {
      whyKey = whyGenerated;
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
          leftOut(tableName_, "generation expression of column \"" + source[i].name + "\"",
                  whyGenerated + "; the column holds the source's values");
    if (hasKey && !key)
      leftOut(tableName_, "primary key (" + columnList(schema->primaryKey) + ")", whyKey);
    for (std::size_t i = 0; i < source.size() && generated; ++i)
      if (!generatedAs[i].empty()) madeGenerated_.insert(source[i].name);
  }

  // The type of created column `col`: the source's enum type or domain, made in the
  // destination table's schema; a MariaDB ENUM as an enum type "<table>_<column>"; else a
  // built-in type.
  std::string columnType(const Column& col, const TableSchema* schema) {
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
    std::string type = pgEnsureType(c_, schemaName(), name, *def, attempt, why, wasRenamed);
    std::string object = std::string(def->isEnum() ? "enum type" : "domain") + " \"" + name + "\"";
    if (type.empty()) {
      leftOut(tableName_, object + " of column \"" + col.name + "\"",
              why + "; the column is " + fallback);
      return fallback;
    }
    if (wasRenamed)
      renamed(tableName_, object + " of column \"" + col.name + "\"",
              "schema \"" + schemaName() + "\" has another type named \"" + name +
                  "\"; the column's type is " + type);
    return type;
  }

  // The destination table's schema (where its types, indexes and constraints are named).
  const std::string& schemaName() {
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

  // A statement that names a relation (an index, a unique constraint's index), run with the
  // name free in the schema: the source's, or with a suffix that the log tells. Writers
  // beside this one may take a name meanwhile: then the next suffix is tried.
  bool createNamed(const std::string& object, const std::string& name,
                   const std::function<std::string(const std::string&)>& sql, std::string& why) {
    if (name.empty()) return tryStatement(sql(""), why);
    int number = 1;
    for (int round = 0; round < 8; ++round) {
      std::string free = pgFreeRelationName(c_, schemaName(), name, number);
      std::string state;
      if (tryStatement(sql(quoteIdent(free)), why, &state)) {
        if (free != name)
          renamed(tableName_, object + " \"" + name + "\"",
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

  // The key parts and predicate of an index in PostgreSQL: "(a, (lower(b))) WHERE c";
  // empty, with the reason in `why`, when an expression is not carried.
  std::string indexBody(const IndexDef& ix, const TableSchema& schema, std::string& why) {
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
    for (const auto& [name, method] : schema.indexMethods)
      if (name == ix.name && !ix.fullText) body = "USING " + quoteIdent(method) + " " + body;
    if (!ix.where.empty()) {
      CarriedExpression e = pgExpression(schema, ix.where, columnNames_);
      if (!e) return why = e.why, std::string();
      body += " WHERE " + e.sql;
    }
    return body;
  }

  static std::string indexObject(const char* kind, const IndexDef& ix) {
    std::string object = std::string(kind) + " \"" + ix.name + "\"";
    if (ix.plain()) object += " (" + columnList(ix.columns) + ")";
    return object;
  }

  // A unique index before the load, so that a duplicate is a rejected row: a UNIQUE
  // constraint over plain columns, a unique index over expressions or with a predicate.
  void addUnique(const std::string& table, const IndexDef& ix, const TableSchema& schema) {
    std::string why;
    // SQLite names a UNIQUE constraint's index itself (sqlite_autoindex_t_1), a name of its
    // own reserved prefix: PostgreSQL names the constraint its own way instead.
    std::string name = ix.name.rfind("sqlite_autoindex_", 0) == 0 ? std::string() : ix.name;
    if (ix.plain()) {
      std::string cols = columnList(ix.columns);
      if (!createNamed(
              "unique constraint", name,
              [&](const std::string& n) {
                return "ALTER TABLE " + table + " ADD " +
                       (n.empty() ? "" : "CONSTRAINT " + n + " ") + "UNIQUE (" + cols + ")";
              },
              why))
        leftOut(tableName_, indexObject("unique constraint", ix), why);
      return;
    }
    std::string body = indexBody(ix, schema, why);
    if (body.empty() || !createNamed(
                            "unique index", name,
                            [&](const std::string& n) {
                              return "CREATE UNIQUE INDEX " + n + " ON " + table + " " + body;
                            },
                            why))
      leftOut(tableName_, indexObject("unique index", ix), why);
  }

  // A check before the load, so that a row that breaks it is a rejected row; a check the
  // source never validated its rows against after the load, NOT VALID, as the source has it.
  void addCheck(const std::string& table, const CheckDef& check, const TableSchema& schema) {
    std::string object = "check " + (check.name.empty() ? "" : quoteIdent(check.name) + " ") + "(" +
                         check.expression + ")";
    CarriedExpression e = pgExpression(schema, check.expression, columnNames_);
    if (!e) return leftOut(tableName_, object, e.why);
    std::string sql = "ALTER TABLE " + table + " ADD " +
                      (check.name.empty() ? "" : "CONSTRAINT " + quoteIdent(check.name) + " ") +
                      "CHECK (" + e.sql + ")";
    const auto& notValid = schema.notValidChecks;
    if (schema.dialect == SqlDialect::PostgreSQL && !check.name.empty() &&
        std::find(notValid.begin(), notValid.end(), check.name) != notValid.end())
      return afterLoad_.push_back({object, sql + " NOT VALID"});
    std::string why;
    if (!tryStatement(sql, why)) leftOut(tableName_, object, why);
  }

  // Runs `sql` under a savepoint, so that a refusal leaves the transaction usable; false
  // with the server's message in `why` (and its SQLSTATE in `state`) when it was refused.
  bool tryStatement(const std::string& sql, std::string& why, std::string* state = nullptr) {
    Result r(pq().PQexec(
        c_, ("SAVEPOINT orv5_object; " + sql + "; RELEASE SAVEPOINT orv5_object").c_str()));
    if (r && pq().PQresultStatus(r.get()) == PGRES_COMMAND_OK) return true;
    why = errorText(r.get(), c_);
    if (state) *state = sqlState(r.get());
    if (pq().PQstatus(c_) != CONNECTION_OK)
      throw std::runtime_error("Connection to the destination was lost: " + why);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_object; RELEASE SAVEPOINT orv5_object");
    return false;
  }

  // PostGIS's geometry type in the destination database: its OID and its name in SQL;
  // {0, ""} without the extension. Asked once.
  const std::pair<Oid, std::string>& geometryType() {
    if (!geometry_) {
      Result r =
          pgQuery(c_,
                  "SELECT t.oid, format_type(t.oid, NULL) FROM pg_type t JOIN pg_extension e "
                  "ON e.extnamespace = t.typnamespace "
                  "WHERE e.extname = 'postgis' AND t.typname = 'geometry'",
                  {});
      geometry_.emplace(0, "");
      if (pq().PQntuples(r.get()) == 1)
        geometry_.emplace(
            static_cast<Oid>(std::strtoul(pq().PQgetvalue(r.get(), 0, 0), nullptr, 10)),
            value(r, 0, 1));
    }
    return *geometry_;
  }

  // Secondary indexes (built by finish()) and foreign keys (added after all transfers, when
  // the tables they point to are loaded); with `missingOnly`, only those the table lacks.
  void queueIndexesAndKeys(const TableSchema& schema, const std::string& table, bool unquoted,
                           bool missingOnly, std::vector<PgForeignKey>& foreignKeys) {
    std::vector<IndexDef> fullText;
    if (missingOnly)
      fullText =
          pgFullTextIndexes(c_, value(pgQuery(c_, "SELECT to_regclass($1)::oid", {table}), 0, 0));
    for (const auto& ix : schema.indexes) {
      if (ix.unique) continue;
      std::string cols = columnList(ix.columns);
      if (ix.fullText) {
        bool present = std::any_of(fullText.begin(), fullText.end(),
                                   [&](const IndexDef& d) { return d.columns == ix.columns; });
        std::string body = " USING gin (" + pgFullTextExpression(ix.columns) + ")";
        if (!present)
          indexes_.push_back({"full-text index \"" + ix.name + "\" (" + cols + ")",
                              "full-text index", ix.name, table, body});
        continue;
      }
      if (missingOnly && (ix.plain() ? has(kIndexOn, {table, textArray(ix.columns)})
                                     : has(kRelationIn, {schemaName(), ix.name})))
        continue;
      std::string why;
      std::string body = indexBody(ix, schema, why);
      if (body.empty())
        leftOut(tableName_, indexObject("index", ix), why);
      else
        indexes_.push_back({indexObject("index", ix), "index", ix.name, table, " " + body});
    }
    for (const auto& fk : schema.foreignKeys) {
      std::string ref = qualifiedName(fk.refTable, unquoted);
      if (missingOnly && has(kForeignKeyOn, {table, ref, textArray(fk.columns)})) continue;
      foreignKeys.push_back(
          {tableName_,
           "foreign key " + (fk.name.empty() ? "" : quoteIdent(fk.name) + " ") + "(" +
               columnList(fk.columns) + ") referencing \"" + fk.refTable + "\" (" +
               columnList(fk.refColumns) + ")",
           "ALTER TABLE " + table + " ADD " +
               (fk.name.empty() ? "" : "CONSTRAINT " + quoteIdent(fk.name) + " ") +
               "FOREIGN KEY (" + columnList(fk.columns) + ") REFERENCES " + ref + " (" +
               columnList(fk.refColumns) + ")" + pgForeignKeyOptions(fk)});
    }
  }

  // Builds the secondary indexes, each under its own savepoint: one the server refuses (a
  // key too long for a btree page) is left out and the table keeps its rows.
  void finish() override {
    if (copyOpen_) throw std::logic_error("finish() while a COPY is open: flush() first");
    if (indexes_.empty() && identitySql_.empty() && afterLoad_.empty()) return;
    if (!inTxn_) begin();
    std::string why;
    for (const auto& ix : indexes_)
      if (!createNamed(
              ix.kind, ix.name,
              [&](const std::string& n) {
                return "CREATE INDEX " + (n.empty() ? "" : n + " ") + "ON " + ix.table + ix.body;
              },
              why))
        leftOut(tableName_, ix.object, why);
    for (const auto& [object, sql] : afterLoad_)
      if (!tryStatement(sql, why)) leftOut(tableName_, object, why);
    for (const auto& sql : identitySql_) exec(c_, sql, PGRES_TUPLES_OK);
    afterLoad_.clear();
    indexes_.clear();
    identitySql_.clear();
  }
  // Rows go into one COPY that stays open across calls, because every COPY statement costs
  // the server set-up (about 10 ms: its tuple slots and a fresh ring of buffers). Their
  // encoded form is kept until the COPY ends, to isolate a refused row: the newest
  // half megabyte in memory, the rest in an unlinked temporary file (see spill()).
  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    if (to <= from) return 0;
    if (!inTxn_) begin();
    std::int64_t accepted = 0;
    for (std::size_t r = from; r < to;) {
      const std::size_t unsent = buf_.size();
      // While the rows are mostly refused (a rerun), they go to the staging table at once
      // instead of into a COPY that the first of them would undo.
      if (!copyOpen_) copyStaged_ = stageFirst_ && !merging();
      for (; r < to && !full() && !windowFull(); ++r) {
        std::size_t start = buf_.size();
        if (encoder_.encodeRow(batch, r, buf_)) {
          if (spilled_ + buf_.size() > UINT32_MAX)
            throw std::runtime_error("Row " + std::to_string(batch.rowNo(r)) +
                                     " is too large to send: over 4 GiB encoded");
          keepRow(batch.rowNo(r));
        } else {
          buf_.resize(start);
          sink.rowRejected(batch, r, key_, encoder_.error());
        }
      }
      if (keptRows_ == 0) continue;
      if (!copyOpen_) {
        startCopy(copyStaged_ || merging());
        copyOpen_ = true;
        marks_.reserve(kCopyRows / kMarkRows);  // filled in place, never copied on the way
      }
      sendBytes(spilled_ + unsent, spilled_ + buf_.size());
      if (full() || (windowFull() && !spill()) || serverSpoke()) accepted += flush(sink);
    }
    return accepted;
  }

  std::int64_t flush(RowErrorSink& sink) override {
    if (!copyOpen_) return 0;
    copyOpen_ = false;
    if (std::exchange(copyStaged_, false)) {
      std::optional<std::int64_t> good = sortOutSent(0, keptRows_, sink);
      // What the queries cannot sort out goes into the table as any refused COPY does.
      if (!good) good = resend(0, keptRows_, sink);
      dropKept();
      return *good;
    }
    std::string state;
    std::string failure = completeLoad(state, keptRows_);
    std::int64_t good = settle(0, keptRows_, failure, state, sink);
    dropKept();
    return good;
  }

  std::int64_t pendingRows() const override {
    return copyOpen_ ? static_cast<std::int64_t>(keptRows_) : 0;
  }

  void commit() override {
    if (copyOpen_) throw std::logic_error("Commit while a COPY is open: flush() first");
    if (inTxn_) {
      exec(c_, "COMMIT");
      inTxn_ = false;
    }
    stageMade_ = false;  // dropped at the commit
  }

  void rollback() override {
    copyOpen_ = false;
    copyStaged_ = false;
    stageMade_ = false;
    dropKept();
    if (inTxn_) {
      inTxn_ = false;
      if (pq().PQtransactionStatus(c_) == PQTRANS_ACTIVE) {
        pq().PQputCopyEnd(c_, "load abandoned");
        drainResults(c_);
      }
      pq().PQclear(pq().PQexec(c_, "ROLLBACK"));
    }
  }

 private:
  void begin() {
    exec(c_, "BEGIN");
    inTxn_ = true;
  }

  // PostgreSQL names the column of a refused value only in the error's context
  // ("COPY t, line 3, column qty: ..."); the message gets it in front.
  std::string withColumn(const PGresult* r, std::string msg) const {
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

  // The fields of kept row i as they were sent (valid until the next call).
  std::vector<std::optional<std::string_view>> keptFields(std::size_t i) const {
    const std::size_t start = rowStart(i), end = rowEnd(i);
    return pgCopyRowFields(windowBytes(start, end - start), binary_);
  }

  // Kept row i named by its key, read back from the row as sent (only for a refused row,
  // so that the rows that go in cost nothing more).
  std::string keyText(std::size_t i) const {
    if (key_.empty()) return {};
    auto fields = keptFields(i);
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

  // PostgreSQL names no column for some refusals of kept row i: bytes that are not UTF-8
  // text (a NUL among them) in the text format, a text too long for varchar(n). The column
  // is found in the row as sent.
  std::string withField(std::size_t i, const std::string& failure, const std::string& state) const {
    if (failure.rfind("column \"", 0) == 0) return failure;
    const bool encoding = state == "22021" || state == "22P05";
    if (!encoding && state != "22001") return failure;
    auto fields = keptFields(i);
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

  // The open COPY has taken what one COPY takes: kCopyBytes and kCopyRows (after a refusal
  // kCopyBytesAfterRefusal and kResendPiece), or kMemoryOnlyBytes while there is no file to
  // keep rows in.
  bool full() const {
    const std::size_t bytes = refusedBefore_ ? kCopyBytesAfterRefusal : kCopyBytes;
    const std::size_t rows = copyStaged_      ? kSortOutPiece
                             : refusedBefore_ ? kResendPiece
                                              : kCopyRows;
    return spilled_ + buf_.size() >= bytes || keptRows_ >= rows ||
           (noSpill_ && buf_.size() >= kMemoryOnlyBytes);
  }

  // During a COPY the server says nothing unless it refused something (or has a notice):
  // then the COPY ends at once, rather than after rows the server would only throw away.
  bool serverSpoke() const {
    pollfd p{pq().PQsocket(c_), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // The rows in memory are to move to the file before more are encoded.
  bool windowFull() const { return !noSpill_ && buf_.size() >= kWindowBytes; }

  // Moves the kept rows in memory to the end of the temporary file, made on first use in
  // $TMPDIR (else /tmp) and unlinked at once, so that only this process can reach it and
  // it goes with the process. The file is emptied when the COPY ends, so it holds at most
  // one COPY's rows (kCopyBytes) and its pages are dropped before they would be written
  // out. False when there is no such file (then a COPY ends at kMemoryOnlyBytes).
  bool spill() {
    if (noSpill_) return false;
    if (spillFd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string path = std::string(dir && *dir ? dir : "/tmp") + "/orv5-pump-XXXXXX";
      spillFd_ = ::mkostemp(path.data(), O_CLOEXEC);
      if (spillFd_ < 0) return noSpill_ = true, false;
      ::unlink(path.c_str());
    }
    for (std::size_t done = 0; done < buf_.size();) {
      ssize_t n = ::pwrite(spillFd_, buf_.data() + done, buf_.size() - done,
                           static_cast<off_t>(spilled_ + done));
      if (n < 0 && errno == EINTR) continue;
      // A full disk: what the file holds already stays readable, the rest stays here.
      if (n <= 0) return noSpill_ = true, false;
      done += static_cast<std::size_t>(n);
    }
    spilled_ += buf_.size();
    buf_.clear();
    return true;
  }

  // Forgets the kept rows of the ended COPY.
  void dropKept() {
    if (spilled_ > 0 && ::ftruncate(spillFd_, 0) != 0) noSpill_ = true;
    spilled_ = 0;
    buf_.clear();
    marks_.clear();
    keptRows_ = 0;
    rowRuns_.clear();
    groupAt_ = kNone;
    windowAt_ = kNone;
  }

  // Notes the row just encoded at the end of buf_: where it ends on every kMarkRows-th row,
  // and its source row number, a new run where the numbers jump.
  void keepRow(std::int64_t no) {
    const std::size_t i = keptRows_++;
    if (keptRows_ % kMarkRows == 0)
      marks_.push_back(static_cast<std::uint32_t>(spilled_ + buf_.size()));
    if (rowRuns_.empty() ||
        rowRuns_.back().rowNo + static_cast<std::int64_t>(i - rowRuns_.back().first) != no)
      rowRuns_.push_back({i, no});
  }

  // The source row number of kept row i.
  std::int64_t rowNo(std::size_t i) const {
    auto run = std::upper_bound(rowRuns_.begin(), rowRuns_.end(), i,
                                [](std::size_t at, const RowRun& r) { return at < r.first; });
    --run;
    return run->rowNo + static_cast<std::int64_t>(i - run->first);
  }

  // Kept bytes [at, end), from memory or read back from the file into `scratch`.
  std::string_view keptBytes(std::size_t at, std::size_t end, std::string& scratch) const {
    if (at >= spilled_) return std::string_view(buf_).substr(at - spilled_, end - at);
    scratch.resize(end - at);
    const std::size_t fromFile = std::min(end, spilled_) - at;
    if (end > spilled_) std::memcpy(scratch.data() + fromFile, buf_.data(), end - spilled_);
    for (std::size_t done = 0; done < fromFile;) {
      ssize_t n =
          ::pread(spillFd_, scratch.data() + done, fromFile - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        throw std::runtime_error("Reading the kept rows back failed: " +
                                 std::string(n < 0 ? std::strerror(errno) : "the file is short"));
      done += static_cast<std::size_t>(n);
    }
    return scratch;
  }

  std::size_t rowStart(std::size_t i) const { return i == 0 ? 0 : rowEnd(i - 1); }

  // Where kept row i ends: noted for every kMarkRows-th row, else read from the row lengths
  // in the kept bytes, a group of rows between two marks at a time (only a refused row asks,
  // and the rows of one refusal are asked for in order).
  std::size_t rowEnd(std::size_t i) const {
    const std::size_t group = i / kMarkRows, at = i % kMarkRows;
    if (at == kMarkRows - 1) return marks_[group];
    if (groupAt_ != group || at >= groupEnds_.size()) {
      std::size_t end = group == 0 ? 0 : marks_[group - 1];
      const std::size_t last = group < marks_.size() ? marks_[group] : spilled_ + buf_.size();
      const std::size_t rows = std::min(kMarkRows, keptRows_ - group * kMarkRows);
      groupEnds_.clear();
      for (std::size_t r = 0; r < rows; ++r) groupEnds_.push_back(end = nextRowEnd(end, last));
      groupAt_ = group;
    }
    return groupEnds_[at];
  }

  // The end of the kept row that starts at `at`, one that ends by `last`.
  std::size_t nextRowEnd(std::size_t at, std::size_t last) const {
    if (!binary_) {
      // A text row ends at its newline: one inside a value is sent as the two bytes \n.
      for (;;) {
        const std::size_t n = std::min<std::size_t>(kWindowRead, last - at);
        if (n == 0) throw std::logic_error("a kept row has no end");
        std::string_view bytes = windowBytes(at, n);
        if (std::size_t nl = bytes.find('\n'); nl != std::string_view::npos) return at + nl + 1;
        at += n;
      }
    }
    auto bigEndian = [](std::string_view b) {
      std::uint32_t v = 0;
      for (unsigned char c : b) v = (v << 8) | c;
      return v;
    };
    // A binary row: its field count, then each field's length (-1 for null) and bytes.
    const std::uint32_t fields = bigEndian(windowBytes(at, 2));
    at += 2;
    for (std::uint32_t f = 0; f < fields; ++f) {
      const auto len = static_cast<std::int32_t>(bigEndian(windowBytes(at, 4)));
      at += 4 + (len > 0 ? static_cast<std::size_t>(len) : 0);
    }
    if (at > last) throw std::logic_error("a kept row runs past the rows kept");
    return at;
  }

  // Kept bytes [at, at + n), read kWindowRead bytes at a time into window_, so that the
  // lengths of small rows cost one read for many rows and a large value is stepped over.
  std::string_view windowBytes(std::size_t at, std::size_t n) const {
    const std::size_t kept = spilled_ + buf_.size();
    if (at + n > kept) throw std::logic_error("kept bytes read past their end");
    if (windowAt_ == kNone || at < windowAt_ || at + n > windowAt_ + window_.size()) {
      // Bytes from the file are read into window_ itself; those in memory are copied.
      windowAt_ = kNone;  // until the read is done
      std::string_view bytes =
          keptBytes(at, std::min(kept, at + std::max(n, kWindowRead)), window_);
      if (bytes.data() != window_.data()) window_.assign(bytes);
      windowAt_ = at;
    }
    return std::string_view(window_).substr(at - windowAt_, n);
  }

  // The columns of an index or a foreign key, in order, as a text array.
  static constexpr const char* kIndexOn =
      "SELECT 1 FROM pg_index i WHERE i.indrelid = to_regclass($1) AND ARRAY(SELECT "
      "a.attname::text FROM unnest(i.indkey::int2[]) WITH ORDINALITY k(n, o) JOIN pg_attribute a "
      "ON a.attrelid = i.indrelid AND a.attnum = k.n ORDER BY k.o) = $2::text[]";
  static constexpr const char* kForeignKeyOn =
      "SELECT 1 FROM pg_constraint c WHERE c.contype = 'f' AND c.conrelid = to_regclass($1) "
      "AND c.confrelid = to_regclass($2) AND ARRAY(SELECT a.attname::text FROM unnest(c.conkey) "
      "WITH ORDINALITY k(n, o) JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.n "
      "ORDER BY k.o) = $3::text[]";

  static constexpr const char* kRelationIn =
      "SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = $1 AND c.relname = $2";

  bool has(const char* sql, std::vector<std::string> params) {
    return pq().PQntuples(pgQuery(c_, sql, std::move(params)).get()) > 0;
  }

  // {"a","b"}: an array literal with every element quoted.
  static std::string textArray(const std::vector<std::string>& items) {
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

  bool merging() const { return onConflict_ != OnConflict::Error; }

  // SAVEPOINT, then COPY into the table or, `staged`, into the emptied staging table; a COPY
  // the server will not start is no row's fault.
  void startCopy(bool staged) {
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

  void put(std::string_view bytes) {
    if (pq().PQputCopyData(c_, bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw std::runtime_error("Sending rows failed: " + oneLine(pq().PQerrorMessage(c_)));
  }

  // Sends kept bytes [at, end). Pieces of moderate size keep libpq from copying a whole
  // batch into its buffer.
  void sendBytes(std::size_t at, std::size_t end) {
    constexpr std::size_t kPiece = 256 * 1024;
    while (at < end) {
      std::size_t n = std::min(kPiece, end - at);
      if (at < spilled_) n = std::min(n, spilled_ - at);
      put(keptBytes(at, at + n, sendScratch_));
      at += n;
    }
  }

  // Ends the open COPY; returns the server's complaint ("" when every row went in) and its
  // SQLSTATE in `state`.
  std::string endCopy(std::string& state) {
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

  // The row of the COPY that PostgreSQL names in a refusal's context ("COPY t, line 7, column
  // v: ..."), counted from 1; 0 when it names none (a reference is checked at the COPY's end).
  static std::size_t copyLine(const PGresult* r) {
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

  // Ends the open COPY and, under ON_CONFLICT skip or update, merges the staged rows into the
  // table (their counts in merged_); returns the server's complaint as endCopy() does.
  std::string completeLoad(std::string& state, std::size_t rows) {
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

  // Rows [a, b) of the kept rows were sent in one COPY that ended with `failure`: keeps
  // them, or undoes them and, on a refused value, sorts the refused rows out in the staging
  // table or sends the halves again until the refused row stands alone.
  std::int64_t settle(std::size_t a, std::size_t b, const std::string& failure,
                      const std::string& state, RowErrorSink& sink) {
    if (failure.empty()) {
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      if (!merging()) return static_cast<std::int64_t>(b - a);
      const auto [inserted, updated] = merged_;
      skipped_ += static_cast<std::int64_t>(b - a) - inserted - updated;
      updated_ += updated;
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
      sink.rowRejected(rowNo(a), keyText(a), withField(a, failure, state));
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
    const bool byKey = !merging() && (state == "23505" || state == "23503" || state == "23502" ||
                                      state == "23514");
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
      if (byKey) return taken + sortOutInPieces(from, b, sink);
      for (; from < b; from += kResendPiece)
        taken += resend(from, std::min(b, from + kResendPiece), sink);
      return taken;
    }
    if (byKey && b - a > kSortOutPiece) return sortOutInPieces(a, b, sink);
    if (byKey && b - a >= kSortOutRows)
      if (std::optional<std::int64_t> taken = sortOut(a, b, sink)) return *taken;
    std::size_t mid = a + (b - a) / 2;
    return resend(a, mid, sink) + resend(mid, b, sink);
  }

  // Rows [a, b), the first of them refused for a key or a reference, a piece at a time:
  // each goes in as a COPY, sorted out when refused; while the pieces are mostly refused
  // (stageFirst_, a rerun), the next goes to the staging table at once, without a COPY that
  // would be undone.
  std::int64_t sortOutInPieces(std::size_t a, std::size_t b, RowErrorSink& sink) {
    std::int64_t taken = 0;
    stageFirst_ = true;  // the first piece holds a refused row
    for (std::size_t from = a; from < b; from += kSortOutPiece) {
      const std::size_t to = std::min(b, from + kSortOutPiece);
      std::optional<std::int64_t> got;
      if (stageFirst_) got = sortOut(from, to, sink);
      if (!got) {
        got = resend(from, to, sink);
        noteTaken(static_cast<std::size_t>(*got), to - from);
      }
      taken += *got;
    }
    return taken;
  }

  // Whether the rows just sorted out or sent again were mostly refused (stageFirst_).
  void noteTaken(std::size_t taken, std::size_t rows) { stageFirst_ = taken * 2 < rows; }

  std::int64_t resend(std::size_t a, std::size_t b, RowErrorSink& sink) {
    startCopy(merging());
    sendBytes(rowStart(a), rowEnd(b - 1));
    std::string state;
    std::string failure = completeLoad(state, b - a);
    return settle(a, b, failure, state, sink);
  }

  // Rows [a, b), refused by a key, a reference, NOT NULL or a CHECK somewhere, go into the staging
  // table; one statement inserts the rows the table takes and names the others with the
  // reason PostgreSQL would give first (NOT NULL or CHECK, a unique key in index order, a
  // foreign key in trigger order). Each reason's message comes from one real failing insert
  // of its first row; the other rows get it with their own key values, shown as PostgreSQL
  // shows them. Nothing when the queries cannot follow the table or what they foresaw does
  // not happen: the rows are then undone for halving.
  std::optional<std::int64_t> sortOut(std::size_t a, std::size_t b, RowErrorSink& sink) {
    if (!plan_) {
      plan_ = pgRefusalPlan(c_, tableSql_, colNames_);
      if (plan_->usable) refusalSql_ = pgRefusalSql(*plan_, tableSql_, colNames_);
    }
    if (!plan_->usable) return std::nullopt;
    startCopy(true);
    sendBytes(rowStart(a), rowEnd(b - 1));
    return sortOutSent(a, b, sink);
  }

  // sortOut() of rows [a, b) already sent in the open COPY into the staging table.
  std::optional<std::int64_t> sortOutSent(std::size_t a, std::size_t b, RowErrorSink& sink) {
    std::string state;
    if (!endCopy(state).empty()) return undoSortOut();
    Result r(pq().PQexec(c_, refusalSql_.c_str()));
    if (!r || pq().PQresultStatus(r.get()) != PGRES_TUPLES_OK) return undoSortOut();
    // A refused row's message is made only for a row the sink lists: a rerun refuses rows
    // by the million, and only the first ones are shown.
    struct Refusal {
      std::size_t row;
      int reason;           // a key of `messages`; 0 for a row with a message of its own
      int tuple;            // its row of the answer, which shows its key's values
      std::string message;  // the message of its own (NOT NULL, a check)
    };
    std::vector<Refusal> refused;
    // Per reason (a unique key, 1000 + a foreign key): the message of its first row and the
    // values it shows.
    std::map<int, std::pair<std::string, std::string>> messages;
    for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
      const std::int64_t n = std::atoll(pq().PQgetvalue(r.get(), i, 0));
      if (n < 1 || static_cast<std::size_t>(n) > b - a) return undoSortOut();
      const std::size_t row = a + static_cast<std::size_t>(n - 1);
      const int unique = std::atoi(pq().PQgetvalue(r.get(), i, 2));
      const int reference = std::atoi(pq().PQgetvalue(r.get(), i, 3));
      if (value(r, i, 1) == "t") {
        std::optional<std::string> message = probe(value(r, i, 5), {"23502", "23514"}, nullptr);
        if (!message) return undoSortOut();
        refused.push_back({row, 0, i, std::move(*message)});
        continue;
      }
      const int reason = unique ? unique : reference ? 1000 + reference : 0;
      if (reason == 0) return undoSortOut();
      if (messages.find(reason) == messages.end()) {
        const std::string& constraint =
            unique ? plan_->uniques[unique - 1].name : plan_->references[reference - 1].name;
        const std::string shown = value(r, i, 4);
        std::optional<std::string> message =
            probe(value(r, i, 5), {unique ? "23505" : "23503"}, &constraint);
        if (!message || message->find(")=(" + shown + ")") == std::string::npos)
          return undoSortOut();
        messages.emplace(reason, std::make_pair(std::move(*message), shown));
      }
      refused.push_back({row, reason, i, {}});
    }
    exec(c_, "RELEASE SAVEPOINT orv5_rows");
    for (const auto& x : refused) {
      if (!sink.listsRows()) {
        sink.rowRejected(rowNo(x.row), {}, {});
        continue;
      }
      if (x.reason == 0) {
        sink.rowRejected(rowNo(x.row), keyText(x.row), x.message);
        continue;
      }
      // The first row's message with this row's values in place of the first row's.
      const auto& [message, itsValues] = messages.at(x.reason);
      std::string text = message;
      text.replace(text.find(")=(" + itsValues + ")") + 3, itsValues.size(), value(r, x.tuple, 4));
      sink.rowRejected(rowNo(x.row), keyText(x.row), text);
    }
    noteTaken(b - a - refused.size(), b - a);
    return static_cast<std::int64_t>(b - a - refused.size());
  }

  std::optional<std::int64_t> undoSortOut() {
    if (pq().PQstatus(c_) != CONNECTION_OK)
      throw std::runtime_error("Connection to the destination was lost: " + errorText(nullptr, c_));
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows; RELEASE SAVEPOINT orv5_rows");
    return std::nullopt;
  }

  // Inserts the staged row at `tid` on its own, expecting a refusal with one of `states` (and
  // by `constraint`, when given); its message, or nothing when that is not what happened.
  std::optional<std::string> probe(const std::string& tid,
                                   std::initializer_list<const char*> states,
                                   const std::string* constraint) {
    const std::string cols = columnList(colNames_);
    Result r(pq().PQexec(
        c_, ("SAVEPOINT orv5_probe; INSERT INTO " + tableSql_ + " (" + cols + ") SELECT " + cols +
             " FROM " + kPgStage + " WHERE ctid = " + pgLiteral(tid) + "::tid")
                .c_str()));
    const bool refused = !r || pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK;
    const std::string message = refused ? errorText(r.get(), c_) : "";
    const std::string state = sqlState(r.get());
    const char* by = r ? pq().PQresultErrorField(r.get(), PG_DIAG_CONSTRAINT_NAME) : nullptr;
    if (pq().PQstatus(c_) != CONNECTION_OK)
      throw std::runtime_error("Connection to the destination was lost: " + message);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_probe; RELEASE SAVEPOINT orv5_probe");
    bool expected = false;
    for (const char* s : states) expected = expected || state == s;
    if (!refused || !expected || (constraint && (!by || *constraint != by))) return std::nullopt;
    return message;
  }

  // A COPY ends after this much. Every COPY statement costs the server more than its
  // set-up: a million rows of 150 bytes went in in 1.83 s as eight COPY statements, 1.60 s
  // as three and 1.53 s as one. So a COPY takes up to a quarter GiB (kept in the file), and
  // is sent again, in parts, only when a row is refused. Only the last kWindowBytes are in
  // memory; without a file, a COPY ends at kMemoryOnlyBytes.
  static constexpr std::size_t kCopyBytes = 256u << 20;
  static constexpr std::size_t kCopyRows = 2u << 20;
  static constexpr std::size_t kWindowBytes = 512u << 10;
  static constexpr std::size_t kMemoryOnlyBytes = 3u << 20;
  // Fewer refused rows than this are found by halving as quickly.
  static constexpr std::size_t kSortOutRows = 8;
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
  std::optional<std::pair<Oid, std::string>> geometry_;
  std::string copySql_;
  std::string tableSql_;      // the table's SQL name
  std::string stageCopySql_;  // the same COPY into the staging table
  bool stageMade_ = false;    // the staging table exists in this transaction
  std::optional<PgRefusalPlan> plan_;
  std::string refusalSql_;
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
  // The rows last sorted out were mostly refused: the next go to the staging table first
  // (copyStaged_, the open COPY's), in pieces of kSortOutPiece rows.
  bool stageFirst_ = false;
  bool copyStaged_ = false;
  std::size_t failedLine_ = 0;  // the row the last failed COPY names (copyLine())
  bool inPrefix_ = false;       // sending the rows before a named one
  // The rows of the open COPY: encoded (the newest in buf_, those before spilled_ in the
  // file spillFd_), where each ends, and their source row numbers.
  std::string buf_;
  std::size_t spilled_ = 0;
  int spillFd_ = -1;
  bool noSpill_ = false;  // no file to keep rows in: COPY statements stay small
  std::string sendScratch_;
  // Every kMarkRows-th kept row's end (a COPY ends long before 4 GiB, kCopyBytes), the count
  // of kept rows, and what rowEnd() read last: the ends of group groupAt_, and kept bytes
  // from windowAt_ on.
  static constexpr std::size_t kMarkRows = 64;
  static constexpr std::size_t kWindowRead = 64u << 10;
  static constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::uint32_t> marks_;
  std::size_t keptRows_ = 0;
  mutable std::size_t groupAt_ = kNone;
  mutable std::vector<std::size_t> groupEnds_;
  mutable std::size_t windowAt_ = kNone;
  mutable std::string window_;
  // Source row numbers, by runs of consecutive ones: from kept row `first` on, `rowNo` + 1...
  struct RowRun {
    std::size_t first;
    std::int64_t rowNo;
  };
  std::vector<RowRun> rowRuns_;
  PgCopyEncoder encoder_;
  // Secondary indexes, built after the load: how the log names one, its kind, its name in
  // the source, and the SQL after CREATE INDEX <name> ON.
  struct PendingIndex {
    std::string object, kind, name, table, body;
  };
  std::vector<PendingIndex> indexes_;
  std::vector<std::pair<std::string, std::string>> afterLoad_;  // NOT VALID checks: the log's
                                                                // name, the SQL
  std::vector<std::string> identitySql_;  // identity columns set past the loaded numbers
  std::string tableBase_;                 // the table's name without its schema
  std::vector<std::string> columnNames_;  // the source's, for carrying expressions
  std::string schemaName_;                // see schemaName()
  bool unquoted_ = false;
  std::set<std::string> madeGenerated_;  // created as generated columns
};

// libpq's own connection keywords, so that further settings of a project (port,
// sslmode, ...) reach libpq while unrelated names are left out.
const std::set<std::string>& libpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    if (PQconninfoOption* opts = pq().PQconndefaults()) {
      for (PQconninfoOption* o = opts; o->keyword; ++o) k.insert(o->keyword);
      pq().PQconninfoFree(opts);
    }
    return k;
  }();
  return keywords;
}

// The settings of a libpq connection string or URI, by keyword; false when it cannot be read.
// Its error text is dropped, as it may quote the string.
bool parseConninfo(const std::string& conninfo,
                   std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(conninfo.c_str(), &err);
  if (err) pq().PQfreemem(err);
  if (!opts) return false;
  for (PQconninfoOption* o = opts; o->keyword; ++o)
    if (o->val && *o->val) out.emplace_back(o->keyword, o->val);
  pq().PQconninfoFree(opts);
  return true;
}

class PostgresConnection : public EngineConnection<PostgresConnection, storage::pg::Connection> {
 public:
  // `uri`: the database setting is a libpq connection string or URI, with userName and password
  // beside it (parameter style 0); otherwise host, database and keywords come one by one.
  explicit PostgresConnection(bool uri) : uri_(uri) {}

  std::string description() const override {
    if (uri_) {
      std::vector<std::pair<std::string, std::string>> parsed;
      if (!parseConninfo(settings_.database, parsed))
        return "PostgreSQL database (a connection string that cannot be read)";
      auto get = [&](const char* k) {
        for (const auto& kv : parsed)
          if (kv.first == k) return kv.second;
        return std::string();
      };
      return describe(get("dbname"), get("host"), get("port"),
                      settings_.userName.empty() ? get("user") : settings_.userName);
    }
    return describe(settings_.database.empty() ? setting("dbname") : settings_.database,
                    settings_.host.empty() ? setting("host") : settings_.host, setting("port"),
                    settings_.userName.empty() ? setting("user") : settings_.userName);
  }

  static std::string describe(const std::string& db, const std::string& host,
                              const std::string& port, const std::string& user) {
    std::string d =
        "PostgreSQL database \"" + db + "\" on " + (host.empty() ? "the local socket" : host);
    if (!port.empty()) d += ":" + port;
    if (!user.empty()) d += " as \"" + user + "\"";
    return d;
  }

  void connect() override {
    if (handle_) return;
    std::vector<std::pair<std::string, std::string>> settings;
    auto set = [&](const std::string& k, const std::string& v) {
      for (auto& s : settings)
        if (s.first == k) return void(s.second = v);
      settings.emplace_back(k, v);
    };
    set("connect_timeout", "10");
    set("application_name", "orv5_datapump");
    if (uri_) {
      // Expanded by libpq in place; settings after it win over the string's own.
      std::vector<std::pair<std::string, std::string>> parsed;
      if (!parseConninfo(settings_.database, parsed))
        throw std::runtime_error("The PostgreSQL connection string cannot be read");
      std::string inString;
      for (const auto& kv : parsed)
        if (kv.first == "password") inString = kv.second;
      set("dbname", settings_.database);
      if (!settings_.userName.empty()) set("user", settings_.userName);
      if (!settings_.password.empty()) set("password", settings_.password);
      set("client_encoding", "UTF8");
      return openWith(settings, true, {settings_.password, inString});
    }
    const auto& keywords = libpqKeywords();
    for (const auto& line : settings_.keywords.lines()) {
      std::string key = common::ascii::lower(NameValueList::nameOf(line));
      if (line.find('=') != std::string::npos && keywords.count(key))
        set(key, std::string(NameValueList::valueOf(line)));
    }
    if (!settings_.host.empty()) set("host", settings_.host);
    if (!settings_.database.empty()) set("dbname", settings_.database);
    if (!settings_.userName.empty()) set("user", settings_.userName);
    if (!settings_.password.empty()) set("password", settings_.password);
    // Values travel as text in UTF-8 whatever the server's default is.
    set("client_encoding", "UTF8");
    openWith(settings, false, {settings_.password});
  }

  // libpq may quote what it was given in its message: no password reaches a log.
  void openWith(const storage::pg::Settings& settings, bool expand,
                const std::vector<std::string>& secrets) {
    handle_ = storage::pg::connect(settings, expand, secrets);
  }

  std::unique_ptr<RowReader> reader(PGconn* c, const std::string& sourceName, bool unquoted,
                                    const ReadOptions& options) {
    return std::make_unique<PgReader>(c, sourceName, unquoted, options);
  }

  std::unique_ptr<RowWriter> writer(PGconn* c, const std::string& tableName,
                                    const std::vector<Column>& sourceColumns,
                                    const WriteOptions& options, bool unquoted) {
    return std::make_unique<PgWriter>(c, tableName, sourceColumns, options, unquoted, foreignKeys_);
  }

  std::unique_ptr<PostgresConnection> unopened() const {
    return std::make_unique<PostgresConnection>(uri_);
  }

  // Tables and partitioned tables of one schema (the one unqualified names resolve to when
  // none is given); partitions are read through their parent.
  std::vector<TableRef> listTables(const std::string& schema) override {
    PGconn* c = open();
    std::string nsp = schema;
    if (nsp.empty()) {
      Result cur = pgQuery(c, "SELECT current_schema()", {});
      if (pq().PQgetisnull(cur.get(), 0, 0))
        throw std::runtime_error("The tables of " + description() +
                                 " cannot be listed: no schema is current");
      nsp = value(cur, 0, 0);
    }
    Result exists = pgQuery(c, "SELECT 1 FROM pg_namespace WHERE nspname = $1", {nsp});
    if (pq().PQntuples(exists.get()) == 0)
      throw std::runtime_error("Schema \"" + nsp + "\" does not exist in " + description());
    Result tables =
        pgQuery(c,
                "SELECT c.relname, c.reltuples::bigint FROM pg_class c JOIN pg_namespace n "
                "ON n.oid = c.relnamespace WHERE n.nspname = $1 "
                "AND c.relkind IN ('r', 'p') AND NOT c.relispartition ORDER BY c.relname",
                {nsp});
    Result refs = pgQuery(c,
                          "SELECT DISTINCT c.relname, f.relname FROM pg_constraint co "
                          "JOIN pg_class c ON c.oid = co.conrelid "
                          "JOIN pg_class f ON f.oid = co.confrelid "
                          "JOIN pg_namespace n ON n.oid = c.relnamespace "
                          "WHERE co.contype = 'f' AND n.nspname = $1 "
                          "AND f.relnamespace = c.relnamespace",
                          {nsp});
    // Parents of listed tables (inheritance, not partitioning): a parent's SELECT would
    // return its children's rows too.
    Result parents = pgQuery(c,
                             "SELECT DISTINCT p.relname FROM pg_inherits h "
                             "JOIN pg_class p ON p.oid = h.inhparent "
                             "JOIN pg_class ch ON ch.oid = h.inhrelid "
                             "JOIN pg_namespace n ON n.oid = ch.relnamespace "
                             "WHERE n.nspname = $1 AND p.relnamespace = ch.relnamespace "
                             "AND ch.relkind IN ('r', 'p') AND NOT ch.relispartition",
                             {nsp});
    std::vector<TableRef> out;
    for (int r = 0; r < pq().PQntuples(tables.get()); ++r) {
      std::int64_t size = std::atoll(pq().PQgetvalue(tables.get(), r, 1));
      out.push_back({value(tables, r, 0), {}, size > 0 ? size : -1});
      for (int k = 0; k < pq().PQntuples(refs.get()); ++k)
        if (value(refs, k, 0) == out.back().name)
          out.back().references.push_back(value(refs, k, 1));
      for (int k = 0; k < pq().PQntuples(parents.get()); ++k)
        if (value(parents, k, 0) == out.back().name) out.back().hasListedChildren = true;
    }
    return out;
  }

  bool hasKeys() const override { return true; }
  SqlDialect dialect() const override { return SqlDialect::PostgreSQL; }

  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    PGconn* c = open();
    std::string table = qualifiedName(tableName, noObjectDelimiter());
    Result exists = pgQuery(c, "SELECT to_regclass($1) IS NOT NULL", {table});
    if (value(exists, 0, 0) != "t") return false;
    Result top = exec(c, highestKeySql(table, columns), PGRES_TUPLES_OK);
    if (pq().PQntuples(top.get()) == 0) return false;
    key.clear();
    for (int i = 0; i < pq().PQnfields(top.get()); ++i) {
      Oid t = pq().PQftype(top.get(), i);
      if ((t != kPgInt2 && t != kPgInt4 && t != kPgInt8) || pq().PQgetisnull(top.get(), 0, i))
        throw std::runtime_error(
            "Destination table \"" + tableName + "\" has a key column \"" + columns[i] +
            "\" that is not an integer; the rows already there cannot be skipped");
      key.push_back(std::atoll(pq().PQgetvalue(top.get(), 0, i)));
    }
    return true;
  }

  std::vector<std::string> addForeignKeys() override {
    std::vector<std::string> failures;
    for (const auto& fk : foreignKeys_) {
      Result r(pq().PQexec(open(), fk.sql.c_str()));
      if (!r || pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        failures.push_back("Left out of \"" + fk.table + "\": " + fk.object + ": " +
                           errorText(r.get(), handle_.get()));
    }
    foreignKeys_.clear();
    return failures;
  }

 private:
  std::string setting(std::string_view key) const { return settings_.keywords.value(key); }

  bool uri_;
  std::vector<PgForeignKey> foreignKeys_;  // of created tables, added after all transfers
};

}  // namespace

std::unique_ptr<Connection> makePostgreSQLConnection() {
  return std::make_unique<PostgresConnection>(false);
}

std::unique_ptr<Connection> makePostgreSQLUriConnection() {
  return std::make_unique<PostgresConnection>(true);
}

}  // namespace orv::pump
