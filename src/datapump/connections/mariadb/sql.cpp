#include "datapump/connections/mariadb/sql.h"

#include <stdexcept>

namespace orv::pump {

std::string literal(MYSQL* c, std::string_view s) {
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(c, out.data() + 1, s.data(), s.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

Rows query(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) throw std::runtime_error(errorText(c));
  Result r(mysql_store_result(c));
  Rows out;
  if (!r) {
    if (mysql_errno(c)) throw std::runtime_error(errorText(c));
    return out;
  }
  unsigned n = mysql_num_fields(r.get());
  while (MYSQL_ROW row = mysql_fetch_row(r.get())) {
    unsigned long* len = mysql_fetch_lengths(r.get());
    out.rows.emplace_back();
    out.nulls.emplace_back();
    for (unsigned i = 0; i < n; ++i) {
      out.rows.back().emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
      out.nulls.back().push_back(row[i] == nullptr);
    }
  }
  return out;
}

std::string withColumn(std::string msg, const std::vector<std::string>& names) {
  // "at row 1" counts within one statement, not the transfer's rows.
  std::size_t at = msg.rfind(" at row ");
  if (at != std::string::npos && msg.find_first_not_of("0123456789", at + 8) == std::string::npos)
    msg.erase(at);
  // "for column `db`.`t`.`c`" or "column 'c'": the last part of the reference is the column,
  // whatever the table or database is called.
  for (std::size_t at = msg.find("column "); at != std::string::npos;
       at = msg.find("column ", at + 1)) {
    std::size_t k = at + 7;
    std::string last;
    while (k < msg.size() && (msg[k] == '`' || msg[k] == '\'')) {
      std::size_t close = msg.find(msg[k], k + 1);
      if (close == std::string::npos) break;
      last = msg.substr(k + 1, close - k - 1);
      k = close + 1;
      if (k < msg.size() && msg[k] == '.') ++k;
    }
    for (const auto& name : names)
      if (!last.empty() && last == name) return "column \"" + name + "\": " + msg;
  }
  for (const auto& name : names)
    if (msg.find("'" + name + "'") != std::string::npos ||
        msg.find("`" + name + "`") != std::string::npos ||
        msg.find("." + name + "`") != std::string::npos)  // a json column's CONSTRAINT `t.j`
      return "column \"" + name + "\": " + msg;
  return msg;
}

bool rowError(unsigned err) {
  switch (err) {
    case 1048:  // column cannot be null
    case 1062:  // duplicate entry
    case 1264:  // out of range
    case 1265:  // data truncated
    case 1292:  // incorrect date/time value
    case 1366:  // incorrect integer/string value
    case 1367:  // illegal value
    case 1406:  // data too long
    case 1416:  // cannot get geometry
    case 1451:
    case 1452:  // foreign key
    case 1690:  // value out of range
    case 3140:  // invalid json
    case 4025:  // check constraint
    case 4038:  // syntax error in json text (json_valid check)
    case 1365:  // division by zero
    case 1411:  // incorrect value for function
    case 1586:  // duplicate entry for key
    case 1859:  // duplicate entry (alter)
      return true;
    default:
      return false;
  }
}

}  // namespace orv::pump
