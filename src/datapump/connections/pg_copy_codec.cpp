#include "datapump/connections/pg_copy_codec.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

using namespace pgoid;

ColumnType pgColumnType(PgOid oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return ColumnType::Int;
    case kFloat4:
    case kFloat8:
      return ColumnType::Real;
    case kNumeric:
      return ColumnType::Numeric;
    case kBool:
      return ColumnType::Bool;
    case kBytea:
      return ColumnType::Blob;
    case kDate:
      return ColumnType::Date;
    case kTime:
      return ColumnType::Time;
    case kTimestamp:
      return ColumnType::Timestamp;
    case kTimestampTz:
      return ColumnType::TimestampTz;
    default:
      return ColumnType::Text;
  }
}

bool pgBinaryCapable(PgOid oid) {
  switch (oid) {
    case kBool:
    case kBytea:
    case kInt2:
    case kInt4:
    case kInt8:
    case kText:
    case kFloat4:
    case kFloat8:
    case kBpchar:
    case kVarchar:
      return true;
    default:
      return false;
  }
}

namespace {

std::string shown(std::string_view v) {
  if (v.size() > 40) return "\"" + std::string(v.substr(0, 40)) + "...\"";
  return "\"" + std::string(v) + "\"";
}

template <typename T>
void putBE(std::string& out, T v) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void putBytes(std::string& out, std::string_view b) {
  putBE<std::int32_t>(out, static_cast<std::int32_t>(b.size()));
  out.append(b);
}

// Text form of a non-text value, for text columns and the text COPY format.
void appendAsText(std::string& out, const Cell& cell, PgOid oid) {
  switch (cell.kind) {
    case ValueKind::Int:
      appendInt(out, cell.i);
      break;
    case ValueKind::Real:
      appendDouble(out, cell.d);
      break;
    case ValueKind::Bool:
      if (oid == kBool)
        out += cell.i ? "t" : "f";
      else
        out += cell.i ? "1" : "0";
      break;
    default:
      break;
  }
}

void setField(RowBatch& batch, Cell& cell, ColumnType type, std::string_view f) {
  if (f == "\\N") return;  // null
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
      // bytea in hex form, its backslash escaped by COPY: \\x0a1b...
      if (f.size() >= 3 && f.substr(0, 3) == "\\\\x" && f.size() % 2 == 1) {
        bool hex = true;
        for (std::size_t i = 3; i < f.size() && hex; ++i) hex = ascii::hexValue(f[i]) >= 0;
        if (!hex) break;
        char* out = batch.reserveBytes(cell, ValueKind::Blob, (f.size() - 3) / 2);
        for (std::size_t i = 3; i + 1 < f.size(); i += 2)
          *out++ = static_cast<char>(ascii::hexValue(f[i]) * 16 + ascii::hexValue(f[i + 1]));
        return;
      }
      break;
    default:
      break;
  }
  char* out = batch.reserveBytes(cell, ValueKind::Text, f.size());
  batch.shrinkLast(cell, pgCopyUnescape(f, out));
}

}  // namespace

std::size_t pgCopyUnescape(std::string_view in, char* out) {
  char* o = out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\' || i + 1 == in.size()) {
      *o++ = c;
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 'b':
        *o++ = '\b';
        break;
      case 'f':
        *o++ = '\f';
        break;
      case 'n':
        *o++ = '\n';
        break;
      case 'r':
        *o++ = '\r';
        break;
      case 't':
        *o++ = '\t';
        break;
      case 'v':
        *o++ = '\v';
        break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < in.size() && ascii::hexValue(in[i + 1]) >= 0)
          v = v * 16 + ascii::hexValue(in[++i]), ++n;
        *o++ = n ? static_cast<char>(v) : 'x';
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7')
            v = v * 8 + (in[++i] - '0'), ++n;
          *o++ = static_cast<char>(v);
        } else {
          *o++ = e;
        }
    }
  }
  return static_cast<std::size_t>(o - out);
}

