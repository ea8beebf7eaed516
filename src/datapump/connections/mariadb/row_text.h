// Rows for a MariaDB destination as LOAD DATA text, with the checks for the values MariaDB
// would change without a word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

class MariaRowText {
 public:
  // A written column: its name, the source column it takes and the destination's field.
  void addColumn(const std::string& name, std::size_t sourceIndex, const MYSQL_FIELD& field);
  const std::vector<std::string>& names() const { return names_; }

  // Appends row r of `batch` to `out` as LOAD DATA text (tab between fields, \N for NULL,
  // backslash escapes, a line end). False when a value is refused: error() names the column
  // and why, and `out` may hold part of the row.
  bool encodeRow(const RowBatch& batch, std::size_t r, std::string& out);
  const std::string& error() const { return error_; }

  // The plain value of field `col` of an encoded row (without its line end), the escapes
  // undone; false for NULL.
  static bool fieldOf(std::string_view row, std::size_t col, std::string& out);

 private:
  // Values that MariaDB changes without a word even in strict mode: a text or real with a
  // fraction rounded into an integer column, a two-digit year read as 1970-2069, fractional
  // seconds beyond a column's digits cut off.
  // A date or time with a UTC offset would lose it, and a geometry needs MariaDB's own form.
  enum class Check : std::uint8_t { None, Integer, Year, Fraction, Date, Geometry };

  static Check checkFor(const MYSQL_FIELD& f);
  bool fail(std::size_t col, const std::string& what);
  // Checks (and for a whole real, rewrites) value `v` of column i.
  bool checkValue(std::size_t i, const Cell& cell, std::string& v);
  // A geometry value as MariaDB's stored form: EWKB or WKB bytes, or their "\x" hex text.
  bool geometryValue(std::size_t i, const Cell& cell, std::string_view bytes, std::string& v);

  std::vector<std::string> names_;
  std::vector<std::size_t> sourceIndex_;  // the source column of each written column
  std::vector<bool> utc_;                 // a datetime or timestamp column
  std::vector<Check> checks_;
  std::vector<int> fraction_;  // fractional second digits of a temporal column
  std::vector<bool> float_;    // a float column
  std::vector<bool> text_;     // a column of text (not binary)
  std::string scratch_, hex_, error_;
};

}  // namespace orv::pump
