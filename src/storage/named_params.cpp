/*
 * Scans the SQL once from left to right: each branch consumes one piece, appends it or its
 * replacement to the output and moves `i` past it, so that colons inside copied pieces are not
 * taken for parameters.
 */
#include "storage/named_params.h"

#include <algorithm>

#include "common/ascii.h"

namespace orv::storage {

static bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

ParsedStatement rewriteNamedParams(std::string_view sql) {
  ParsedStatement out;
  out.text.reserve(sql.size());
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {  // quoted literal or identifier: copy verbatim
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          // A doubled quote is an escaped one and does not end the literal: in 'it''s :x' the scan
          // goes on to the last quote and leaves `:x` alone.
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      end = std::min(end + 1, sql.size());
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // A block comment is copied as it is, up to its end (or the text's).
      size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
      out.text.append(sql.substr(i, end - i));
      i = end;
    } else if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      // Both colons are consumed together; otherwise the second one in `a::text` would start a
      // parameter named `text`.
      out.text.append("::");
      i += 2;
    } else if (c == ':' && i + 1 < sql.size() && isNameChar(sql[i + 1])) {
      size_t end = i + 1;
      while (end < sql.size() && isNameChar(sql[end])) ++end;
      std::string name = common::ascii::lower(sql.substr(i + 1, end - i - 1));
      auto it = std::find(out.names.begin(), out.names.end(), name);
      // Taken before push_back(), which may invalidate `it`. `:id, :Name, :ID` gives `$1, $2, $1`,
      // with the names id and name.
      size_t index = it - out.names.begin();
      if (it == out.names.end()) out.names.push_back(name);
      out.text += '$';
      out.text += std::to_string(index + 1);
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

}  // namespace orv::storage
