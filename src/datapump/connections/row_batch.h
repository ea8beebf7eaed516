// Rows in flight between a source reader and a destination writer.
//
// A batch holds up to a few thousand rows of fixed-size cells; text and binary
// values live in one byte arena per batch. Batches are reused by the engine, so once
// the first few have grown to their working size, moving a row allocates nothing.
// A batch is filled by one thread and then handed whole to another; it has no locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

// The column types that the connections translate between their databases.
enum class ColumnType : std::uint8_t {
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

struct Column {
  std::string name;
  ColumnType type = ColumnType::Unknown;
  std::string declType;  // as the source database names it, for messages
  // A PostgreSQL source's own built-in type (format_type), reused for PostgreSQL tables.
  std::string pgType;
  // A MariaDB source's own column type (COLUMN_TYPE), reused for MariaDB tables.
  std::string mariaType;
  bool anyKind = false;  // an untyped SQLite column: values of every kind
  int length = -1;       // varchar(n), char(n)
  int precision = -1;    // numeric(p,s)
  int scale = -1;
  // What a table source says beyond the type (a query source leaves these unset).
  bool notNull = false;
  std::string defaultValue;  // a literal in SQL, or CURRENT_TIMESTAMP / _DATE / _TIME
  // A default that defaultValue cannot hold (a function call, an expression), as the source
  // writes it in TableSchema::dialect; carried like the schema's other expressions.
  std::string defaultExpression;
  // Numbered by the database: identity, serial, AUTO_INCREMENT, SQLite AUTOINCREMENT.
  bool autoIncrement = false;
  // Numbered as a SQLite INTEGER PRIMARY KEY without AUTOINCREMENT: the number of the last
  // row, once deleted, may be given again.
  bool reusesNumbers = false;
  // A geometry, carried as a Blob of EWKB; a destination with spatial types makes it one.
  bool spatial = false;
  // An Int column's size in bytes (1, 2, 4 or 8); 0 when the source does not say (8).
  int intBytes = 0;
  bool isUnsigned = false;   // a MariaDB unsigned number: the destination needs the next size
  bool fixedLength = false;  // char(n): padded to its length
  // An enumeration's values in order (MariaDB ENUM or SET, a PostgreSQL enum type).
  std::vector<std::string> enumValues;
  bool enumSet = false;  // a MariaDB SET: a comma-separated subset of enumValues
  // A PostgreSQL enum type or domain of the source, described in TableSchema::types.
  std::string typeName;
  // A generated column's expression in the source's dialect; empty for a stored column.
  std::string generated;
  bool generatedStored = false;  // computed when written, not when read
  std::string comment;           // the column's; empty for none
};

// The kind of one value; a column may carry values of several kinds (SQLite).
enum class ValueKind : std::uint8_t { Null, Int, Real, Text, Blob, Bool };

struct Cell {
  ValueKind kind = ValueKind::Null;
  std::uint32_t len = 0;  // bytes of a Text or Blob value
  union {
    std::int64_t i = 0;  // Int, Bool (0 or 1)
    double d;            // Real
    std::uint64_t off;   // Text, Blob: offset in the batch's arena
  };
};

struct RowError {
  std::int64_t row = 0;  // 1-based row number of the transfer's source
  std::string message;
  std::string key;  // the row's primary key ("id=4") when the source has one
};

class RowBatch {
 public:
  // Prepares the batch for rows of `columns` cells and empties it.
  void reset(std::size_t columns);
  void clear();

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  bool full() const { return rows_ >= maxRows_ || arenaSize_ >= kMaxArenaBytes; }

  // Appends a row of null cells and returns them.
  Cell* addRow(std::int64_t rowNo);
  // Removes the last row (one that could not be read completely).
  void dropLastRow();

  const Cell* row(std::size_t r) const { return cells_.data() + r * columns_; }
  Cell* row(std::size_t r) { return cells_.data() + r * columns_; }
  std::int64_t rowNo(std::size_t r) const { return rowNos_[r]; }

  void setBytes(Cell& cell, ValueKind kind, const void* data, std::size_t n);
  // Makes room for n bytes of a Text or Blob value and returns where to write them;
  // the pointer is valid until the next value is added.
  char* reserveBytes(Cell& cell, ValueKind kind, std::size_t n);
  // Shortens the last reserved value to n bytes.
  void shrinkLast(Cell& cell, std::size_t n);
  std::string_view bytes(const Cell& cell) const {
    return std::string_view(arena_.get() + cell.off, cell.len);
  }

  // Rows the reader skipped (malformed input), reported by the writer side.
  std::vector<RowError> readErrors;

  static constexpr std::size_t kMaxArenaBytes = 4u << 20;

 private:
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
  std::size_t maxRows_ = 0;
  // Kept between batches; a row's cells are cleared as it is added.
  std::vector<Cell> cells_;
  std::vector<std::int64_t> rowNos_;
  // Bytes of Text and Blob values: grown by doubling, never filled before they are written.
  std::unique_ptr<char[]> arena_;
  std::size_t arenaSize_ = 0, arenaCapacity_ = 0;
};

// Text helpers for the connections.
void appendHex(std::string& out, std::string_view bytes);
// Decodes "\x" followed by an even number of hex digits; false when `text` is not that.
bool decodeHexBytes(std::string_view text, std::string& out);
// Shortest text that reads back to the same double.
void appendDouble(std::string& out, double d);
void appendInt(std::string& out, std::int64_t v);
bool parseInt64(std::string_view s, std::int64_t& v);
bool parseDouble(std::string_view s, double& v);
bool parseBool(std::string_view s, bool& v);
// True when `s` is a decimal number (sign, digits, point, exponent).
bool isDecimalNumber(std::string_view s);
// A decimal number as its sign, significant digits (no leading or trailing zeros; empty for
// zero) and the exponent of the last digit: "-1.50" and "-15e-1" both give -, "15", -1.
// False when `s` is not a decimal number, or its exponent is beyond a billion.
struct DecimalParts {
  bool negative = false;
  std::string digits;
  long long exponent = 0;
};
bool splitDecimal(std::string_view s, DecimalParts& out);
// Reads a decimal number into d when the double stands for exactly that number: its
// shortest text has the same value (1.50 and 0.1 do, 99999999999999999999.9999999999
// does not). False for NaN, infinities and anything that is not a decimal number.
bool parseExactDouble(std::string_view s, double& d);
const char* columnTypeName(ColumnType t);

}  // namespace orv::pump
