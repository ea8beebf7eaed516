// An ordered list of text lines with name=value access, the shape in which project
// settings, connection parameters and log lines travel between the data pump's parts.
// Not thread-safe: each list has one writer at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

class StringList {
 public:
  // Called after every change (Add, setValue, Assign, Clear); runs on the changing thread.
  std::function<void()> onChange;

  void add(std::string line);
  void clear();
  // Copies the lines only; the change handler stays this list's own.
  void assign(const StringList& other);

  std::size_t count() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  const std::vector<std::string>& lines() const { return lines_; }

  // Names compare without regard to ASCII case; a missing name yields the empty text.
  std::string value(std::string_view name) const;
  void setValue(std::string_view name, std::string_view value);

  // Every line followed by a line feed.
  std::string text() const;

  static std::string_view nameOf(std::string_view line);
  static std::string_view valueOf(std::string_view line);

 private:
  void changed();
  std::vector<std::string> lines_;
};

// ASCII-only helpers shared by the data pump's parts.
std::string upperAscii(std::string_view s);
bool equalsNoCase(std::string_view a, std::string_view b);
std::string_view trimView(std::string_view s);  // blanks and control characters

}  // namespace orv::pump
