/*
 * Converts rows between a RowBatch of typed cells and PostgreSQL's COPY formats. Reading,
 * pgCopyDecodeRow splits a text line and stores fields by ColumnType, while pgCopyRowFields and
 * pgCopyFieldText take a single text or binary row apart for display. Writing, PgCopyEncoder walks
 * its target columns, picks each one's source cell through a field map and appends the row to the
 * caller's buffer. Its conversion errors go through one helper, which records a message naming the
 * column. Text bound for date/time columns is first checked for content PostgreSQL would silently
 * change.
 */
#include "datapump/connections/pg_copy_codec.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/pg_copy.h"
#include "common/text_codecs.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

// Types not listed become Text, kPgTimeTz among them, so their values travel as PostgreSQL writes
// them.
ColumnType pgColumnType(PgOid oid) {
  switch (oid) {
    case kPgInt2:
    case kPgInt4:
    case kPgInt8:
    case kPgOid:
      return ColumnType::Int;
    case kPgFloat4:
    case kPgFloat8:
      return ColumnType::Real;
    case kPgNumeric:
      return ColumnType::Numeric;
    case kPgBool:
      return ColumnType::Bool;
    case kPgBytea:
      return ColumnType::Blob;
    case kPgDate:
      return ColumnType::Date;
    case kPgTime:
      return ColumnType::Time;
    case kPgTimestamp:
      return ColumnType::Timestamp;
    case kPgTimestampTz:
      return ColumnType::TimestampTz;
    default:
      return ColumnType::Text;
  }
}

// Keep in step with PgCopyEncoder::encodeBinary: a type it has no case for is written as the bytes
// of its text. That is the binary form of the text types but not of numeric or the date/time
// types, so these are absent here.
bool pgBinaryCapable(PgOid oid) {
  switch (oid) {
    case kPgBool:
    case kPgBytea:
    case kPgInt2:
    case kPgInt4:
    case kPgInt8:
    case kPgText:
    case kPgFloat4:
    case kPgFloat8:
    case kPgBpchar:
    case kPgVarchar:
      return true;
    default:
      return false;
  }
}

namespace {

// Quotes a value for an error message, cut after 40 bytes so that a huge field does not flood it.
std::string shown(std::string_view v) {
  if (v.size() > 40) return "\"" + std::string(v.substr(0, 40)) + "...\"";
  return "\"" + std::string(v) + "\"";
}

// Text form of a non-text value, for text columns and the text COPY format.
void appendAsText(std::string& out, const Cell& cell, PgOid oid) {
  // Null, Text and Blob cells append nothing; both encoders deal with those kinds before calling.
  switch (cell.kind) {
    case ValueKind::Int:
      appendInt(out, cell.i);
      break;
    case ValueKind::Real:
      appendDouble(out, cell.d);
      break;
    case ValueKind::Bool:
      // A boolean column gets t or f; other columns get 1 or 0, which an integer column can read
      // too.
      if (oid == kPgBool)
        out += cell.i ? "t" : "f";
      else
        out += cell.i ? "1" : "0";
      break;
    default:
      break;
  }
}

// Stores one still escaped field. A value that does not parse as its type is kept as text rather
// than lost; Numeric and the date/time types go that way as well, so no digit is rounded.
void setField(RowBatch& batch, Cell& cell, ColumnType type, std::string_view f) {
  // Must be tested before unescaping: the bare marker means null, while a text value that looks
  // like it arrives with its backslash doubled. The cell stays as addRow left it.
  if (f == common::pgcopy::kNull) return;
  switch (type) {
    case ColumnType::Int:
      if (parseInt64(f, cell.i)) {
        cell.kind = ValueKind::Int;
        return;
      }
      break;
    case ColumnType::Real:
      if (parseDouble(f, cell.d)) {
        cell.kind = ValueKind::Real;
        return;
      }
      break;
    case ColumnType::Bool:
      cell.kind = ValueKind::Bool;
      cell.i = f == "t" ? 1 : 0;
      return;
    case ColumnType::Blob:
      // The escaped form is two backslashes, an x and two hex digits per byte: \\x4142 has 7
      // characters, and (7 - 3) / 2 = 2 bytes.
      if (common::pgcopy::isEscapedByteaHex(f)) {
        common::pgcopy::decodeEscapedByteaHex(
            f, batch.reserveBytes(cell, ValueKind::Blob, (f.size() - 3) / 2));
        return;
      }
      break;
    default:
      break;
  }
  // Unescaping does not lengthen a field, so its raw size is enough to reserve; shrinkLast then
  // gives back what was not used.
  char* out = batch.reserveBytes(cell, ValueKind::Text, f.size());
  batch.shrinkLast(cell, common::pgcopy::unescape(f, out));
}

}  // namespace

