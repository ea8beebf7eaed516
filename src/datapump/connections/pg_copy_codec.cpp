#include "datapump/connections/pg_copy_codec.h"

#include "datapump/connections/string_list.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

namespace orv5 {

using namespace pgoid;

TColType PgColType(TPgOid oid) {
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return TColType::Int;
    case kFloat4:
    case kFloat8:
      return TColType::Real;
    case kNumeric:
      return TColType::Numeric;
    case kBool:
      return TColType::Bool;
    case kBytea:
      return TColType::Blob;
    case kDate:
      return TColType::Date;
    case kTime:
      return TColType::Time;
    case kTimestamp:
      return TColType::Timestamp;
    case kTimestampTz:
      return TColType::TimestampTz;
    default:
      return TColType::Text;
  }
}

bool PgBinaryCapable(TPgOid oid) {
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Shown(std::string_view v) {
  if (v.size() > 40) return "\"" + std::string(v.substr(0, 40)) + "...\"";
  return "\"" + std::string(v) + "\"";
}

template <typename T>
void PutBE(std::string& out, T v) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  std::reverse(bytes, bytes + sizeof(T));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void PutBytes(std::string& out, std::string_view b) {
  PutBE<std::int32_t>(out, static_cast<std::int32_t>(b.size()));
  out.append(b);
}

// Text form of a non-text value, for text columns and the text COPY format.
void AppendAsText(std::string& out, const TCell& cell, TPgOid oid) {
  switch (cell.kind) {
    case TValueKind::Int:
      AppendInt(out, cell.i);
      break;
    case TValueKind::Real:
      AppendDouble(out, cell.d);
      break;
    case TValueKind::Bool:
      if (oid == kBool)
        out += cell.i ? "t" : "f";
      else
        out += cell.i ? "1" : "0";
      break;
    default:
      break;
  }
}

void SetField(TRowBatch& batch, TCell& cell, TColType type, std::string_view f) {
  if (f == "\\N") return;  // null
  switch (type) {
    case TColType::Int:
      if (ParseInt64(f, cell.i)) {
        cell.kind = TValueKind::Int;
        return;
      }
      break;
    case TColType::Real:
      if (ParseDouble(f, cell.d)) {
        cell.kind = TValueKind::Real;
        return;
      }
      break;
    case TColType::Bool:
      cell.kind = TValueKind::Bool;
      cell.i = f == "t" ? 1 : 0;
      return;
    case TColType::Blob:
      // bytea in hex form, its backslash escaped by COPY: \\x0a1b...
      if (f.size() >= 3 && f.substr(0, 3) == "\\\\x" && f.size() % 2 == 1) {
        bool hex = true;
        for (std::size_t i = 3; i < f.size() && hex; ++i) hex = HexDigit(f[i]) >= 0;
        if (!hex) break;
        char* out = batch.ReserveBytes(cell, TValueKind::Blob, (f.size() - 3) / 2);
        for (std::size_t i = 3; i + 1 < f.size(); i += 2)
          *out++ = static_cast<char>(HexDigit(f[i]) * 16 + HexDigit(f[i + 1]));
        return;
      }
      break;
    default:
      break;
  }
  char* out = batch.ReserveBytes(cell, TValueKind::Text, f.size());
  batch.ShrinkLast(cell, PgCopyUnescape(f, out));
}

}  // namespace

