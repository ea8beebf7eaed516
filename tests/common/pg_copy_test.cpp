// COPY text escaping and binary value encodings, against fixed cases and, for random
// input, against plainly written reference encoders.
#include "common/pg_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace orv;

std::string unescaped(std::string_view field) {
  std::string out(field.size(), '\0');
  out.resize(common::pgcopy::unescape(field, out.data()));
  return out;
}

std::string escaped(std::string_view value) {
  std::string out;
  common::pgcopy::appendEscaped(out, value);
  return out;
}

TEST(PgCopyText, UnescapesEveryFormAndKeepsWhatIsNotAnEscape) {
  const struct {
    std::string_view field;
    std::string_view value;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"\\b\\f\\n\\r\\t\\v", "\b\f\n\r\t\v"},
      {"a\\\\b", "a\\b"},
      {"\\101\\0\\7", std::string_view("A\0\7", 3)},
      {"\\1012", "A2"},        // three octal digits at most
      {"\\18", "\0018"},       // the octal run ends at a non-octal digit
      {"\\x41\\x4", "A\x04"},  // one or two hex digits
      {"\\x414", "A4"},
      {"\\xg", "xg"},      // \x without digits is an x
      {"\\q\\N", "qN"},    // unknown escapes stand for the character
      {"end\\", "end\\"},  // a lone backslash at the end stays
      {"\\377\\x80", "\xff\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescaped(c.field), c.value) << c.field;
}

TEST(PgCopyText, EscapesOnlyWhatBreaksAFieldOrALine) {
  EXPECT_EQ(escaped("a\\b\nc\rd\te"), "a\\\\b\\nc\\rd\\te");
  EXPECT_EQ(escaped(std::string_view("\b\f\v\0", 4)), std::string_view("\b\f\v\0", 4));
  EXPECT_EQ(escaped("\\N"), "\\\\N");  // a text that reads "\N" is not a null
  EXPECT_EQ(common::pgcopy::kNull, "\\N");
}

TEST(PgCopyText, ByteaHexFieldsNeedTheEscapedPrefixAndWholeBytes) {
  const struct {
    std::string_view field;
    bool hex;
  } cases[] = {{"\\\\x", true},    {"\\\\x0aFf", true}, {"\\\\x0", false},
               {"\\\\x0g", false}, {"\\x0a", false},    {"\\\\X0a", false}};
  for (const auto& c : cases)
    EXPECT_EQ(common::pgcopy::isEscapedByteaHex(c.field), c.hex) << c.field;
  std::string out(3, '?');
  common::pgcopy::decodeEscapedByteaHex("\\\\x0aFf00", out.data());
  EXPECT_EQ(out, std::string_view("\x0a\xff\x00", 3));
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST(PgCopyBinary, FramingAndValuesAreBigEndianWithTheirLength) {
  EXPECT_EQ(hex(common::pgcopy::binaryHeader()),
            "5047434f50590aff0d0a00"
            "0000000000000000");
  EXPECT_EQ(hex(common::pgcopy::binaryTrailer()), "ffff");
  const float nanF = std::numeric_limits<float>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    void (*append)(std::string&);
    std::string_view expected;
  } cases[] = {
      {[](std::string& o) { common::pgcopy::appendFieldCount(o, 3); }, "0003"},
      {[](std::string& o) { common::pgcopy::appendNull(o); }, "ffffffff"},
      {[](std::string& o) { common::pgcopy::appendInt2(o, -2); }, "00000002fffe"},
      {[](std::string& o) { common::pgcopy::appendInt4(o, 0x01020304); }, "0000000401020304"},
      {[](std::string& o) {
         common::pgcopy::appendInt8(o, std::numeric_limits<std::int64_t>::min());
       },
       "000000088000000000000000"},
      {[](std::string& o) { common::pgcopy::appendFloat4(o, 1.5f); }, "000000043fc00000"},
      {[](std::string& o) { common::pgcopy::appendFloat8(o, -2.0); }, "00000008c000000000000000"},
      {[](std::string& o) { common::pgcopy::appendFloat8(o, -0.0); }, "000000088000000000000000"},
      {[](std::string& o) { common::pgcopy::appendBool(o, true); }, "0000000101"},
      {[](std::string& o) { common::pgcopy::appendBool(o, false); }, "0000000100"},
      {[](std::string& o) { common::pgcopy::appendBytes(o, ""); }, "00000000"},
      {[](std::string& o) { common::pgcopy::appendBytes(o, std::string_view("\0\xff", 2)); },
       "0000000200ff"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, never replaces
    c.append(out);
    EXPECT_EQ(hex(out.substr(1)), c.expected);
    EXPECT_EQ(out[0], 'x');
  }
  // Non-finite values keep their bit patterns: PostgreSQL reads them as NaN and ±Infinity.
  std::string out;
  common::pgcopy::appendFloat8(out, inf);
  common::pgcopy::appendFloat8(out, -inf);
  common::pgcopy::appendFloat4(out, nanF);
  EXPECT_EQ(hex(out),
            "000000087ff0000000000000"
            "00000008fff0000000000000"
            "000000047fc00000");
}

// Plain reference encoders, written independently of the code under test.
std::string referenceEscaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

std::string referenceBigEndian(std::uint64_t bits, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((bits >> (8 * i)) & 0xff);
  return out;
}

TEST(PgCopyRandom, AgreesWithTheReferenceAndRoundTrips) {
  std::mt19937_64 rng(20261213);
  // Bytes that matter to the format turn up often; the rest of the range now and then.
  const std::string special = "\\\n\r\t\b\f\v\0Nx0178";
  for (int round = 0; round < 5000; ++round) {
    std::string value(rng() % 24, '\0');
    for (char& c : value)
      c = rng() % 2 ? special[rng() % special.size()] : static_cast<char>(rng() % 256);
    const std::string text = escaped(value);
    ASSERT_EQ(text, referenceEscaped(value)) << hex(value);
    ASSERT_EQ(unescaped(text), value) << hex(value);

    const std::uint64_t bits = rng();
    std::string out;
    common::pgcopy::appendInt8(out, static_cast<std::int64_t>(bits));
    ASSERT_EQ(out, referenceBigEndian(8, 4) + referenceBigEndian(bits, 8));
    out.clear();
    common::pgcopy::appendInt4(out, static_cast<std::int32_t>(bits));
    ASSERT_EQ(out, referenceBigEndian(4, 4) + referenceBigEndian(bits & 0xffffffff, 4));
    double d;
    std::memcpy(&d, &bits, sizeof d);  // every pattern, NaNs and infinities included
    out.clear();
    common::pgcopy::appendFloat8(out, d);
    ASSERT_EQ(out, referenceBigEndian(8, 4) + referenceBigEndian(bits, 8));
  }
}

}  // namespace
