/*
 * Tells queries from table names and turns names into SQL text or unique names. qualifiedName
 * takes one of two paths: it splits the name and quotes each part, or it checks each part and
 * returns the name as given. splitQualifiedName undoes quoteIdent for a single non-empty part,
 * which lets transferNamePart quote a name and have it read back unchanged.
 */
#include "datapump/connections/names.h"

#include <cctype>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

static bool startsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size() || !common::ascii::iequals(s.substr(0, word.size()), word))
    return false;
  if (s.size() == word.size()) return true;
  unsigned char next = static_cast<unsigned char>(s[word.size()]);
  // The word must end here: "select*" matches, "selection" and "select_log" do not.
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

// Opening parentheses are skipped as well, so "( (select 1) )" counts as a query.
bool isQuery(std::string_view sourceName) {
  std::string_view s = trimView(sourceName);
  while (!s.empty() && s.front() == '(') s = trimView(s.substr(1));
  return startsWithWord(s, "select") || startsWithWord(s, "with");
}

std::vector<std::string> splitQualifiedName(std::string_view name) {
  // One part exists from the start, so an empty name ends in the empty-part error below.
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '"') {
      // A doubled quote inside quotes stands for one character: "a""b".c gives the parts a"b and
      // c.
      if (quoted && i + 1 < name.size() && name[i + 1] == '"') {
        parts.back() += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
    } else if (c == '.' && !quoted) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  if (quoted)
    throw std::runtime_error("Unbalanced double quote in name \"" + std::string(name) + "\"");
  for (const auto& p : parts)
    if (p.empty()) throw std::runtime_error("Invalid table name \"" + std::string(name) + "\"");
  return parts;
}

std::string quoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

static bool isPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  // Digits and $ may not come first; bytes from 0x80 up pass as letters.
  if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) return false;
  return true;
}

std::string qualifiedName(std::string_view name, bool unquoted) {
  std::string out;
  if (unquoted) {
    std::string_view rest = name;
    while (true) {
      auto dot = rest.find('.');
      std::string_view part = rest.substr(0, dot);
      // An empty part fails this check too, so "a..b" and "a." throw.
      if (!isPlainIdentifier(part))
        throw std::runtime_error("Table name \"" + std::string(name) +
                                 "\" is not a plain identifier; it can only be used quoted "
                                 "(turn off NoObjectDelimiter)");
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    return std::string(name);
  }
  for (const auto& part : splitQualifiedName(name)) {
    if (!out.empty()) out += '.';
    out += quoteIdent(part);
  }
  return out;
}

std::string trimQuery(std::string_view query) {
  std::string_view s = trimView(query);
  // Semicolons and blanks may alternate: "select 1 ; ;" becomes "select 1".
  while (!s.empty() && (s.back() == ';' || static_cast<unsigned char>(s.back()) <= ' '))
    s.remove_suffix(1);
  return std::string(s);
}

std::string transferNamePart(std::string_view name) {
  // A table called "select" must be quoted, since isQuery would otherwise take it for a query.
  bool plain =
      !name.empty() && name.find_first_of(".\"") == std::string_view::npos && !isQuery(name);
  return plain ? std::string(name) : quoteIdent(name);
}

// With "log" and "log_2" taken, "Log" gives "Log_3" and "log_3" is stored. The result keeps the
// case of `wanted`; only the stored key is lowered.
std::string claimName(std::set<std::string>& taken, const std::string& wanted) {
  std::string name = wanted;
  for (int n = 2; taken.count(common::ascii::lower(name)); ++n)
    name = wanted + "_" + std::to_string(n);
  taken.insert(common::ascii::lower(name));
  return name;
}

}  // namespace orv::pump