std::size_t PgCopyUnescape(std::string_view in, char* out) {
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
        while (n < 2 && i + 1 < in.size() && HexDigit(in[i + 1]) >= 0)
          v = v * 16 + HexDigit(in[++i]), ++n;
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

bool PgCopyDecodeRow(std::string_view line, const std::vector<TColType>& types,
                     std::int64_t rowNo, TRowBatch& batch) {
  TCell* cells = batch.AddRow(rowNo);
  std::size_t col = 0, start = 0;
  const std::size_t n = types.size();
  while (true) {
    std::size_t tab = line.find('\t', start);
    std::string_view f = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (col >= n) break;
    SetField(batch, cells[col], types[col], f);
    ++col;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (col != n || (n == 0 && !line.empty())) {
    batch.DropLastRow();
    return false;
  }
  return true;
}

void PgCopyAppendEscaped(std::string& out, std::string_view v) {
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

TPgCopyEncoder::TPgCopyEncoder(std::vector<TPgOid> oids, std::vector<std::string> names,
                               bool binary)
    : oids_(std::move(oids)), names_(std::move(names)), binary_(binary) {}

std::string_view TPgCopyEncoder::BinaryHeader() {
  static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', 0};
  return std::string_view(kHeader, sizeof kHeader);
}

std::string_view TPgCopyEncoder::BinaryTrailer() { return std::string_view("\377\377", 2); }

bool TPgCopyEncoder::EncodeRow(const TRowBatch& batch, std::size_t r, std::string& out) {
  return binary_ ? EncodeBinary(batch, r, out) : EncodeText(batch, r, out);
}

bool TPgCopyEncoder::Fail(std::size_t col, std::string what) {
  error_ = "column \"" + names_[col] + "\": " + what;
  return false;
}

bool TPgCopyEncoder::ToInt(const TRowBatch& batch, const TCell& cell, std::size_t col,
                           std::int64_t& v) {
  switch (cell.kind) {
    case TValueKind::Int:
    case TValueKind::Bool:
      v = cell.i;
      return true;
    case TValueKind::Real:
      if (std::isfinite(cell.d) && std::trunc(cell.d) == cell.d &&
          cell.d >= -9.2233720368547758e18 && cell.d < 9.2233720368547758e18) {
        v = static_cast<std::int64_t>(cell.d);
        return true;
      }
      return Fail(col, "real value cannot be stored as an integer");
    case TValueKind::Text:
      if (ParseInt64(TrimView(batch.Bytes(cell)), v)) return true;
      return Fail(col, Shown(batch.Bytes(cell)) + " is not an integer");
    default:
      return Fail(col, "binary value cannot be stored as an integer");
  }
}

bool TPgCopyEncoder::ToDouble(const TRowBatch& batch, const TCell& cell, std::size_t col,
                              double& v) {
  switch (cell.kind) {
    case TValueKind::Int:
    case TValueKind::Bool:
      v = static_cast<double>(cell.i);
      return true;
    case TValueKind::Real:
      v = cell.d;
      return true;
    case TValueKind::Text:
      if (ParseDouble(TrimView(batch.Bytes(cell)), v)) return true;
      return Fail(col, Shown(batch.Bytes(cell)) + " is not a number");
    default:
      return Fail(col, "binary value cannot be stored as a number");
  }
}

bool TPgCopyEncoder::EncodeBinary(const TRowBatch& batch, std::size_t r, std::string& out) {
  const TCell* cells = batch.Row(r);
  const std::size_t n = oids_.size();
  PutBE<std::int16_t>(out, static_cast<std::int16_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const TCell& cell = cells[c];
    if (cell.kind == TValueKind::Null) {
      PutBE<std::int32_t>(out, -1);
      continue;
    }
    switch (oids_[c]) {
      case kInt2:
      case kInt4:
      case kInt8: {
        std::int64_t v;
        if (!ToInt(batch, cell, c, v)) return false;
        if (oids_[c] == kInt8) {
          PutBE<std::int32_t>(out, 8);
          PutBE<std::int64_t>(out, v);
        } else if (oids_[c] == kInt4) {
          if (v < INT32_MIN || v > INT32_MAX)
            return Fail(c, std::to_string(v) + " is out of range for integer");
          PutBE<std::int32_t>(out, 4);
          PutBE<std::int32_t>(out, static_cast<std::int32_t>(v));
        } else {
          if (v < INT16_MIN || v > INT16_MAX)
            return Fail(c, std::to_string(v) + " is out of range for smallint");
          PutBE<std::int32_t>(out, 2);
          PutBE<std::int16_t>(out, static_cast<std::int16_t>(v));
        }
        break;
      }
      case kFloat4:
      case kFloat8: {
        double d;
        if (!ToDouble(batch, cell, c, d)) return false;
        if (oids_[c] == kFloat8) {
          PutBE<std::int32_t>(out, 8);
          PutBE<double>(out, d);
        } else {
          if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return Fail(c, "value is out of range for real");
          PutBE<std::int32_t>(out, 4);
          PutBE<float>(out, static_cast<float>(d));
        }
        break;
      }
      case kBool: {
        bool b = false;
        if (cell.kind == TValueKind::Text) {
          if (!ParseBool(batch.Bytes(cell), b))
            return Fail(c, Shown(batch.Bytes(cell)) + " is not a boolean");
        } else if (cell.kind == TValueKind::Real) {
          b = cell.d != 0;
        } else if (cell.kind == TValueKind::Blob) {
          return Fail(c, "binary value cannot be stored as a boolean");
        } else {
          b = cell.i != 0;
        }
        PutBE<std::int32_t>(out, 1);
        out += b ? '\1' : '\0';
        break;
      }
      case kBytea:
        if (cell.kind == TValueKind::Blob) {
          PutBytes(out, batch.Bytes(cell));
          break;
        }
        if (cell.kind == TValueKind::Text && DecodeHexBytes(batch.Bytes(cell), scratch_)) {
          PutBytes(out, scratch_);
          break;
        }
        [[fallthrough]];
      default:  // text types
        if (cell.kind == TValueKind::Blob) return Fail(c, "binary value cannot be stored as text");
        if (cell.kind == TValueKind::Text) {
          PutBytes(out, batch.Bytes(cell));
        } else {
          scratch_.clear();
          AppendAsText(scratch_, cell, oids_[c]);
          PutBytes(out, scratch_);
        }
    }
  }
  return true;
}

bool TPgCopyEncoder::EncodeText(const TRowBatch& batch, std::size_t r, std::string& out) {
  const TCell* cells = batch.Row(r);
  const std::size_t n = oids_.size();
  for (std::size_t c = 0; c < n; ++c) {
    if (c) out += '\t';
    const TCell& cell = cells[c];
    switch (cell.kind) {
      case TValueKind::Null:
        out += "\\N";
        break;
      case TValueKind::Text:
        PgCopyAppendEscaped(out, batch.Bytes(cell));
        break;
      case TValueKind::Blob:
        if (oids_[c] != kBytea) return Fail(c, "binary value cannot be stored as text");
        out += '\\';  // the hex form's backslash, escaped for COPY
        AppendHex(out, batch.Bytes(cell));
        break;
      default:
        AppendAsText(out, cell, oids_[c]);
    }
  }
  out += '\n';
  return true;
}

}  // namespace orv5
