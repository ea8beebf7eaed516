/*
 * Turns batch rows into escaped LOAD DATA text and refuses values that the destination column
 * would alter. Columns are added first, and each one's field metadata is reduced once to a check
 * and a few flags, kept in parallel vectors. encodeRow walks those vectors by index, converts each
 * cell into scratch_, passes it through the checks and escapes it; the first refusal ends the row
 * and leaves its reason in error_. fieldOf goes the other way and takes one plain value out of an
 * encoded row. The buffers are reused between values, so one object encodes one row at a time.
 */
#include "datapump/connections/mariadb/row_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "datapump/connections/geometry.h"
#include "datapump/connections/mariadb/types.h"

namespace orv::pump {

namespace {

// One leading sign is allowed: "-12" and "+7" pass, while "", "-" and "1.0" do not. The length is
// not limited, so digits beyond a bigint pass here and are left to the server.
bool allDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A date ("2024-01-01+02") or time ("10:00:00-05:30", "10:00Z") text followed by an offset.
bool hasOffset(std::string_view v, bool date) {
  std::size_t at = 10;
  if (!date) {
    // The minus of a negative time is stepped over, or it would count as an offset's sign:
    // "-10:00:00" runs to its end and has none, while "10:00:00-05:30" stops at index 8.
    at = !v.empty() && v[0] == '-' ? 1 : 0;
    at = v.find_first_not_of("0123456789:. ", at);
  }
  return at < v.size() && (v[at] == '+' || v[at] == '-' || v[at] == 'Z' || v[at] == 'z');
}

// A date ("2024-01-01 ...") leading a text.
bool startsWithDate(std::string_view v) {
  auto digits = [&](std::size_t from, std::size_t n) {
    // The bounds test sits inside the loop, so a text that is too short gives false instead of
    // being read past its end.
    for (std::size_t k = from; k < from + n; ++k)
      if (k >= v.size() || v[k] < '0' || v[k] > '9') return false;
    return true;
  };
  return digits(0, 4) && v.size() > 4 && v[4] == '-' && digits(5, 2) && v.size() > 7 &&
         v[7] == '-' && digits(8, 2);
}

// A double beyond a float's range that a float still rounds to: MariaDB refuses it for a
// float column (3.4028235e38, the float maximum's shortest text), so it goes as the maximum.
bool floatMaximum(double d, std::string& v) {
  // The cast tells rounding from overflow: 3.4028235e38 lies above FLT_MAX but casts to it, so it
  // is replaced, while 1e39 casts to infinity and returns false with v untouched.
  if (!(std::fabs(d) > FLT_MAX) || !std::isfinite(static_cast<float>(d))) return false;
  v.clear();
  appendDouble(v, d > 0 ? FLT_MAX : -FLT_MAX);
  return true;
}

// Appends `v` with LOAD DATA's escapes: runs without a special byte go in whole.
void appendEscaped(std::string& out, std::string_view v) {
  // Start of the bytes not copied yet. For "a", tab, "b" the tab at index 1 flushes "a", writes
  // its escape and moves the start to 2; the "b" goes out after the loop.
  std::size_t run = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    const char ch = v[k];
    // A raw tab or line feed would end the field or the row. Doubling the backslash also keeps a
    // text of \N apart from the NULL mark.
    const char* esc = ch == '\\'   ? "\\\\"
                      : ch == '\t' ? "\\t"
                      : ch == '\n' ? "\\n"
                      : ch == '\r' ? "\\r"
                      : ch == '\0' ? "\\0"
                                   : nullptr;
    if (!esc) continue;
    out.append(v.data() + run, k - run);
    out.append(esc, 2);
    run = k + 1;
  }
  out.append(v.data() + run, v.size() - run);
}

}  // namespace

