/*
 * Checks the Base64, hex, UTF-16LE and UTF-8 validity functions in two ways: fixed tables pin down
 * the edge cases, and random input is compared with slow, plainly written encoders defined here.
 * units() turns code unit values into little-endian bytes and serves both the tables and
 * referenceUtf16le. The random test builds its text from code points, so the reference UTF-8 and
 * UTF-16 strings describe the same characters and can check both directions. The tests share no
 * state, and the fixed seed makes a random failure repeat.
 */
#include "common/text_codecs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace orv::common::codec {
namespace {

using namespace std::string_literals;

// The padding follows from the bit count: "fo" has 16 bits, which zero bits fill to 18, giving
// three letters and one '='; "f" has 8 bits, filled to 12, giving two letters and two '='.
TEST(Base64, EncodesWithPaddingAndDecodesLeniently) {
  struct Encode {
    std::string bytes, text;
  } encodes[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe\x00"s, "//4A"},  // the last two alphabet letters and a zero byte
  };
  for (const auto& c : encodes) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
  }
  // Starting from "x" shows that the append form keeps what the string already holds.
  std::string out = "x";
  appendBase64(out, "fo");
  EXPECT_EQ(out, "xZm8=");

  // Clients have always been read this way: whatever is not in the alphabet is skipped
  // (padding included, so it ends nothing), and bits short of a byte are dropped.
  struct Decode {
    std::string text, bytes;
  } decodes[] = {
      {"Zm8", "fo"},
      {"Zg=", "f"},
      {"Z", ""},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm 9v", "foo"},
      {"!!!!", ""},
      {"Zg==Zg==", "f\x06`"},
  };
  // With '=' skipped, "Zg==Zg==" reads as ZgZg: 24 bits that form the bytes 66, 06 and 60, hence
  // "f\x06`". "Z" alone carries six bits, less than a byte, so nothing comes out.
  for (const auto& c : decodes) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

TEST(Hex, LowerCaseOutEitherCaseInAndNothingForBadDigits) {
  EXPECT_EQ(encodeHex(""), "");
  // The s suffix keeps the zero byte: as a plain literal this text would end at its first
  // character and be empty.
  EXPECT_EQ(encodeHex("\x00\xff\x1a"s), "00ff1a");
  std::string out = "\\x";
  appendHex(out, "\x7f");
  EXPECT_EQ(out, "\\x7f");

  struct Case {
    std::string digits;
    // An empty optional means refused, which differs from the empty string that empty input
    // decodes to.
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"00FF1a", "\x00\xff\x1a"s},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {" 0", std::nullopt},
      {"\\x00", std::nullopt},
  };
  // Hex is strict where Base64 is lenient: an odd digit count, a space or a "\x" prefix refuses
  // the whole input instead of being skipped.
  for (const auto& c : cases) EXPECT_EQ(decodeHex(c.digits), c.bytes) << c.digits;
}

// Writes the low byte of each unit first, so 0x20AC becomes AC 20. Shifting and masking give the
// same bytes on a host of either byte order.
std::string units(std::initializer_list<uint16_t> list) {
  std::string out;
  for (uint16_t u : list) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// U+1F600 shows the pair arithmetic: less 0x10000 it is 0xF600, whose upper ten bits give D83D and
// lower ten DE00. For broken text the count matters: E2 82 begins a valid sequence and yields one
// U+FFFD, while in ED A0 80 the A0 may not follow ED, so the three bytes yield one each.
TEST(Utf16le, EncodesEveryInputAndReplacesBrokenText) {
  struct Case {
    const char* what;
    std::string utf8, utf16;
  } cases[] = {
      {"ascii", "Ab\n", units({'A', 'b', '\n'})},
      {"nul", "a\0b"s, units({'a', 0, 'b'})},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       units({0xE9, 0x20AC, 0xD83D, 0xDE00})},
      // What is not UTF-8 becomes U+FFFD, one for each maximal ill-formed part: no
      // client may get a lone surrogate or a character the bytes do not spell.
      {"stray continuation and bad lead", "\x80\xFFx", units({0xFFFD, 0xFFFD, 'x'})},
      {"sequence cut off at the end", "\xE2\x82", units({0xFFFD})},
      {"sequence cut off before ascii", "\xF0\x9F\x98x", units({0xFFFD, 'x'})},
      {"lead before ascii",
       "\xC3"
       "A",
       units({0xFFFD, 'A'})},
      {"encoded surrogate", "\xED\xA0\x80", units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"overlong nul", "\xC0\x80", units({0xFFFD, 0xFFFD})},
      {"overlong three bytes", "\xE0\x80\xAF", units({0xFFFD, 0xFFFD, 0xFFFD})},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})},
      {"largest and last of the BMP", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF",
       units({0xDBFF, 0xDFFF, 0xFFFF})},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeUtf16le(c.utf8), c.utf16) << c.what;
  // The one-byte prefix also makes the new units start at an odd offset in the string.
  std::string out = "x";
  appendUtf16le(out, "\xC3\xA9");
  EXPECT_EQ(out, "x\xE9\x00"s);
}