// Expects the line without its newline, which would otherwise end up in the last field. Splitting
// at raw tabs is sound because COPY writes a tab inside a value as an escape. On a wrong field
// count the row is taken out again, so the batch holds whole rows.
bool pgCopyDecodeRow(std::string_view line, const std::vector<ColumnType>& types,
                     std::int64_t rowNo, RowBatch& batch) {
  Cell* cells = batch.addRow(rowNo);
  std::size_t col = 0, start = 0;
  const std::size_t n = types.size();
  while (true) {
    std::size_t tab = line.find('\t', start);
    std::string_view f = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    // Reached when a field is left over after the last column. With two types and three fields,
    // col becomes 3, which differs from n and fails below. A table without columns accepts just
    // the empty line.
    if (col >= n) {
      // More fields than columns (the one empty field of an empty line aside).
      if (n > 0 || !line.empty()) col = n + 1;
      break;
    }
    setField(batch, cells[col], types[col], f);
    ++col;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (col != n || (n == 0 && !line.empty())) {
    batch.dropLastRow();
    return false;
  }
  return true;
}

namespace {

// ASCII tests, independent of the locale and well defined for bytes above 127, where char may be
// negative.
bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}
bool isLetter(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

std::string lowerWord(std::string_view w) {
  std::string out(w);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

const char* typeWord(PgOid oid) {
  switch (oid) {
    case kPgDate:
      return "date";
    case kPgTime:
      return "time";
    case kPgTimeTz:
      return "time with time zone";
    case kPgTimestamp:
      return "timestamp";
    default:
      return "timestamp with time zone";
  }
}

}  // namespace

// Returns the empty string when the text may be sent, otherwise a message. It does not validate
// the date or time itself; it looks for input that PostgreSQL would accept but store as something
// else.
std::string pgDateTimeProblem(std::string_view text, PgOid oid) {
  const std::string v = shown(text);
  // Words PostgreSQL turns into a moment of its own clock (or midnight, or 1970).
  for (std::size_t i = 0; i < text.size();) {
    if (!isLetter(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && isLetter(text[end])) ++end;
    std::string word = lowerWord(text.substr(i, end - i));
    // Whole runs of letters are compared, so "now" is refused but a longer word that contains it
    // is not.
    for (const char* shortcut : {"now", "today", "tomorrow", "yesterday", "epoch", "allballs"})
      if (word == shortcut) return v + " is a PostgreSQL input shortcut, not a date/time value";
    i = end;
  }
  // The time of day: hh:mm[:ss[.fraction]].
  std::size_t colon = 0;
  // A time is recognised by a colon with a digit on both sides. Without one, the checks on
  // fraction, time of day, date and zone are skipped.
  while (colon < text.size() && !(text[colon] == ':' && colon > 0 && isDigit(text[colon - 1]) &&
                                  colon + 1 < text.size() && isDigit(text[colon + 1])))
    ++colon;
  if (colon == text.size()) return {};
  std::size_t start = colon;
  while (start > 0 && isDigit(text[start - 1])) --start;
  std::size_t end = colon + 1;
  bool midnight = true;
  std::size_t fraction = 0;
  // Consumes digits from `end`, counts them in n and clears `midnight` at the first nonzero one.
  // Hours, minutes, seconds and fraction all feed that flag.
  auto digits = [&](std::size_t& n) {
    n = 0;
    for (; end < text.size() && isDigit(text[end]); ++end, ++n) midnight &= text[end] == '0';
  };
  std::size_t n;
  for (std::size_t i = start; i < colon; ++i) midnight &= text[i] == '0';
  digits(n);
  if (end + 1 < text.size() && text[end] == ':' && isDigit(text[end + 1])) {
    ++end;
    digits(n);
  }
  if (end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1])) {
    ++end;
    digits(fraction);
  }
  // PostgreSQL keeps microseconds: 10:30:00.1234567 has 7 digits and is refused, even if the last
  // ones are zeros.
  if (fraction > 6) return v + " has more than 6 fractional digits, which PostgreSQL would round";
  const bool withZone = oid == kPgTimestampTz || oid == kPgTimeTz;
  // For a date column 2024-01-02 00:00:00 passes, since nothing is lost, while 2024-01-02 00:00:01
  // is refused.
  if (oid == kPgDate && !midnight) return v + " has a time of day, which a date column would drop";
  if (oid == kPgTime || oid == kPgTimeTz) {
    std::string_view before = text.substr(0, start);
    for (char ch : before)
      if (isDigit(ch)) return v + " has a date, which a " + typeWord(oid) + " column would drop";
  }
  if (withZone) return {};
  // After the time: AM/PM and an era are read; an offset or a zone name is dropped.
  for (std::size_t i = end; i < text.size(); ++i) {
    char ch = text[i];
    // A sign followed by a digit is an offset, as in 10:30:00+02. Among words, anything except am,
    // pm, bc and ad counts as a zone, so the Z in 10:30:00Z is caught too.
    bool offset = (ch == '+' || ch == '-') && i + 1 < text.size() && isDigit(text[i + 1]);
    if (isLetter(ch)) {
      std::size_t e = i;
      while (e < text.size() && isLetter(text[e])) ++e;
      std::string word = lowerWord(text.substr(i, e - i));
      offset = word != "am" && word != "pm" && word != "bc" && word != "ad";
      // The loop's own increment then moves on to the character after the word.
      i = e - 1;
    }
    if (offset)
      return v + " has a UTC offset or time zone, which a " + typeWord(oid) + " column would drop";
  }
  return {};
}

const char* pgTextProblem(std::string_view bytes) {
  // Needs its own test because a NUL byte is valid UTF-8.
  if (bytes.find('\0') != std::string_view::npos)
    return "contains a NUL byte, which PostgreSQL text cannot hold";
  if (!common::codec::isValidUtf8(bytes)) return "is not valid UTF-8";
  return nullptr;
}

// The views point into `row` and live no longer than its bytes; nullopt stands for null. Text
// fields come back still escaped, for pgCopyFieldText to undo. A binary row cut short gives an
// empty vector, not the fields read so far.
std::vector<std::optional<std::string_view>> pgCopyRowFields(std::string_view row, bool binary) {
  std::vector<std::optional<std::string_view>> out;
  if (!binary) {
    if (!row.empty() && row.back() == '\n') row.remove_suffix(1);
    for (std::size_t start = 0;;) {
      std::size_t tab = row.find('\t', start);
      std::string_view f = row.substr(start, tab == std::string_view::npos ? tab : tab - start);
      if (f == common::pgcopy::kNull)
        out.emplace_back();
      else
        out.emplace_back(f);
      if (tab == std::string_view::npos) return out;
      start = tab + 1;
    }
  }
  // Binary COPY numbers are big-endian. A row is a 2-byte field count, then a 4-byte length and
  // the data for each field: 00 01 00 00 00 02 41 42 is one field, "AB".
  auto be = [&](std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(row[at + k]);
    return v;
  };
  if (row.size() < 2) return {};
  std::size_t count = be(0, 2), at = 2;
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 4 > row.size()) return {};
    auto len = static_cast<std::int32_t>(be(at, 4));
    at += 4;
    // A null field has length -1 and no data bytes.
    if (len < 0) {
      out.emplace_back();
      continue;
    }
    if (at + static_cast<std::size_t>(len) > row.size()) return {};
    out.emplace_back(row.substr(at, static_cast<std::size_t>(len)));
    at += static_cast<std::size_t>(len);
  }
  return out;
}

