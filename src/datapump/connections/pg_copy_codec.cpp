#include "datapump/connections/pg_copy_codec.h"

#include <cfloat>
#include <climits>
#include <cmath>

#include "common/pg_copy.h"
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
  if (f == pgcopy::kNull) return;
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
      if (pgcopy::isEscapedByteaHex(f)) {
        pgcopy::decodeEscapedByteaHex(
            f, batch.reserveBytes(cell, ValueKind::Blob, (f.size() - 3) / 2));
        return;
      }
      break;
    default:
      break;
  }
  char* out = batch.reserveBytes(cell, ValueKind::Text, f.size());
  batch.shrinkLast(cell, pgcopy::unescape(f, out));
}

}  // namespace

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

PgCopyEncoder::PgCopyEncoder(std::vector<PgOid> oids, std::vector<std::string> names, bool binary)
    : oids_(std::move(oids)), names_(std::move(names)), binary_(binary) {}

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
  pgcopy::appendFieldCount(out, static_cast<std::int16_t>(n));
  for (std::size_t c = 0; c < n; ++c) {
    const Cell& cell = cells[c];
    if (cell.kind == ValueKind::Null) {
      pgcopy::appendNull(out);
      continue;
    }
    switch (oids_[c]) {
      case kInt2:
      case kInt4:
      case kInt8: {
        std::int64_t v;
        if (!toInt(batch, cell, c, v)) return false;
        if (oids_[c] == kInt8) {
          pgcopy::appendInt8(out, v);
        } else if (oids_[c] == kInt4) {
          if (v < INT32_MIN || v > INT32_MAX)
            return fail(c, std::to_string(v) + " is out of range for integer");
          pgcopy::appendInt4(out, static_cast<std::int32_t>(v));
        } else {
          if (v < INT16_MIN || v > INT16_MAX)
            return fail(c, std::to_string(v) + " is out of range for smallint");
          pgcopy::appendInt2(out, static_cast<std::int16_t>(v));
        }
        break;
      }
      case kFloat4:
      case kFloat8: {
        double d;
        if (!toDouble(batch, cell, c, d)) return false;
        if (oids_[c] == kFloat8) {
          pgcopy::appendFloat8(out, d);
        } else {
          if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
            return fail(c, "value is out of range for real");
          pgcopy::appendFloat4(out, static_cast<float>(d));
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
        pgcopy::appendBool(out, b);
        break;
      }
      case kBytea:
        if (cell.kind == ValueKind::Blob) {
          pgcopy::appendBytes(out, batch.bytes(cell));
          break;
        }
        if (cell.kind == ValueKind::Text && decodeHexBytes(batch.bytes(cell), scratch_)) {
          pgcopy::appendBytes(out, scratch_);
          break;
        }
        [[fallthrough]];
      default:  // text types
        if (cell.kind == ValueKind::Blob) return fail(c, "binary value cannot be stored as text");
        if (cell.kind == ValueKind::Text) {
          pgcopy::appendBytes(out, batch.bytes(cell));
        } else {
          scratch_.clear();
          appendAsText(scratch_, cell, oids_[c]);
          pgcopy::appendBytes(out, scratch_);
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
        pgcopy::appendEscaped(out, batch.bytes(cell));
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