// After two high surrogates only the first is replaced; the second must still pair with what
// follows, so D801 DC00 becomes U+10400. A half unit at the end is dropped without a replacement,
// unlike a lone surrogate there.
TEST(Utf16le, DecodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    const char* what;
    std::string utf16, utf8;
  } cases[] = {
      {"pair", units({'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80"},
      {"lone low surrogate", units({0xDC00, 'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {"high surrogate before no low one", units({0xD800, 'a'}),
       "\xEF\xBF\xBD"
       "a"},
      {"two high surrogates", units({0xD800, 0xD801, 0xDC00}), "\xEF\xBF\xBD\xF0\x90\x90\x80"},
      {"high surrogate in the last unit", units({'a', 0xD800}), "a\xEF\xBF\xBD"},
      {"odd trailing byte", units({0x20AC}) + "\x41", "\xE2\x82\xAC"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf16le(c.utf16), c.utf8) << c.what;
}

// Plain reference encoders, written for clarity rather than speed.
std::string referenceBase64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Holds one '0' or '1' character per bit. "f" is 01100110, filled to 011001 100000, which are 25
  // and 32, the letters Z and g; '=' then fills the group to four.
  std::string bits;
  for (unsigned char c : bytes)
    for (int b = 7; b >= 0; --b) bits += (c >> b & 1) ? '1' : '0';
  while (bits.size() % 6) bits += '0';
  std::string out;
  for (size_t i = 0; i < bits.size(); i += 6) out += alphabet[std::stoi(bits.substr(i, 6), 0, 2)];
  while (out.size() % 4) out += '=';
  return out;
}

// Expects a code point up to U+10FFFF that is not a surrogate and checks neither. U+20AC takes the
// three-byte branch and gives E2 82 AC.
std::string referenceUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string referenceUtf16le(char32_t cp) {
  if (cp < 0x10000) return units({static_cast<uint16_t>(cp)});
  // What remains fits in 20 bits, ten for each half: U+10FFFF leaves 0xFFFFF and gives DBFF DFFF.
  cp -= 0x10000;
  return units(
      {static_cast<uint16_t>(0xD800 + (cp >> 10)), static_cast<uint16_t>(0xDC00 + (cp & 0x3FF))});
}

TEST(TextCodecs, RandomInputsMatchPlainReferences) {
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> length(0, 40), byte(0, 255);
  // Mostly ASCII and the two-byte range, where mistakes in the fast paths would show;
  // then anything outside the surrogates.
  std::uniform_int_distribution<uint32_t> small(0, 0x7FF), any(0, 0x10FFFF);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (int n = length(rng); n > 0; --n) bytes += static_cast<char>(byte(rng));
    const std::string b64 = encodeBase64(bytes);
    ASSERT_EQ(b64, referenceBase64(bytes));
    ASSERT_EQ(decodeBase64(b64), bytes);

    std::string hex;
    // The unsigned type matters: a negative char would reach "%02x" as a large number and print
    // more than two digits.
    for (unsigned char c : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    ASSERT_EQ(encodeHex(bytes), hex);
    ASSERT_EQ(decodeHex(hex), bytes);

    std::string utf8, utf16;
    for (int n = length(rng); n > 0; --n) {
      char32_t cp = round % 2 ? small(rng) : any(rng);
      // Moves D800..DFFF down to D000..D7FF, which are ordinary characters, so the reference
      // encoders get only input they can encode.
      if (cp >= 0xD800 && cp < 0xE000) cp -= 0x800;  // not a surrogate
      utf8 += referenceUtf8(cp);
      utf16 += referenceUtf16le(cp);
    }
    ASSERT_EQ(encodeUtf16le(utf8), utf16);
    ASSERT_EQ(decodeUtf16le(utf16), utf8);
    ASSERT_TRUE(isValidUtf8(utf8));
    // Whatever the bytes, both directions answer text: random bytes come back as
    // themselves where they are UTF-8, and any units as UTF-8.
    const std::string back = decodeUtf16le(encodeUtf16le(bytes));
    ASSERT_TRUE(isValidUtf8(back));
    if (isValidUtf8(bytes)) {
      ASSERT_EQ(back, bytes);
    }
    // Here the random bytes are taken as UTF-16 directly, odd lengths and lone surrogates
    // included.
    ASSERT_TRUE(isValidUtf8(decodeUtf16le(bytes)));
  }
}

// badAt is where the malformed sequence starts, not where the fault shows: "abc\xe2\x9c" is cut
// off at offset 5 but reports 3.
TEST(Utf8Check, RefusesEveryMalformedFormAndSaysWhere) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t badAt;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain ascii, longer than eight bytes", true, 0},
      {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true, 0},
      {"abcdefgh\xff", false, 8},                 // never a UTF-8 byte
      {"ab\x80", false, 2},                       // stray continuation byte
      {"\xc0\xaf", false, 0},                     // overlong '/'
      {"\xe0\x80\xaf", false, 0},                 // overlong, three bytes
      {"\xf0\x80\x80\xaf", false, 0},             // overlong, four bytes
      {"x\xed\xa0\x80", false, 1},                // a surrogate
      {"\xf4\x90\x80\x80", false, 0},             // beyond U+10FFFF
      {"abc\xe2\x9c", false, 3},                  // cut short at the end
      {"\xc3(", false, 0},                        // continuation missing
      {std::string("nul\0inside", 10), true, 0},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    // No case expects 99, so an offset that was never written fails the comparison below. For
    // valid text the offset is not checked.
    std::size_t at = 99;
    EXPECT_EQ(isValidUtf8(c.text, &at), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(at, c.badAt) << c.text;
    }
  }
}

}  // namespace
}  // namespace orv::common::codec