// Expects a field that is not null, with the same `binary` that was given to pgCopyRowFields.
std::string pgCopyFieldText(std::string_view field, PgOid oid, bool binary) {
  std::string out;
  if (!binary) {
    out.resize(field.size());
    out.resize(common::pgcopy::unescape(field, out.data()));
    return out;
  }
  std::uint64_t bits = 0;
  // Gathers the big-endian bytes into the low end of `bits`; the narrowing casts below restore the
  // sign. An Int2 of FF FE gives 65534, which becomes -2. Text and bytea ignore the result.
  for (char ch : field) bits = (bits << 8) | static_cast<unsigned char>(ch);
  switch (oid) {
    case kPgInt2:
      appendInt(out, static_cast<std::int16_t>(bits));
      break;
    case kPgInt4:
      appendInt(out, static_cast<std::int32_t>(bits));
      break;
    case kPgInt8:
      appendInt(out, static_cast<std::int64_t>(bits));
      break;
    case kPgFloat4: {
      float f;
      auto b32 = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &b32, sizeof f);
      appendDouble(out, f);
      break;
    }
    case kPgFloat8: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      appendDouble(out, d);
      break;
    }
    case kPgBool:
      out += bits ? "1" : "0";
      break;
    case kPgBytea:
      appendHex(out, field);
      break;
    default:
      out = field;
  }
  return out;
}

