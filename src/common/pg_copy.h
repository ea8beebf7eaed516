// PostgreSQL's COPY formats as pure functions over bytes: the text format's field escaping
// and the binary format's framing and value encodings. What a value means (which column
// type takes which encoding, range checks) is left to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::common::pgcopy {

// ---- text format

// A null field.
inline constexpr std::string_view kNull = "\\N";

// Undoes the escaping of one field into `out`, which has room for field.size() bytes;
// returns the bytes written. \b \f \n \r \t \v, up to three octal digits and \x with one or
// two hex digits are decoded; any other escaped character stands for itself ("\x" without
// digits is "x"), and a lone backslash at the end is kept.
std::size_t unescape(std::string_view field, char* out);

// Appends `value` as a field: backslash, line feed, carriage return and tab are escaped.
void appendEscaped(std::string& out, std::string_view value);

// bytea's hex form as it arrives in a field, its backslash escaped: \\x followed by an even
// number of hex digits.
bool isEscapedByteaHex(std::string_view field);
// Decodes such a field into `out`, which has room for (field.size() - 3) / 2 bytes.
void decodeEscapedByteaHex(std::string_view field, char* out);

// ---- binary format

// The file header (signature, flags, no extension area) and the trailer.
std::string_view binaryHeader();
std::string_view binaryTrailer();

// Each row starts with its field count; each field is a 32-bit length (-1 for null) and
// the value, all big-endian.
void appendFieldCount(std::string& out, std::int16_t fields);
void appendNull(std::string& out);
void appendInt2(std::string& out, std::int16_t v);
void appendInt4(std::string& out, std::int32_t v);
void appendInt8(std::string& out, std::int64_t v);
void appendFloat4(std::string& out, float v);
void appendFloat8(std::string& out, double v);
void appendBool(std::string& out, bool v);
// text, varchar, bpchar and bytea: the bytes as they are.
void appendBytes(std::string& out, std::string_view bytes);

}  // namespace orv::common::pgcopy
