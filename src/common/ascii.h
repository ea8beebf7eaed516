// Case folding for names that the wire and the project files compare without regard to
// case: ASCII letters only, never the locale, so that a Turkish or German user's process
// compares "INFO" and "info" the way everyone else's does.
#pragma once

#include <string>
#include <string_view>

namespace orv::common::ascii {

constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char toUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Equal when equal after folding ASCII letters; other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b);
// `s` begins with `prefix`, ASCII case aside.
bool istartsWith(std::string_view s, std::string_view prefix);
bool iendsWith(std::string_view s, std::string_view suffix);

// The edit distance between two words, ignoring ASCII letter case: how a typo is matched
// to the option, switch or name it was meant to be.
size_t ieditDistance(std::string_view a, std::string_view b);

// The value of a hexadecimal digit in either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace orv::common::ascii
