/*
 * Keeps lines in the order they were added and reads them as name=value pairs, split at the first
 * equals sign. Lookups scan from the front, so the first matching name wins. The changing methods
 * call the handler after the lines are updated, so it sees the new content.
 */
#include "datapump/connections/string_list.h"

namespace orv::pump {

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimView(std::string_view s) {
  // Without the cast, a platform with signed char would treat UTF-8 bytes as negative and trim
  // them as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view StringList::nameOf(std::string_view line) {
  auto eq = line.find('=');
  return eq == std::string_view::npos ? line : line.substr(0, eq);
}

std::string_view StringList::valueOf(std::string_view line) {
  auto eq = line.find('=');
  // a=b=c gives b=c; a line without an equals sign has an empty value.
  return eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
}

void StringList::add(std::string line) {
  lines_.push_back(std::move(line));
  changed();
}

void StringList::clear() {
  lines_.clear();
  changed();
}

void StringList::assign(const StringList& other) {
  // Assigning a list to itself changes nothing and doesn't call the handler.
  if (&other == this) return;
  lines_ = other.lines_;
  changed();
}

std::string StringList::value(std::string_view name) const {
  for (const auto& line : lines_) {
    // A line without an equals sign is skipped even if its whole text equals the name.
    if (line.find('=') != std::string::npos && equalsNoCase(nameOf(line), name))
      return std::string(valueOf(line));
  }
  return {};
}

void StringList::setValue(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + "=" + std::string(value);
  for (auto& existing : lines_) {
    if (existing.find('=') != std::string::npos && equalsNoCase(nameOf(existing), name)) {
      // Replaced in place, so the line keeps its position but takes the caller's spelling of the
      // name.
      existing = std::move(line);
      changed();
      return;
    }
  }
  add(std::move(line));
}

std::string StringList::text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

void StringList::changed() {
  // Calling an empty std::function would throw.
  if (onChange) onChange();
}

}  // namespace orv::pump
