/*
 * Stores rows as fixed-size cells beside one byte arena, and converts values to and from text. A
 * batch starts with reset(), takes rows through addRow() and bytes through setBytes() or
 * reserveBytes(), and is emptied by clear(), which keeps its buffers for reuse unless the arena
 * has grown very large. Cells refer to the arena by offset, so it may move as it grows. The
 * decimal helpers reduce a number to one canonical text, which parseExactDouble() uses to tell
 * whether a double holds it exactly.
 */
#include "datapump/connections/row_batch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

namespace {
// Rows per batch: enough to amortise queue hand-overs and per-batch statements,
// few enough that cells of wide tables stay within a few MiB.
constexpr std::size_t kCellsPerBatch = 96 * 1024;
constexpr std::size_t kMaxRows = 8192;
constexpr std::size_t kMinRows = 64;
}  // namespace

void RowBatch::reset(std::size_t columns) {
  // Zero columns would divide by zero in the next line.
  columns_ = columns == 0 ? 1 : columns;
  // 10 columns give 9830, cut to 8192 rows; 100 give 983; 2000 give 49, raised to 64.
  maxRows_ = std::clamp(kCellsPerBatch / columns_, kMinRows, kMaxRows);
  clear();
}

void RowBatch::clear() {
  rows_ = 0;
  rowNos_.clear();
  readErrors.clear();
  arenaSize_ = 0;
  // One huge value must not keep a huge buffer alive for the rest of the transfer.
  if (arenaCapacity_ > 4 * kMaxArenaBytes) {
    // Past 16 MiB the buffer goes. The capacity must drop to 0 with it, so that reserveBytes()
    // allocates again before bytes are written.
    arena_.reset();
    arenaCapacity_ = 0;
  }
}

Cell* RowBatch::addRow(std::int64_t rowNo) {
  // The cells grow by doubling up to a full batch and are kept for the next one.
  const std::size_t end = (rows_ + 1) * columns_;
  // Ten columns grow to 10, 20, 40 cells and so on, capped at maxRows_ rows; the outer max still
  // fits a row added beyond that. Growing moves the cells, so pointers to earlier rows become
  // invalid.
  if (end > cells_.size())
    cells_.resize(std::max(end, std::min(2 * cells_.size(), maxRows_ * columns_)));
  rowNos_.push_back(rowNo);
  Cell* cells = row(rows_++);
  // Reused cells still hold an earlier batch's values.
  std::fill_n(cells, columns_, Cell());
  return cells;
}

void RowBatch::dropLastRow() {
  if (rows_ == 0) return;
  // Bytes the row put in the arena stay there until clear() and still count towards full().
  --rows_;
  rowNos_.pop_back();
}

void RowBatch::setBytes(Cell& cell, ValueKind kind, const void* data, std::size_t n) {
  char* p = reserveBytes(cell, kind, n);
  if (n) std::memcpy(p, data, n);
}

char* RowBatch::reserveBytes(Cell& cell, ValueKind kind, std::size_t n) {
  if (n > 0xFFFFFFFFu) throw std::runtime_error("A value larger than 4 GiB cannot be moved");
  if (n > arenaCapacity_ - arenaSize_) {
    const std::size_t capacity = std::max({arenaSize_ + n, 2 * arenaCapacity_, std::size_t{4096}});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (arenaSize_) std::memcpy(grown.get(), arena_.get(), arenaSize_);
    arena_ = std::move(grown);
    arenaCapacity_ = capacity;
  }
  cell.kind = kind;
  cell.off = arenaSize_;
  cell.len = static_cast<std::uint32_t>(n);
  arenaSize_ += n;
  return arena_.get() + cell.off;
}

void RowBatch::shrinkLast(Cell& cell, std::size_t n) {
  cell.len = static_cast<std::uint32_t>(n);
  // Moves the arena's end back to the end of this value, so passing a cell other than the last
  // reserved would give up the bytes of those after it.
  arenaSize_ = cell.off + n;
}

