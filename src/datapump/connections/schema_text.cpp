/*
 * Parses pieces of a column definition and builds the SQL text for a table's keys, working on
 * strings alone with no connection or shared state. On the parsing side, input that does not fit
 * leaves the column untouched or gives an empty string instead of an error. On the building side,
 * columnList() does the quoting and joining for the key clauses and for both key-order queries, so
 * the column order of a key stays the same in all of them.
 */
#include "datapump/connections/schema_text.h"

#include <charconv>

#include "common/ascii.h"
#include "datapump/connections/names.h"

namespace orv::pump {

// col.type must be set before the call, since it decides which fields are filled. For
// "numeric(10,2)" the text between the parentheses is "10,2", giving precision 10 and scale 2;
// "numeric(10)" gives scale 0.
void readTypeSize(std::string_view decl, Column& col) {
  std::size_t open = decl.find('('), close = decl.find(')', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return;
  std::string_view inside = decl.substr(open + 1, close - open - 1);
  int a = -1, b = 0;
  std::size_t comma = inside.find(',');
  std::string_view first = trimView(inside.substr(0, comma));
  // from_chars stops at the first character that is not a digit, so trailing words are ignored,
  // while a word in place of the number leaves the column as it was.
  if (std::from_chars(first.data(), first.data() + first.size(), a).ec != std::errc() || a <= 0)
    return;
  if (comma != std::string_view::npos) {
    std::string_view second = trimView(inside.substr(comma + 1));
    if (std::from_chars(second.data(), second.data() + second.size(), b).ec != std::errc()) return;
  }
  if (col.type == ColumnType::Numeric) {
    col.precision = a;
    col.scale = b;  // negative for PostgreSQL's numeric(5,-2)
  } else if (col.type == ColumnType::Text && comma == std::string_view::npos) {
    col.length = a;
  }
}

namespace {

// Length of a literal at the start of `s`, 0 when there is none.
std::size_t literalLength(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == '\'') {
    for (std::size_t i = 1; i < s.size(); ++i) {
      // A backslash means an escape to PostgreSQL without standard_conforming_strings.
      if (s[i] == '\\') return 0;
      if (s[i] != '\'') continue;
      // A doubled quote is a quote inside the text, not its end: 'it''s' is one literal of length
      // 7.
      if (i + 1 < s.size() && s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
    return 0;
  }
  std::size_t i = 0;
  if (s[i] == '-' || s[i] == '+') ++i;
  std::size_t digits = 0, points = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) {
    if (s[i] == '.')
      ++points;
    else
      ++digits;
    ++i;
  }
  // A lone sign or point has no digits, and 1.2.3 has two points; neither is a number.
  if (digits == 0 || points > 1) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i;
}

}  // namespace

std::string portableDefault(std::string_view expr) {
  std::string_view s = trimView(expr);
  // Defaults may come wrapped more than once: ((0)) becomes 0.
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')')
    s = trimView(s.substr(1, s.size() - 2));
  std::string upper = common::ascii::upper(s);
  if (upper == "CURRENT_TIMESTAMP" || upper == "NOW()" || upper == "DATETIME('NOW')")
    return "CURRENT_TIMESTAMP";
  if (upper == "CURRENT_DATE" || upper == "DATE('NOW')") return "CURRENT_DATE";
  if (upper == "CURRENT_TIME" || upper == "TIME('NOW')") return "CURRENT_TIME";
  if (upper == "TRUE" || upper == "FALSE" || upper == "NULL") return upper;
  std::size_t n = literalLength(s);
  if (n == 0) return "";
  std::string_view rest = trimView(s.substr(n));
  // PostgreSQL writes its literals with casts: 'x'::character varying, '-1'::integer.
  if (!rest.empty() &&
      (rest.substr(0, 2) != "::" || rest.find_first_of("'()") != std::string_view::npos))
    return "";
  // The cast is dropped and the quotes stay: '-1'::integer gives '-1'. A cast with parentheses,
  // such as 'x'::varchar(10), has already returned empty above.
  return std::string(s.substr(0, n));
}

std::string columnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += quoteIdent(c);
  }
  return out;
}

// Each clause starts with a comma, so the result can directly follow a column list; it is empty
// without keys.
std::string keyClauses(const TableSchema& schema) {
  std::string out;
  if (!schema.primaryKey.empty()) out += ", PRIMARY KEY (" + columnList(schema.primaryKey) + ")";
  for (const auto& ix : schema.indexes)
    if (ix.unique) out += ", UNIQUE (" + columnList(ix.columns) + ")";
  return out;
}

// `after` needs one value per key column, in the same order. Key (a, b) after (5, 7) compares as a
// row, so (5, 8) and (6, 0) follow but (5, 7) itself is not read again.
std::string keyOrderClause(const std::vector<std::string>& key,
                           const std::vector<std::int64_t>& after) {
  std::string cols = columnList(key), sql;
  if (!after.empty()) {
    std::string values;
    for (std::size_t i = 0; i < after.size(); ++i)
      values += (i ? ", " : "") + std::to_string(after[i]);
    sql = key.size() == 1 ? " WHERE " + cols + " > " + values
                          : " WHERE (" + cols + ") > (" + values + ")";
  }
  return sql + " ORDER BY " + cols;
}

// DESC applies to one column only, so each gets its own. `table` goes in as given and must already
// be quoted.
std::string highestKeySql(const std::string& table, const std::vector<std::string>& key) {
  std::string order;
  for (const auto& k : key) order += (order.empty() ? "" : ", ") + quoteIdent(k) + " DESC";
  return "SELECT " + columnList(key) + " FROM " + table + " ORDER BY " + order + " LIMIT 1";
}

}  // namespace orv::pump
