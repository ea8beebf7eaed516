/*
 * Puts rows of Config.GetHistory into words, as one line for a question or as a table with aligned
 * columns. Fields are read through text(), which gives an empty string for a missing or null one,
 * so an incomplete row still prints. The table is collected whole before anything is written,
 * because a column's width depends on its longest cell.
 */
#include "cli/history.h"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

namespace orv::client {
namespace {

namespace json = boost::json;

std::string text(const json::object& row, const char* field) {
  const json::value* v = row.if_contains(field);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// "root@host", or whichever of them is known.
std::string who(const json::object& row) {
  const std::string user = text(row, "User"), host = text(row, "Host");
  if (user.empty() || host.empty()) return user + host;
  return user + "@" + host;
}

// "2026-12-14T03:05:09.123Z" as "2026-12-14 03:05:09".
std::string when(const json::object& row) {
  std::string t = text(row, "Time");
  // The first 19 characters reach to the seconds, and index 10 is the T between date and time. A
  // shorter text is shown as it came.
  if (t.size() >= 19) {
    t = t.substr(0, 19);
    t[10] = ' ';
  }
  return t;
}

size_t width(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" has
  // width 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string describeChange(const json::value& value) {
  const json::object& row = value.as_object();
  std::string out = "change " + text(row, "Sequence") + " (" + text(row, "Summary");
  const std::string by = who(row);
  if (!by.empty()) out += ", by " + by;
  return out + " at " + when(row) + " UTC)";
}

void printHistory(const json::value& dataset, std::ostream& out) {
  std::vector<std::vector<std::string>> lines{
      {"#", "Time (UTC)", "By", "Function", "Rows", "Summary"}};
  for (const auto& r : dataset.at("rows").as_array()) {
    const json::object& row = r.as_object();
    std::string summary = text(row, "Summary");
    const std::string undoneBy = text(row, "UndoneBy");
    if (!undoneBy.empty()) summary += " [undone by " + undoneBy + "]";
    lines.push_back({text(row, "Sequence"), when(row), who(row), text(row, "Function"),
                     text(row, "Rows"), summary});
  }
  std::vector<size_t> widths(lines[0].size(), 0);
  for (const auto& line : lines)
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string s;
    for (size_t i = 0; i < lines[n].size(); ++i) {
      s += lines[n][i];
      // No cell is wider than its column, so the subtraction cannot wrap around. The last column
      // gets no padding, which avoids trailing blanks.
      if (i + 1 < lines[n].size()) s += std::string(widths[i] - width(lines[n][i]) + 2, ' ');
    }
    out << s << '\n';
    if (n == 0) {
      std::string rule;
      for (size_t i = 0; i < widths.size(); ++i)
        rule += std::string(widths[i], '-') + (i + 1 < widths.size() ? "  " : "");
      out << rule << '\n';
    }
  }
  // The heading is lines[0] and is no change.
  const size_t count = lines.size() - 1;
  out << "(" << count << (count == 1 ? " change)\n" : " changes)\n");
}

}  // namespace orv::client
