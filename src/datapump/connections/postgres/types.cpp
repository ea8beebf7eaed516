#include "datapump/connections/postgres/types.h"

#include <cctype>
#include <string_view>

#include "datapump/connections/pg_copy_codec.h"
#include "datapump/connections/postgres/schema.h"
#include "datapump/connections/postgres/statements.h"

namespace orv::pump {

namespace {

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

}  // namespace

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
      // Since PostgreSQL 15 the scale is 11 signed bits: numeric(5,-2) rounds to hundreds.
      col.scale = (((mod - 4) & 0x7ff) ^ 0x400) - 0x400;
    } else if ((oid == kPgVarchar || oid == kPgBpchar) && mod >= 4) {
      col.length = mod - 4;
    }
  }
}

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

}  // namespace orv::pump
