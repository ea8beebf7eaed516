/*
 * Turns call results into JSON text and predicts the length of that text. A dataset's cells are
 * encoded into one growing string as they are pushed, so writing the answer only adds the field
 * descriptions and copies the finished rows. Cells carry no column number: the push order alone
 * decides which field a value belongs to. The size functions repeat the layout of the write
 * functions piece by piece, so a change to one side must be made on the other.
 */
#include "rpc/value.h"

#include <charconv>
#include <cmath>

#include "common/text_codecs.h"

namespace orv::rpc {

// Copies unescaped stretches in one go: for `ab"c` the quote at index 2 flushes `ab`, writes `\"`
// and moves `start` to 3, and the final append adds `c`. Bytes from 0x80 up pass through
// unchanged, so the text must already be UTF-8.
void writeJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.substr(start));
  out += '"';
}

namespace {

void writeNumber(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters; to_chars adds no terminator,
  // hence the explicit end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

size_t numberSize(int64_t v) {
  char buf[24];
  return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

size_t jsonStringSize(std::string_view text) {
  size_t n = 2 + text.size();
  for (unsigned char c : text)
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
      n += 1;
    else if (c < 0x20)
      n += 5;
  return n;
}

size_t datasetSize(const Dataset& ds) {
  constexpr std::string_view kOpen = "{\"fields\":[", kRows = "],\"rows\":[", kClose = "]}";
  size_t n = kOpen.size() + kRows.size() + kClose.size() + ds.rowsJson().size();
  const auto& fields = ds.fields();
  for (size_t f = 0; f < fields.size(); ++f) {
    constexpr std::string_view kField = "{\"name\":,\"type\":,\"size\":,\"required\":}";
    // The comma before every field but the first, then the fixed text and the values; the last
    // term is the length of `true` or `false`.
    n += (f ? 1 : 0) + kField.size() + jsonStringSize(fields[f].name) +
         numberSize(static_cast<int>(fields[f].type)) + numberSize(fields[f].size) +
         (fields[f].required ? 4 : 5);
  }
  return n;
}

void writeDataset(std::string& out, const Dataset& ds) {
  const auto& fields = ds.fields();
  std::string_view rows = ds.rowsJson();
  out.reserve(out.size() + datasetSize(ds));
  out += "{\"fields\":[";
  for (size_t f = 0; f < fields.size(); ++f) {
    if (f) out += ',';
    out += "{\"name\":";
    writeJsonString(out, fields[f].name);
    out += ",\"type\":";
    writeNumber(out, static_cast<int>(fields[f].type));
    out += ",\"size\":";
    writeNumber(out, fields[f].size);
    out += ",\"required\":";
    out += fields[f].required ? "true" : "false";
    out += '}';
  }
  out += "],\"rows\":[";
  out += rows;
  out += "]}";
}

}  // namespace

Dataset::Dataset(std::vector<FieldDef> fields) : fields_(std::move(fields)) {
  // Field names are known when the select is declared; encode them once.
  keys_.reserve(fields_.size());
  for (const FieldDef& f : fields_) {
    std::string k;
    writeJsonString(k, f.name);
    k += ':';
    keys_.push_back(std::move(k));
  }
}

void Dataset::openRow() {
  if (rowOpen_) return;
  // This comma lies beyond `complete_` until the row closes, so rowsJson() never ends in a stray
  // comma.
  if (rows_) json_ += ',';
  json_ += '{';
  rowOpen_ = true;
  rowHasKey_ = false;
}

void Dataset::key() {
  openRow();
  // Tracked apart from `column_`, because nulls advance the column without writing: null then 5
  // for fields a and b gives `{"b":5}`.
  if (rowHasKey_) json_ += ',';
  rowHasKey_ = true;
  json_ += keys_[column_];
}

void Dataset::endCell() {
  if (++column_ < fields_.size()) return;
  json_ += '}';
  column_ = 0;
  ++rows_;
  rowOpen_ = false;
  // Only a finished row moves this mark, which keeps a half-filled row out of rowsJson().
  complete_ = json_.size();
}

void Dataset::pushNull() {
  // Without fields there is no key to index and no last column to close a row, so the push
  // functions ignore the cell.
  if (fields_.empty()) return;
  openRow();  // a null has no key
  endCell();
}

void Dataset::pushInt(int64_t v) {
  if (fields_.empty()) return;
  key();
  writeNumber(json_, v);
  endCell();
}

void Dataset::pushBool(bool v) {
  if (fields_.empty()) return;
  key();
  json_ += v ? "true" : "false";
  endCell();
}

void Dataset::pushDouble(double v) {
  if (fields_.empty()) return;
  key();
  // JSON has no form for infinity or NaN; unlike pushNull(), this keeps the key.
  if (!std::isfinite(v)) {
    json_ += "null";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    json_.append(buf, r.ptr);
  }
  endCell();
}

void Dataset::pushText(std::string_view v) {
  if (fields_.empty()) return;
  key();
  writeJsonString(json_, v);
  endCell();
}

void Dataset::pushBytes(std::string_view v) {
  if (fields_.empty()) return;
  key();
  json_ += '"';
  common::codec::appendBase64(json_, v);
  json_ += '"';
  endCell();
}

void Dataset::pushWideMemo(std::string_view utf8) {
  if (fields_.empty()) return;
  // The codec appends, so the previous memo must be cleared first.
  scratch_.clear();
  common::codec::appendUtf16le(scratch_, utf8);
  key();
  json_ += '"';
  common::codec::appendBase64(json_, scratch_);
  json_ += '"';
  endCell();
}

// A JsonDocument must hold a non-null `text`, which is dereferenced unchecked here and in
// jsonSize().
void writeJson(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          out += "null";
        else if constexpr (std::is_same_v<T, int64_t>)
          writeNumber(out, v);
        else if constexpr (std::is_same_v<T, JsonDocument>)
          out += *v.text;
        else
          writeDataset(out, v);
      },
      value);
}

size_t jsonSize(const Value& value) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return 4;
        else if constexpr (std::is_same_v<T, int64_t>)
          return numberSize(v);
        else if constexpr (std::is_same_v<T, JsonDocument>)
          return v.text->size();
        else
          return datasetSize(v);
      },
      value);
}

}  // namespace orv::rpc