bool pgCopyDecodeRow(std::string_view line, const std::vector<ColumnType>& types,
                     std::int64_t rowNo, RowBatch& batch) {
  Cell* cells = batch.addRow(rowNo);
  std::size_t col = 0, start = 0;
  const std::size_t n = types.size();
  while (true) {
    std::size_t tab = line.find('\t', start);
    std::string_view f = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (col >= n) break;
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

void pgCopyAppendEscaped(std::string& out, std::string_view v) {
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char e;
    switch (v[i]) {
      case '\\':
        e = '\\';
        break;
      case '\n':
        e = 'n';
        break;
      case '\r':
        e = 'r';
        break;
      case '\t':
        e = 't';
        break;
      default:
        continue;
    }
    out.append(v.data() + runStart, i - runStart);
    out += '\\';
    out += e;
    runStart = i + 1;
  }
  out.append(v.data() + runStart, v.size() - runStart);
}

PgCopyEncoder::PgCopyEncoder(std::vector<PgOid> oids, std::vector<std::string> names, bool binary)
    : oids_(std::move(oids)), names_(std::move(names)), binary_(binary) {}

std::string_view PgCopyEncoder::binaryHeader() {
  static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', 0};
  return std::string_view(kHeader, sizeof kHeader);
}

std::string_view PgCopyEncoder::binaryTrailer() {
  return std::string_view("\377\377", 2);
}

bool PgCopyEncoder::encodeRow(const RowBatch& batch, std::size_t r, std::string& out) {
  return binary_ ? encodeBinary(batch, r, out) : encodeText(batch, r, out);
}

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
  putBE<std::int16_t>(out, static_cast<std::int16_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const Cell& cell = cells[c];
    if (cell.kind == ValueKind::Null) {
      putBE<std::int32_t>(out, -1);
      continue;
    }
    switch (oids_[c]) {
      case kInt2:
      case kInt4:
      case kInt8: {
        std::int64_t v;
        if (!toInt(batch, cell, c, v)) return false;
        if (oids_[c] == kInt8) {
          putBE<std::int32_t>(out, 8);
          putBE<std::int64_t>(out, v);
        } else if (oids_[c] == kInt4) {
          if (v < INT32_MIN || v > INT32_MAX)
            return fail(c, std::to_string(v) + " is out of range for integer");
          putBE<std::int32_t>(out, 4);
          putBE<std::int32_t>(out, static_cast<std::int32_t>(v));
        } else {
          if (v < INT16_MIN || v > INT16_MAX)
            return fail(c, std::to_string(v) + " is out of range for smallint");
          putBE<std::int32_t>(out, 2);
          putBE<std::int16_t>(out, static_cast<std::int16_t>(v));
        }
        break;
      }
      case kFloat4:
      case kFloat8: {
        double d;
        if (!toDouble(batch, cell, c, d)) return false;
        if (oids_[c] == kFloat8) {
          putBE<std::int32_t>(out, 8);
          putBE<double>(out, d);
        } else {
          if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return fail(c, "value is out of range for real");
          putBE<std::int32_t>(out, 4);
          putBE<float>(out, static_cast<float>(d));
        }
        break;
      }
      case kBool: {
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
        putBE<std::int32_t>(out, 1);
        out += b ? '\1' : '\0';
        break;
      }
      case kBytea:
        if (cell.kind == ValueKind::Blob) {
          putBytes(out, batch.bytes(cell));
          break;
        }
        if (cell.kind == ValueKind::Text && decodeHexBytes(batch.bytes(cell), scratch_)) {
          putBytes(out, scratch_);
          break;
        }
        [[fallthrough]];
      default:  // text types
        if (cell.kind == ValueKind::Blob) return fail(c, "binary value cannot be stored as text");
        if (cell.kind == ValueKind::Text) {
          putBytes(out, batch.bytes(cell));
        } else {
          scratch_.clear();
          appendAsText(scratch_, cell, oids_[c]);
          putBytes(out, scratch_);
        }
    }
  }
  return true;
}

bool PgCopyEncoder::encodeText(const RowBatch& batch, std::size_t r, std::string& out) {
  const Cell* cells = batch.row(r);
  const std::size_t n = oids_.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (c) out += '\t';
    const Cell& cell = cells[c];
    switch (cell.kind) {
      case ValueKind::Null:
        out += "\\N";
        break;
      case ValueKind::Text:
        pgCopyAppendEscaped(out, batch.bytes(cell));
        break;
      case ValueKind::Blob:
        if (oids_[c] != kBytea) return fail(c, "binary value cannot be stored as text");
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
