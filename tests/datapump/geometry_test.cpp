// MariaDB's stored geometry to EWKB and back: the SRID moved into the type word, big-endian
// input turned little-endian, and malformed WKB refused with a reason.
#include "datapump/connections/geometry.h"

#include <gtest/gtest.h>

namespace {

using namespace orv::pump;

std::string bytes(const std::string& hex) {
  std::string out;
  // Reads two digits per step. An odd last digit is dropped without an error, and a pair that
  // starts with no hex digit makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string hexOf(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xf0 gives index 15, not a negative one.
  // The digits come out in lower case, so expected strings must be written that way too.
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// POINT(1 2) and a LINESTRING(0 0, 1 1) as little-endian WKB.
const std::string kX1 = "000000000000f03f", kY2 = "0000000000000040", kZero = "0000000000000000";
// The byte 01 marks little-endian order and 01000000 is type 1, so X starts at the sixth byte.
const std::string kPoint = "0101000000" + kX1 + kY2;
const std::string kLine = "010200000002000000" + kZero + kZero + kX1 + kX1;

TEST(GeometryTest, StoredFormToEwkbAndBack) {
  struct Case {
    const char* what;
    std::string stored, ewkb;
  };
  // SRID 4326 is 0x10e6, stored as e6100000. In EWKB it moves behind the type word, whose last
  // byte turns from 00 to 20. Members of a collection keep their plain form.
  const Case cases[] = {
      {"point, SRID 4326", "e6100000" + kPoint, "0101000020e6100000" + kX1 + kY2},
      {"point, SRID 0: plain WKB", "00000000" + kPoint, kPoint},
      {"linestring, SRID 3857", "110f0000" + kLine,
       "0102000020110f000002000000" + kZero + kZero + kX1 + kX1},
      {"polygon of one ring",
       "e6100000"
       "010300000001000000"
       "03000000" +
           kZero + kZero + kX1 + kX1 + kZero + kZero,
       "0103000020e610000001000000"
       "03000000" +
           kZero + kZero + kX1 + kX1 + kZero + kZero},
      {"collection of a point and a multipoint",
       "e6100000"
       "010700000002000000" +
           kPoint + "010400000001000000" + kPoint,
       "0107000020e610000002000000" + kPoint + "010400000001000000" + kPoint},
      {"empty collection",
       "00000000"
       "010700000000000000",
       "010700000000000000"},
  };
  for (const auto& c : cases) {
    // Both conversions write to the same string, so each must replace what it held, not append to
    // it.
    std::string out, why;
    ASSERT_TRUE(mariaGeometryToEwkb(bytes(c.stored), out, why)) << c.what << ": " << why;
    EXPECT_EQ(hexOf(out), c.ewkb) << c.what;
    ASSERT_TRUE(ewkbToMariaGeometry(bytes(c.ewkb), out, why)) << c.what << ": " << why;
    EXPECT_EQ(hexOf(out), c.stored) << c.what;
  }
}

TEST(GeometryTest, BigEndianEwkbBecomesLittleEndian) {
  // POINT(1 2) with SRID 4326, every word and double big-endian.
  std::string out, why;
  // The input splits into 00, 20000001, 000010e6 and two doubles.
  ASSERT_TRUE(
      ewkbToMariaGeometry(bytes("0020000001000010e63ff00000000000004000000000000000"), out, why))
      << why;
  EXPECT_EQ(hexOf(out), "e6100000" + kPoint);
}

TEST(GeometryTest, MalformedWkbIsRefusedWithAReason) {
  struct Case {
    std::string wkb;
    const char* reason;
  };
  // Each row breaks one rule of the reader. Cutting two hex digits from kPoint removes exactly one
  // byte of Y.
  const Case cases[] = {
      {"", "ends early"},
      {kPoint.substr(0, kPoint.size() - 2), "ends early"},
      {kPoint + "00", "bytes follow"},
      {"02" + kPoint.substr(2), "byte order 2"},
      {"0109000000" + kX1 + kY2, "type 9 is unknown"},
      {"01010000a0e6100000" + kX1 + kY2 + kZero, "Z or M"},  // POINT Z with SRID
      {"01e9030000" + kX1 + kY2 + kZero, "Z or M"},          // ISO POINT Z
      {"010400000001000000" + kLine, "member of a multi-geometry"},
      {"010700000001000000"
       "0101000020e6100000" +
           kX1 + kY2,
       "inner geometry carries an SRID"},
      {"0102000000ffffffff" + kZero, "ends early"},  // a count far beyond the bytes
      {"not wkb", "byte order 110"},
  };
  for (const auto& c : cases) {
    std::string out, why;
    // This text is passed as it stands, since bytes() would throw on it. Its first letter, n, is
    // byte 110.
    std::string in = c.wkb == "not wkb" ? c.wkb : bytes(c.wkb);
    EXPECT_FALSE(ewkbToMariaGeometry(in, out, why)) << c.wkb;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.wkb << ": " << why;
  }
  std::string out, why;
  // Two bytes cannot hold the four-byte SRID that comes first.
  EXPECT_FALSE(mariaGeometryToEwkb(bytes("e610"), out, why));
}

}  // namespace
