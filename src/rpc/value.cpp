#include "rpc/value.h"

#include <charconv>
#include <cmath>

namespace orv::rpc {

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

// Both encoders below size their output once and write through a pointer: wide memos
// are the bulk of a dataset like the server list, and appending byte by byte cost more
// than reading the rows.
void appendBase64(std::string& out, std::string_view in) {
  static constexpr char table[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = table[(v >> 6) & 63];
    p[3] = table[v & 63];
    p += 4;
  }
  if (i + 1 == in.size()) {
    uint32_t v = b[i] << 16;
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
  } else if (i + 2 == in.size()) {
    uint32_t v = b[i] << 16 | b[i + 1] << 8;
    p[0] = table[v >> 18];
    p[1] = table[(v >> 12) & 63];
    p[2] = table[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string base64(std::string_view in) {
  std::string out;
  appendBase64(out, in);
  return out;
}

std::string unbase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string utf8FromUtf16le(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

void appendUtf16le(std::string& out, std::string_view s) {
  // Every input byte yields at most two output bytes (a four-byte sequence, a surrogate
  // pair, is the only case of four), so twice the input is always enough.
  const size_t at = out.size();
  out.resize(at + s.size() * 2);
  char* p = out.data() + at;
  auto unit = [&p](uint32_t u) {
    p[0] = static_cast<char>(u & 0xFF);
    p[1] = static_cast<char>(u >> 8);
    p += 2;
  };
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      unit(c);
      ++i;
      continue;
    }
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (s[i + 1] & 0x3F) << 12 | (s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

std::string utf16le(std::string_view s) {
  std::string out;
  appendUtf16le(out, s);
  return out;
}

namespace {

void writeNumber(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void writeDataset(std::string& out, const Dataset& ds) {
  const auto& fields = ds.fields();
  std::string_view rows = ds.rowsJson();
  out.reserve(out.size() + rows.size() + fields.size() * 64 + 64);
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
  if (rows_) json_ += ',';
  json_ += '{';
  rowOpen_ = true;
  rowHasKey_ = false;
}

void Dataset::key() {
  openRow();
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
  complete_ = json_.size();
}

void Dataset::pushNull() {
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
  appendBase64(json_, v);
  json_ += '"';
  endCell();
}

void Dataset::pushWideMemo(std::string_view utf8) {
  if (fields_.empty()) return;
  scratch_.clear();
  appendUtf16le(scratch_, utf8);
  key();
  json_ += '"';
  appendBase64(json_, scratch_);
  json_ += '"';
  endCell();
}

void Dataset::push(const Cell& cell) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          pushNull();
        else if constexpr (std::is_same_v<T, int64_t>)
          pushInt(v);
        else if constexpr (std::is_same_v<T, bool>)
          pushBool(v);
        else if constexpr (std::is_same_v<T, double>)
          pushDouble(v);
        else if constexpr (std::is_same_v<T, std::string>)
          pushText(v);
        else
          pushBytes(v.data);
      },
      cell);
}

void Dataset::addRow(std::vector<Cell>&& cells) {
  for (const Cell& c : cells) push(c);
}

void writeJson(std::string& out, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          out += "null";
        else if constexpr (std::is_same_v<T, int64_t>)
          writeNumber(out, v);
        else
          writeDataset(out, v);
      },
      value);
}

}  // namespace orv::rpc