// Each call adds one entry to every vector, so a column has the same index in all of them, and the
// order of calls is the order of fields in a row.
void MariaRowText::addColumn(const std::string& name, std::size_t sourceIndex,
                             const MYSQL_FIELD& field) {
  names_.push_back(name);
  sourceIndex_.push_back(sourceIndex);
  // A text with an offset (a timestamptz, or CSV text) is a moment: stored in UTC.
  utc_.push_back(field.type == MYSQL_TYPE_DATETIME || field.type == MYSQL_TYPE_TIMESTAMP);
  checks_.push_back(checkFor(field));
  fraction_.push_back(static_cast<int>(field.decimals));
  float_.push_back(field.type == MYSQL_TYPE_FLOAT);
  // A binary value stays bytes: into a column of text it is refused whatever its bytes are,
  // rather than taken as text when they happen to be UTF-8.
  bool stringType = field.type == MYSQL_TYPE_STRING || field.type == MYSQL_TYPE_VAR_STRING ||
                    field.type == MYSQL_TYPE_VARCHAR || field.type == MYSQL_TYPE_BLOB ||
                    field.type == MYSQL_TYPE_TINY_BLOB || field.type == MYSQL_TYPE_MEDIUM_BLOB ||
                    field.type == MYSQL_TYPE_LONG_BLOB || field.type == MYSQL_TYPE_JSON ||
                    field.type == MYSQL_TYPE_ENUM || field.type == MYSQL_TYPE_SET;
  // The protocol gives TEXT and BLOB columns the same type codes; the character set number tells
  // them apart.
  text_.push_back(stringType && field.charsetnr != kBinaryCharset);
}

// Returns false so that a caller can record the reason and leave in one statement.
bool MariaRowText::fail(std::size_t col, const std::string& what) {
  error_ = "column \"" + names_[col] + "\": " + what;
  return false;
}

MariaRowText::Check MariaRowText::checkFor(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return Check::Integer;
    case MYSQL_TYPE_YEAR:
      return Check::Year;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Check::Fraction;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return Check::Date;
    case MYSQL_TYPE_GEOMETRY:
      return Check::Geometry;
    default:
      return Check::None;
  }
}

