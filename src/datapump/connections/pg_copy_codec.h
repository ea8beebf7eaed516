// Row batches in PostgreSQL's COPY formats: decoding the text rows a source sends, and
// encoding rows for a destination's column types in the text or binary format (the byte
// level is common/pg_copy.h). Kept apart from the connection so that it can be exercised
// without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_batch.h"

namespace orv::pump {

using PgOid = std::uint32_t;

// Type OIDs of the built-in types the pump converts itself.
constexpr PgOid kPgBool = 16, kPgBytea = 17, kPgInt8 = 20, kPgInt2 = 21, kPgInt4 = 23, kPgText = 25,
                kPgOid = 26, kPgFloat4 = 700, kPgFloat8 = 701, kPgBpchar = 1042, kPgVarchar = 1043,
                kPgDate = 1082, kPgTime = 1083, kPgTimestamp = 1114, kPgTimestampTz = 1184,
                kPgTimeTz = 1266, kPgNumeric = 1700;

ColumnType pgColumnType(PgOid oid);
// True when the binary COPY format of the type is written by the encoder.
bool pgBinaryCapable(PgOid oid);

// Decodes one row of COPY text output (without its line end) into a new row of `batch`,
// a field per column of `types`. Returns false, leaving no row behind, when the number
// of fields does not match.
bool pgCopyDecodeRow(std::string_view line, const std::vector<ColumnType>& types,
                     std::int64_t rowNo, RowBatch& batch);

// Why PostgreSQL would not keep `text` as it is in a date/time column of type `oid`
// (an input shortcut such as "now", an offset a column without time zone drops, a date
// part a time column drops, digits past microseconds); empty when it would.
std::string pgDateTimeProblem(std::string_view text, PgOid oid);

// Why `bytes` cannot be a text value of a UTF-8 database; nullptr when it can.
const char* pgTextProblem(std::string_view bytes);

// The fields of one row as the encoder wrote it (still escaped in the text format);
// nullopt for a NULL. Empty when the row cannot be split.
std::vector<std::optional<std::string_view>> pgCopyRowFields(std::string_view row, bool binary);

// A field of such a row as text, the way a row key shows a value: numbers as digits,
// bytes as hex digits.
std::string pgCopyFieldText(std::string_view field, PgOid oid, bool binary);

// Encodes rows for COPY ... FROM STDIN into target columns of the given types.
class PgCopyEncoder {
 public:
  PgCopyEncoder() = default;
  // `fields` gives the source column of each target column (empty: the same positions);
  // `geometry` is the destination's geometry type (0 when it has none), which takes a
  // binary value as EWKB in hex.
  PgCopyEncoder(std::vector<PgOid> oids, std::vector<std::string> names, bool binary,
                std::vector<std::size_t> fields = {}, PgOid geometry = 0);

  bool binary() const { return binary_; }
  // Appends row r of `batch`; on a value the column cannot take, returns false with
  // error() naming the column (what was appended of the row is left for the caller).
  bool encodeRow(const RowBatch& batch, std::size_t r, std::string& out);
  const std::string& error() const { return error_; }

 private:
  bool encodeBinary(const RowBatch& batch, std::size_t r, std::string& out);
  bool encodeText(const RowBatch& batch, std::size_t r, std::string& out);
  bool fail(std::size_t col, std::string what);
  bool toInt(const RowBatch& batch, const Cell& cell, std::size_t col, std::int64_t& v);
  bool toDouble(const RowBatch& batch, const Cell& cell, std::size_t col, double& v);

  std::vector<PgOid> oids_;
  std::vector<std::string> names_;
  std::vector<std::size_t> fields_;
  PgOid geometry_ = 0;
  bool binary_ = false;
  std::string scratch_;
  std::string error_;
};

}  // namespace orv::pump
