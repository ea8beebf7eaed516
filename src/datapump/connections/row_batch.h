// Rows in flight between a source reader and a destination writer.
//
// A batch holds up to a few thousand rows of fixed-size cells; text and binary
// values live in one byte arena per batch. Batches are reused by the engine, so once
// the first few have grown to their working size, moving a row allocates nothing.
// A batch is filled by one thread and then handed whole to another; it has no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv5 {

// The column types that the connections translate between their databases.
enum class TColType : std::uint8_t {
  Unknown,  // no declared type (an expression in a query); refined from the first rows
  Int,
  Real,
  Numeric,  // exact decimal, carried as text
  Text,
  Bool,
  Date,
  Time,
  Timestamp,
  TimestampTz,
  Blob,
};

struct TColumn {
  std::string name;
  TColType type = TColType::Unknown;
  std::string declType;  // as the source database names it, for messages
  // A PostgreSQL source's own built-in type (format_type), reused for PostgreSQL tables.
  std::string pgType;
  bool anyKind = false;  // an untyped SQLite column: values of every kind
  int length = -1;       // varchar(n), char(n)
  int precision = -1;    // numeric(p,s)
  int scale = -1;
  // What a table source says beyond the type (a query source leaves these unset).
  bool notNull = false;
  std::string defaultValue;  // a literal in SQL, or CURRENT_TIMESTAMP / _DATE / _TIME
};

// The kind of one value; a column may carry values of several kinds (SQLite).
enum class TValueKind : std::uint8_t { Null, Int, Real, Text, Blob, Bool };

struct TCell {
  TValueKind kind = TValueKind::Null;
  std::uint32_t len = 0;  // bytes of a Text or Blob value
  union {
    std::int64_t i = 0;  // Int, Bool (0 or 1)
    double d;            // Real
    std::uint64_t off;   // Text, Blob: offset in the batch's arena
  };
};

struct TRowError {
  std::int64_t row = 0;  // 1-based row number of the transfer's source
  std::string message;
};

class TRowBatch {
 public:
  // Prepares the batch for rows of `columns` cells and empties it.
  void Reset(std::size_t columns);
  void Clear();

  std::size_t Rows() const { return rows_; }
  std::size_t Columns() const { return columns_; }
  bool Full() const { return rows_ >= maxRows_ || arena_.size() >= kMaxArenaBytes; }

  // Appends a row of null cells and returns them.
  TCell* AddRow(std::int64_t rowNo);
  // Removes the last row (one that could not be read completely).
  void DropLastRow();

  const TCell* Row(std::size_t r) const { return cells_.data() + r * columns_; }
  TCell* Row(std::size_t r) { return cells_.data() + r * columns_; }
  std::int64_t RowNo(std::size_t r) const { return rowNos_[r]; }

  void SetBytes(TCell& cell, TValueKind kind, const void* data, std::size_t n);
  // Makes room for n bytes of a Text or Blob value and returns where to write them;
  // the pointer is valid until the next value is added.
  char* ReserveBytes(TCell& cell, TValueKind kind, std::size_t n);
  // Shortens the last reserved value to n bytes.
  void ShrinkLast(TCell& cell, std::size_t n);
  std::string_view Bytes(const TCell& cell) const {
    return std::string_view(arena_.data() + cell.off, cell.len);
  }

  // Rows the reader skipped (malformed input), reported by the writer side.
  std::vector<TRowError> readErrors;

  static constexpr std::size_t kMaxArenaBytes = 4u << 20;

 private:
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::size_t maxRows_ = 0;
  std::vector<TCell> cells_;
  std::vector<std::int64_t> rowNos_;
  std::string arena_;
};

// Text helpers for the connections.
void AppendHex(std::string& out, std::string_view bytes);
// Decodes "\x" followed by an even number of hex digits; false when `text` is not that.
bool DecodeHexBytes(std::string_view text, std::string& out);
// Shortest text that reads back to the same double.
void AppendDouble(std::string& out, double d);
void AppendInt(std::string& out, std::int64_t v);
bool ParseInt64(std::string_view s, std::int64_t& v);
bool ParseDouble(std::string_view s, double& v);
bool ParseBool(std::string_view s, bool& v);
// True when `s` is a decimal number (sign, digits, point, exponent).
bool IsDecimalNumber(std::string_view s);
// Reads a decimal number into d when the double stands for exactly that number: its
// shortest text has the same value (1.50 and 0.1 do, 99999999999999999999.9999999999
// does not). False for NaN, infinities and anything that is not a decimal number.
bool ParseExactDouble(std::string_view s, double& d);
const char* ColTypeName(TColType t);

}  // namespace orv5
