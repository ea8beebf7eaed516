/*
 * Maps declared SQLite types to the pump's column types and affinities, and back to a declaration
 * for new columns. Everything rests on looking for words inside the declaration, so the order of
 * the tests decides where several words match. The declarations written by declFor are read back
 * as the same column type by typeFromDecl.
 */
#include "datapump/connections/sqlite/types.h"

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"
#include "datapump/connections/names.h"

namespace orv::pump {

// Only `decl` is turned to upper case, so a lower-case `word` would not be found. The match may
// lie inside a longer word: "POINT" contains INT.
bool declHas(std::string_view decl, std::string_view word) {
  return common::ascii::upper(decl).find(word) != std::string::npos;
}

namespace {

// The declared type of the numeric columns the pump creates: BLOB affinity, so that SQLite
// keeps each value as it is bound (a number where a double holds it exactly, else the
// source's text), where NUMERIC affinity would turn every numeric text into a double.
constexpr const char* kExactNumberDecl = "NUMERIC_BLOB";

// Both words are needed, so "NUMERIC_BLOB(10,2)" qualifies while plain NUMERIC or BLOB does not.
bool isExactNumberDecl(std::string_view decl) {
  return (declHas(decl, "NUMERIC") || declHas(decl, "DECIMAL")) && declHas(decl, "BLOB");
}

}  // namespace

ColumnType typeFromDecl(const char* declText) {
  if (!declText || !*declText) return ColumnType::Unknown;
  std::string_view decl(declText);
  // Tested before the others because the declaration also contains BLOB and would otherwise be
  // read as binary data.
  if (isExactNumberDecl(decl)) return ColumnType::Numeric;
  if (declHas(decl, "BOOL")) return ColumnType::Bool;
  // INT wins over the words below, as in SQLite, so "FLOATING POINT" is an integer type here.
  if (declHas(decl, "INT")) return ColumnType::Int;
  if (declHas(decl, "CHAR") || declHas(decl, "CLOB") || declHas(decl, "TEXT"))
    return ColumnType::Text;
  if (declHas(decl, "BLOB") || declHas(decl, "BYTEA") || declHas(decl, "BINARY"))
    return ColumnType::Blob;
  if (declHas(decl, "REAL") || declHas(decl, "FLOA") || declHas(decl, "DOUB"))
    return ColumnType::Real;
  // The longer names go first: TIMESTAMPTZ contains TIMESTAMP, DATETIME contains DATE, and both
  // contain TIME.
  if (declHas(decl, "TIMESTAMPTZ") || declHas(decl, "WITH TIME ZONE"))
    return ColumnType::TimestampTz;
  if (declHas(decl, "DATETIME") || declHas(decl, "TIMESTAMP")) return ColumnType::Timestamp;
  if (declHas(decl, "DATE")) return ColumnType::Date;
  if (declHas(decl, "TIME")) return ColumnType::Time;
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
      // Precision 10 and scale 2 give "NUMERIC_BLOB(10,2)"; without a precision the bare name is
      // used.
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

// BOOLEAN, DATE and TIMESTAMP contain none of the words tested and end as Numeric. BYTEA and
// BINARY count as Blob, although SQLite's own rules know only BLOB.
Affinity affinityOf(std::string_view decl) {
  if (trimView(decl).empty()) return Affinity::None;
  if (isExactNumberDecl(decl)) return Affinity::ExactNumber;
  if (declHas(decl, "INT")) return Affinity::Integer;
  if (declHas(decl, "CHAR") || declHas(decl, "CLOB") || declHas(decl, "TEXT"))
    return Affinity::Text;
  if (declHas(decl, "BLOB") || declHas(decl, "BYTEA") || declHas(decl, "BINARY"))
    return Affinity::Blob;
  if (declHas(decl, "REAL") || declHas(decl, "FLOA") || declHas(decl, "DOUB"))
    return Affinity::Real;
  return Affinity::Numeric;
}

}  // namespace orv::pump
