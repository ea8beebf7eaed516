/*
 * Finds and replaces name=value lines kept in the order they were added. A line splits at its
 * first "=", and lookups run from the front, so of two lines with the same name the earlier one
 * counts.
 */
#include "datapump/connections/name_value_list.h"

#include "common/ascii.h"

namespace orv::pump {

std::string_view trimView(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view NameValueList::nameOf(std::string_view line) {
  auto eq = line.find('=');
  return eq == std::string_view::npos ? line : line.substr(0, eq);
}

// "a=b=c" yields "b=c"; a line without "=" yields the empty text.
std::string_view NameValueList::valueOf(std::string_view line) {
  auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
}

void NameValueList::add(std::string line) {
  lines_.push_back(std::move(line));
}

std::string NameValueList::value(std::string_view name) const {
  for (const auto& line : lines_) {
    // The "=" test is needed because nameOf returns the whole line when there is none.
    if (line.find('=') != std::string::npos && common::ascii::iequals(nameOf(line), name))
      return std::string(valueOf(line));
  }
  return {};
}

void NameValueList::setValue(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + "=" + std::string(value);
  for (auto& existing : lines_) {
    if (existing.find('=') != std::string::npos && common::ascii::iequals(nameOf(existing), name)) {
      // The line keeps its place in the list but takes the caller's spelling of the name.
      existing = std::move(line);
      return;
    }
  }
  add(std::move(line));
}

}  // namespace orv::pump