PgCopyEncoder::PgCopyEncoder(std::vector<PgOid> oids, std::vector<std::string> names, bool binary,
                             std::vector<std::size_t> fields, PgOid geometry)
    : oids_(std::move(oids)),
      names_(std::move(names)),
      fields_(std::move(fields)),
      geometry_(geometry),
      binary_(binary) {
  // fields_[c] is the index of the cell that feeds target column c; an empty map means column c
  // takes cell c. A given map needs an entry for each oid, and names_ must be as long since errors
  // look names up by column.
  if (fields_.empty()) {
    fields_.resize(oids_.size());
    std::iota(fields_.begin(), fields_.end(), std::size_t{0});
  }
}

// On false, `out` may already hold the start of the row, so the caller has to cut it back to its
// former length before using it; error_ has the reason.
bool PgCopyEncoder::encodeRow(const RowBatch& batch, std::size_t r, std::string& out) {
  return binary_ ? encodeBinary(batch, r, out) : encodeText(batch, r, out);
}

// Returns false so that callers can report and leave in one statement. `col` is the target column,
// not the cell index.
bool PgCopyEncoder::fail(std::size_t col, std::string what) {
  error_ = "column \"" + names_[col] + "\": " + what;
  return false;
}

bool PgCopyEncoder::toInt(const RowBatch& batch, const Cell& cell, std::size_t col,
                          std::int64_t& v) {
  switch (cell.kind) {
    case ValueKind::Int:
    case ValueKind::Bool:
      v = cell.i;
      return true;
    case ValueKind::Real:
      // 3.0 is stored as 3, while 3.5, NaN and infinities are refused. The bounds are -2^63,
      // included, and 2^63, excluded: the largest int64 has no exact double, and casting 2^63
      // would overflow.
      if (std::isfinite(cell.d) && std::trunc(cell.d) == cell.d &&
          cell.d >= -9.2233720368547758e18 && cell.d < 9.2233720368547758e18) {
        v = static_cast<std::int64_t>(cell.d);
        return true;
      }
      return fail(col, "real value cannot be stored as an integer");
    case ValueKind::Text:
      if (parseInt64(trimView(batch.bytes(cell)), v)) return true;
      return fail(col, shown(batch.bytes(cell)) + " is not an integer");
    default:
      return fail(col, "binary value cannot be stored as an integer");
  }
}

bool PgCopyEncoder::toDouble(const RowBatch& batch, const Cell& cell, std::size_t col, double& v) {
  switch (cell.kind) {
    case ValueKind::Int:
    case ValueKind::Bool:
      v = static_cast<double>(cell.i);
      return true;
    case ValueKind::Real:
      v = cell.d;
      return true;
    case ValueKind::Text:
      if (parseDouble(trimView(batch.bytes(cell)), v)) return true;
      return fail(col, shown(batch.bytes(cell)) + " is not a number");
    default:
      return fail(col, "binary value cannot be stored as a number");
  }
}

