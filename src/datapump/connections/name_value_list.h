// An ordered list of name=value lines, the shape in which project settings, engine options
// and connection parameters travel between the data pump's parts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

class NameValueList {
 public:
  // A line without "=" is kept (and passed on) but has no value.
  void add(std::string line);

  bool empty() const { return lines_.empty(); }
  const std::vector<std::string>& lines() const { return lines_; }

  // Names compare without regard to ASCII case; a missing name yields the empty text.
  std::string value(std::string_view name) const;
  void setValue(std::string_view name, std::string_view value);

  static std::string_view nameOf(std::string_view line);
  static std::string_view valueOf(std::string_view line);

 private:
  std::vector<std::string> lines_;
};

// Without leading and trailing blanks and control characters.
std::string_view trimView(std::string_view s);

}  // namespace orv::pump