void appendHex(std::string& out, std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::size_t at = out.size();
  out.resize(at + 2 + bytes.size() * 2);
  char* p = out.data() + at;
  *p++ = '\\';
  *p++ = 'x';
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
}

bool decodeHexBytes(std::string_view text, std::string& out) {
  if (text.size() < 2 || text[0] != '\\' || (text[1] != 'x' && text[1] != 'X') ||
      text.size() % 2 != 0)
    return false;
  out.clear();
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    int hi = common::ascii::hexValue(text[i]), lo = common::ascii::hexValue(text[i + 1]);
    // After a bad digit, out keeps the bytes decoded so far, so its content counts only when the
    // result is true.
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

void appendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool parseInt64(std::string_view s, std::int64_t& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text fails the whole parse: "12a" returns false, though v is already 12.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseBool(std::string_view s, bool& v) {
  s = trimView(s);
  for (auto t : {"t", "true", "1", "y", "yes", "on"}) {
    if (common::ascii::iequals(s, t)) {
      v = true;
      return true;
    }
  }
  for (auto f : {"f", "false", "0", "n", "no", "off"}) {
    if (common::ascii::iequals(s, f)) {
      v = false;
      return true;
    }
  }
  return false;
}

namespace {

// "-1.50" and "-15e-1" both give "-15e-1": one text for one value.
bool canonicalDecimal(std::string_view s, std::string& out) {
  DecimalParts p;
  if (!splitDecimal(s, p)) return false;
  out = p.digits.empty() ? "0"
                         : (p.negative ? "-" : "") + p.digits + "e" + std::to_string(p.exponent);
  return true;
}

}  // namespace

bool splitDecimal(std::string_view s, DecimalParts& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  long long exp = 0;
  bool any = false, dot = false;
  // "12.50e3" collects "1250" with exponent -2, which the written exponent makes 1; dropping the
  // trailing zero then gives "125" and 2.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (dot) --exp;
      // Leading zeros are skipped, but those after the point still count in the exponent: "0.05"
      // gives "5" and -2.
      if (!digits.empty() || c != '0') digits += c;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return false;
    std::string_view e = s.substr(i + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    long long v = 0;
    auto r = std::from_chars(e.data(), e.data() + e.size(), v);
    if (e.empty() || r.ec != std::errc() || r.ptr != e.data() + e.size()) return false;
    // The bound keeps the addition below from overflowing.
    if (v > 1000000000LL || v < -1000000000LL) return false;
    exp += v;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back(), ++exp;
  // Zero has no digits left by now and loses its sign and exponent, so "-0.00" and "0" come out
  // the same.
  out.negative = neg && !digits.empty();
  out.digits = std::move(digits);
  out.exponent = out.digits.empty() ? 0 : exp;
  return true;
}

bool isDecimalNumber(std::string_view s) {
  std::string canonical;
  return canonicalDecimal(s, canonical);
}

bool parseExactDouble(std::string_view s, double& d) {
  std::string a, b;
  if (!canonicalDecimal(s, a) || !parseDouble(s, d) || !std::isfinite(d)) return false;
  std::string shortest;
  appendDouble(shortest, d);
  // 9007199254740993 reads as the double 9007199254740992, so the two texts differ and the result
  // is false; d is set all the same.
  return canonicalDecimal(shortest, b) && a == b;
}

const char* columnTypeName(ColumnType t) {
  switch (t) {
    case ColumnType::Unknown:
      return "unknown";
    case ColumnType::Int:
      return "integer";
    case ColumnType::Real:
      return "real";
    case ColumnType::Numeric:
      return "numeric";
    case ColumnType::Text:
      return "text";
    case ColumnType::Bool:
      return "boolean";
    case ColumnType::Date:
      return "date";
    case ColumnType::Time:
      return "time";
    case ColumnType::Timestamp:
      return "timestamp";
    case ColumnType::TimestampTz:
      return "timestamp with time zone";
    case ColumnType::Blob:
      return "binary";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

}  // namespace orv::pump
