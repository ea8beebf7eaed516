/*
 * Converts values for PostgreSQL's COPY in its text and binary formats. For text, it adds and
 * removes backslash escapes and decodes bytea written as hex. For binary, the caller appends the
 * header, then for each row a field count and that many fields, then the trailer. Nothing here
 * checks that the count matches the fields.
 */
#include "common/pg_copy.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"

namespace orv::common::pgcopy {

// No escape yields more bytes than it takes, so `out` needs at most in.size() bytes. No
// terminating zero is written; the length is returned.
std::size_t unescape(std::string_view in, char* out) {
  char* o = out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A lone backslash at the end is kept as it is.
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
        // Takes one or two digits: \x4a gives 4 * 16 + 10 = 74, 'J'. With no digit the x stands
        // for itself.
        int v = 0, n = 0;
        while (n < 2 && i + 1 < in.size() && ascii::hexValue(in[i + 1]) >= 0)
          v = v * 16 + ascii::hexValue(in[++i]), ++n;
        *o++ = n ? static_cast<char>(v) : 'x';
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Up to three octal digits: \101 goes 1, 8, 65, which is 'A'. The cast keeps only the
          // low eight bits of values above 255.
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

void appendEscaped(std::string& out, std::string_view v) {
  // Start of the plain bytes not yet copied; they are appended in one piece when a special byte or
  // the end is reached.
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

bool isEscapedByteaHex(std::string_view f) {
  // The backslash of bytea's \x is itself escaped in text COPY, hence two. Three prefix characters
  // plus digit pairs make an odd length; the prefix alone is an empty value.
  if (f.size() < 3 || f.substr(0, 3) != "\\\\x" || f.size() % 2 != 1) return false;
  for (std::size_t i = 3; i < f.size(); ++i)
    if (ascii::hexValue(f[i]) < 0) return false;
  return true;
}

// Expects a field that isEscapedByteaHex accepted, and room for (f.size() - 3) / 2 bytes.
void decodeEscapedByteaHex(std::string_view f, char* out) {
  for (std::size_t i = 3; i + 1 < f.size(); i += 2)
    *out++ = static_cast<char>(ascii::hexValue(f[i]) * 16 + ascii::hexValue(f[i + 1]));
}

std::string_view binaryHeader() {
  // The 11-byte signature is followed by two zero 32-bit fields, flags and extension length, which
  // the array's fixed size fills in.
  static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', 0};
  return std::string_view(kHeader, sizeof kHeader);
}

std::string_view binaryTrailer() {
  return std::string_view("\377\377", 2);
}

namespace {

template <typename T>
void putBigEndian(std::string& out, T v) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  // Gives network order on a little-endian host.
  std::reverse(bytes, bytes + sizeof(T));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

template <typename T>
void putField(std::string& out, T v) {
  // The argument's type sets the length: an int16 of 5 becomes 00 00 00 02 00 05.
  putBigEndian<std::int32_t>(out, static_cast<std::int32_t>(sizeof(T)));
  putBigEndian<T>(out, v);
}

}  // namespace

void appendFieldCount(std::string& out, std::int16_t fields) {
  putBigEndian(out, fields);
}
void appendNull(std::string& out) {
  // Length -1 means NULL and no bytes follow; length 0 is an empty value.
  putBigEndian<std::int32_t>(out, -1);
}
void appendInt2(std::string& out, std::int16_t v) {
  putField(out, v);
}
void appendInt4(std::string& out, std::int32_t v) {
  putField(out, v);
}
void appendInt8(std::string& out, std::int64_t v) {
  putField(out, v);
}
void appendFloat4(std::string& out, float v) {
  putField(out, v);
}
void appendFloat8(std::string& out, double v) {
  putField(out, v);
}

void appendBool(std::string& out, bool v) {
  putBigEndian<std::int32_t>(out, 1);
  out += v ? '\1' : '\0';
}

void appendBytes(std::string& out, std::string_view bytes) {
  // The length is a signed 32-bit number, so the value's size must fit in one.
  putBigEndian<std::int32_t>(out, static_cast<std::int32_t>(bytes.size()));
  out.append(bytes);
}

}  // namespace orv::common::pgcopy