bool PgCopyEncoder::encodeBinary(const RowBatch& batch, std::size_t r, std::string& out) {
  const Cell* cells = batch.row(r);
  const std::size_t n = oids_.size();
  common::pgcopy::appendFieldCount(out, static_cast<std::int16_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const Cell& cell = cells[fields_[c]];
    if (cell.kind == ValueKind::Null) {
      common::pgcopy::appendNull(out);
      continue;
    }
    switch (oids_[c]) {
      case kPgInt2:
      case kPgInt4:
      case kPgInt8: {
        std::int64_t v;
        if (!toInt(batch, cell, c, v)) return false;
        if (oids_[c] == kPgInt8) {
          common::pgcopy::appendInt8(out, v);
        } else if (oids_[c] == kPgInt4) {
          if (v < INT32_MIN || v > INT32_MAX)
            return fail(c, std::to_string(v) + " is out of range for integer");
          common::pgcopy::appendInt4(out, static_cast<std::int32_t>(v));
        } else {
          // The value is checked while still 64 bits wide; 40000 would otherwise wrap to -25536 in
          // a smallint.
          if (v < INT16_MIN || v > INT16_MAX)
            return fail(c, std::to_string(v) + " is out of range for smallint");
          common::pgcopy::appendInt2(out, static_cast<std::int16_t>(v));
        }
        break;
      }
      case kPgFloat4:
      case kPgFloat8: {
        double d;
        if (!toDouble(batch, cell, c, d)) return false;
        if (oids_[c] == kPgFloat8) {
          common::pgcopy::appendFloat8(out, d);
        } else {
          // A finite value such as 1e39 is refused because the cast to float cannot represent it;
          // infinities and NaN pass, as real can hold them.
          if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return fail(c, "value is out of range for real");
          common::pgcopy::appendFloat4(out, static_cast<float>(d));
        }
        break;
      }
      case kPgBool: {
        bool b = false;
        if (cell.kind == ValueKind::Text) {
          if (!parseBool(batch.bytes(cell), b))
            return fail(c, shown(batch.bytes(cell)) + " is not a boolean");
        } else if (cell.kind == ValueKind::Real) {
          b = cell.d != 0;
        } else if (cell.kind == ValueKind::Blob) {
          return fail(c, "binary value cannot be stored as a boolean");
        } else {
          b = cell.i != 0;
        }
        common::pgcopy::appendBool(out, b);
        break;
      }
      case kPgBytea:
        if (cell.kind == ValueKind::Blob) {
          common::pgcopy::appendBytes(out, batch.bytes(cell));
          break;
        }
        // Hex text is decoded to the bytes it describes. Other text, and numbers, go on to the
        // text branch and are stored as the bytes of their text form.
        if (cell.kind == ValueKind::Text && decodeHexBytes(batch.bytes(cell), scratch_)) {
          common::pgcopy::appendBytes(out, scratch_);
          break;
        }
        [[fallthrough]];
      default:  // text types
        if (cell.kind == ValueKind::Blob) return fail(c, "binary value cannot be stored as text");
        if (cell.kind == ValueKind::Text) {
          common::pgcopy::appendBytes(out, batch.bytes(cell));
        } else {
          scratch_.clear();
          appendAsText(scratch_, cell, oids_[c]);
          common::pgcopy::appendBytes(out, scratch_);
        }
    }
  }
  return true;
}

// Apart from date/time text and blobs, values are written without checking them against the column
// type; the server parses them when it reads the row.
bool PgCopyEncoder::encodeText(const RowBatch& batch, std::size_t r, std::string& out) {
  const Cell* cells = batch.row(r);
  const std::size_t n = oids_.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (c) out += '\t';
    const Cell& cell = cells[fields_[c]];
    const PgOid oid = oids_[c];
    switch (cell.kind) {
      case ValueKind::Null:
        out += "\\N";
        break;
      case ValueKind::Text:
        // Checked here because the server would take such text without complaint and alter it.
        if (oid == kPgDate || oid == kPgTime || oid == kPgTimeTz || oid == kPgTimestamp ||
            oid == kPgTimestampTz) {
          std::string problem = pgDateTimeProblem(batch.bytes(cell), oid);
          if (!problem.empty()) return fail(c, std::move(problem));
        }
        common::pgcopy::appendEscaped(out, batch.bytes(cell));
        break;
      case ValueKind::Blob:
        // A geometry_ of 0 means there is no geometry type, hence the second test.
        if (oid == geometry_ && oid != 0) {
          common::codec::appendHex(out, batch.bytes(cell));  // EWKB, as geometry's input reads it
          break;
        }
        if (oid != kPgBytea) return fail(c, "binary value cannot be stored as text");
        out += '\\';  // the hex form's backslash, escaped for COPY
        appendHex(out, batch.bytes(cell));
        break;
      default:
        appendAsText(out, cell, oids_[c]);
    }
  }
  out += '\n';
  return true;
}

}  // namespace orv::pump