// Checks (and for a whole real, rewrites) value `v` of column i.
bool MariaRowText::checkValue(std::size_t i, const Cell& cell, std::string& v) {
  // The temporal checks come first and each returns, so the integer code further down is reached
  // by Integer and Year columns alone. Fraction without utc_ means a time column.
  if (checks_[i] == Check::Fraction && !utc_[i] && cell.kind == ValueKind::Text &&
      startsWithDate(v))
    return fail(i, "\"" + v + "\" has a date, which a time column would drop");
  if ((checks_[i] == Check::Date || (checks_[i] == Check::Fraction && !utc_[i])) &&
      cell.kind == ValueKind::Text && hasOffset(v, checks_[i] == Check::Date))
    return fail(i, "\"" + v + "\" has a UTC offset, which a " +
                       (checks_[i] == Check::Date ? "date" : "time") + " column cannot keep");
  if (checks_[i] == Check::Date) return true;
  if (checks_[i] == Check::Fraction) {
    // The dot counts only after the last colon. With two digits kept, "10:00:00.1200" passes
    // because the rest is zeros, and "10:00:00.125" is refused.
    std::size_t colon = v.rfind(':'), dot = v.rfind('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) return true;
    std::size_t end = v.find_first_not_of("0123456789", dot + 1);
    std::string_view frac(v.data() + dot + 1,
                          (end == std::string::npos ? v.size() : end) - dot - 1);
    std::size_t keep = static_cast<std::size_t>(fraction_[i]);
    if (frac.size() > keep && frac.find_first_not_of('0', keep) != std::string_view::npos)
      return fail(
          i, "\"" + v + "\" has more fractional digits than the column's " + std::to_string(keep));
    return true;
  }
  if (cell.kind == ValueKind::Real) {
    if (cell.d != std::floor(cell.d)) return fail(i, v + " is not an integer");
    // A whole double prints exactly as digits (beyond a bigint the server refuses it).
    if (std::fabs(cell.d) < 1e20) {
      // Below 1e20 there are at most 20 digits and a sign, which fit the buffer.
      char digits[32];
      std::snprintf(digits, sizeof digits, "%.0f", cell.d);
      v = digits;
    }
  } else if (cell.kind == ValueKind::Text && !allDigits(v)) {
    return fail(i, "\"" + v + "\" is not an integer");
  }
  if (checks_[i] == Check::Year) {
    std::int64_t y = 0;
    parseInt64(v, y);
    if (y == 0) {
      v = "0000";  // "0" would be read as 2000
    } else if (y > 0 && y < 100) {
      // 24 is refused with 2024 in the message and 70 with 1970, while 1999 passes.
      return fail(i, v + " is not a year of four digits (MariaDB reads it as " +
                         std::to_string(y < 70 ? 2000 + y : 1900 + y) + ")");
    }
  }
  return true;
}

// A geometry value as MariaDB's stored form: EWKB or WKB bytes, or their "\x" hex text.
bool MariaRowText::geometryValue(std::size_t i, const Cell& cell, std::string_view bytes,
                                 std::string& v) {
  std::string_view wkb = bytes;
  if (cell.kind == ValueKind::Text) {
    if (!decodeHexBytes(bytes, hex_))
      return fail(i, "a geometry takes WKB, not the text \"" + std::string(bytes.substr(0, 40)) +
                         (bytes.size() > 40 ? "..." : "") + "\"");
    // wkb now points into hex_, which must stay unchanged until the conversion below is done.
    wkb = hex_;
  }
  std::string why;
  if (!ewkbToMariaGeometry(wkb, v, why)) return fail(i, "not valid WKB: " + why);
  return true;
}

// Row r as LOAD DATA text (tab between fields, \N for NULL, backslash escapes), and each
// value's plain text for the INSERT path.
bool MariaRowText::encodeRow(const RowBatch& batch, std::size_t r, std::string& out) {
  const Cell* cells = batch.row(r);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (i) out += '\t';
    const Cell& cell = cells[sourceIndex_[i]];
    std::string& v = scratch_;
    v.clear();
    switch (cell.kind) {
      case ValueKind::Null:
        // Written directly and not through appendEscaped, which would double the backslash and
        // turn NULL into text.
        out += "\\N";
        continue;
      case ValueKind::Int:
      case ValueKind::Bool:
        appendInt(v, cell.i);
        break;
      case ValueKind::Real:
        // NaN is unequal to itself, and infinity minus itself is NaN, so the second test catches
        // both infinities; a finite value gives 0.
        if (cell.d != cell.d || cell.d - cell.d != 0)
          return fail(i,
                      "MariaDB cannot store the value " + std::string(cell.d != cell.d ? "NaN"
                                                                      : cell.d > 0     ? "Infinity"
                                                                                   : "-Infinity"));
        if (!float_[i] || !floatMaximum(cell.d, v)) appendDouble(v, cell.d);
        break;
      case ValueKind::Text:
      case ValueKind::Blob:
        if (checks_[i] == Check::Geometry) {
          if (!geometryValue(i, cell, batch.bytes(cell), v)) return false;
          appendEscaped(out, v);
          continue;
        }
        if (cell.kind == ValueKind::Blob && text_[i])
          return fail(i, "binary value cannot be stored as text");
        if (float_[i] && cell.kind == ValueKind::Text) {
          std::string_view t = batch.bytes(cell);
          double d = 0;
          // The whole text must parse as a number. Otherwise v is still empty and the text takes
          // the ordinary path below.
          auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
          if (ec == std::errc() && end == t.data() + t.size() && floatMaximum(d, v)) {
            out += v;
            continue;
          }
        }
        // Values that need neither conversion nor a check are escaped straight from the batch,
        // without a copy into scratch_.
        if (!utc_[i] && (checks_[i] == Check::None || cell.kind == ValueKind::Blob)) {
          appendEscaped(out, batch.bytes(cell));
          continue;
        }
        v.assign(batch.bytes(cell));
        if (utc_[i] && cell.kind == ValueKind::Text) {
          std::string utc;
          // When the conversion returns false the text stays as it was and still goes through the
          // fraction check.
          if (timestampToUtc(v, utc)) v = std::move(utc);
        }
        break;
    }
    if (checks_[i] != Check::None && checks_[i] != Check::Geometry &&
        cell.kind != ValueKind::Blob && !checkValue(i, cell, v))
      return false;
    appendEscaped(out, v);
  }
  out += '\n';
  return true;
}

// The row must have more than `col` fields. Counting raw tabs is enough to find one, since tabs
// inside values were escaped.
bool MariaRowText::fieldOf(std::string_view row, std::size_t col, std::string& out) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < col; ++k) at = row.find('\t', at) + 1;
  std::string_view f = row.substr(at, std::min(row.find('\t', at), row.size()) - at);
  if (f == "\\N") return false;
  out.clear();
  for (std::size_t k = 0; k < f.size(); ++k) {
    // A backslash that ends the field has nothing to escape and stands for itself.
    if (f[k] != '\\' || k + 1 == f.size()) {
      out += f[k];
      continue;
    }
    char e = f[++k];
    out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
  }
  return true;
}

}  // namespace orv::pump
