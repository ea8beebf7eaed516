/*
 * Checks ASCII case folding, case-blind prefix and suffix tests and hex digit values, with bytes
 * beyond ASCII left unchanged.
 */
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <locale>

namespace orv::common::ascii {
namespace {

TEST(Ascii, FoldsLettersOnlyAndNeverTheLocale) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ServerID", "SERVERID", true},
      {"", "", true},
      {"a", "", false},
      {"I", "i", true},
      {"\xC4\xB0", "i", false},         // dotted capital I stays itself
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ beyond ASCII
      {"a_1", "A_1", true},
      {"@", "`", false},
      {"[", "{", false},
  };
  // "@" and "`" (0x40, 0x60), like "[" and "{", differ by 0x20 just as letter cases do, so folding
  // must check the letter range first.
  for (const auto& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(lower("MiXeD-\xC3\x84"), "mixed-\xC3\x84");
  EXPECT_EQ(upper("mixed-\xC3\xA4"), "MIXED-\xC3\xA4");
  EXPECT_TRUE(istartsWith("Config.Load", "config."));
  EXPECT_FALSE(istartsWith("Con", "config."));
  EXPECT_TRUE(iendsWith("x -ORVCHILD", "-orvchild"));
  EXPECT_FALSE(iendsWith("d", "-orvchild"));
}

TEST(Ascii, HexDigits) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  // The length 8 keeps the embedded NUL and the space after it; the others sit just outside the
  // digit ranges.
  for (char c : std::string_view("gG/:@`\0 ", 8)) EXPECT_EQ(hexValue(c), -1) << int(c);
}

}  // namespace
}  // namespace orv::common::ascii
