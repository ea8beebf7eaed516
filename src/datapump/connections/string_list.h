// An ordered list of text lines with name=value access, the shape in which project
// settings, connection parameters and log lines travel between the data pump's parts.
// Not thread-safe: each list has one writer at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv5 {

class TStringList {
 public:
  // Called after every change (Add, SetValue, Assign, Clear); runs on the changing thread.
  std::function<void()> OnChange;

  void Add(std::string line);
  void Clear();
  // Copies the lines only; the change handler stays this list's own.
  void Assign(const TStringList& other);

  std::size_t Count() const { return lines_.size(); }
  bool Empty() const { return lines_.empty(); }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  const std::vector<std::string>& Lines() const { return lines_; }

  // Names compare without regard to ASCII case; a missing name yields the empty text.
  std::string Value(std::string_view name) const;
  void SetValue(std::string_view name, std::string_view value);

  // Every line followed by a line feed.
  std::string Text() const;

  static std::string_view NameOf(std::string_view line);
  static std::string_view ValueOf(std::string_view line);

 private:
  void Changed();
  std::vector<std::string> lines_;
};

// ASCII-only helpers shared by the data pump's parts.
std::string UpperAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string_view TrimView(std::string_view s);  // blanks and control characters

}  // namespace orv5
