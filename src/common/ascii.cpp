/*
 * Folds and compares text byte by byte through the header's toLower and toUpper; the prefix and
 * suffix tests cut a slice of equal length and leave the comparison to iequals.
 */
#include "common/ascii.h"

#include <algorithm>
#include <vector>

namespace orv::common::ascii {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toUpper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (toLower(a[i]) != toLower(b[i])) return false;
  return true;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iendsWith(std::string_view s, std::string_view suffix) {
  // The size test has to come first: for a shorter `s` the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

size_t ieditDistance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table is enough: row[j] is the distance from the part of `a` read
  // so far to the first j bytes of `b`. "vebose" against "Verbose" gives 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Kept before it is overwritten, as the next column needs it as its diagonal.
      size_t above = row[j];
      bool same = toLower(a[i - 1]) == toLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace orv::common::ascii
