#include "datapump/connections/names.h"

#include <cctype>
#include <stdexcept>

#include "datapump/connections/string_list.h"

namespace orv5 {

static bool StartsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size() || !EqualsNoCase(s.substr(0, word.size()), word)) return false;
  if (s.size() == word.size()) return true;
  unsigned char next = static_cast<unsigned char>(s[word.size()]);
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

bool IsQuery(std::string_view sourceName) {
  std::string_view s = TrimView(sourceName);
  while (!s.empty() && s.front() == '(') s = TrimView(s.substr(1));
  return StartsWithWord(s, "select") || StartsWithWord(s, "with");
}

std::vector<std::string> SplitQualifiedName(std::string_view name) {
  std::vector<std::string> parts(1);
  bool quoted = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '"') {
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

std::string QuoteIdent(std::string_view name) {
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

static bool IsPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(first) || first == '_' || first >= 0x80)) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '$' || c >= 0x80)) return false;
  return true;
}

std::string QualifiedName(std::string_view name, bool unquoted) {
  std::string out;
  if (unquoted) {
    std::string_view rest = name;
    while (true) {
      auto dot = rest.find('.');
      std::string_view part = rest.substr(0, dot);
      if (!IsPlainIdentifier(part))
        throw std::runtime_error("Table name \"" + std::string(name) +
                                 "\" is not a plain identifier; it can only be used quoted "
                                 "(turn off NoObjectDelimiter)");
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    return std::string(name);
  }
  for (const auto& part : SplitQualifiedName(name)) {
    if (!out.empty()) out += '.';
    out += QuoteIdent(part);
  }
  return out;
}

std::string TrimQuery(std::string_view query) {
  std::string_view s = TrimView(query);
  while (!s.empty() && (s.back() == ';' || static_cast<unsigned char>(s.back()) <= ' '))
    s.remove_suffix(1);
  return std::string(s);
}

std::string TransferNamePart(std::string_view name) {
  bool plain = !name.empty() && name.find_first_of(".\"") == std::string_view::npos &&
               !IsQuery(name);
  return plain ? std::string(name) : QuoteIdent(name);
}

}  // namespace orv5
