/*
 * Translates columns between MariaDB and the portable Column, and rewrites timestamps with an
 * offset as UTC text. On the way in, typeFromField chooses the type from result metadata, while
 * describeColumn adds the width, sign and enum values that the type's text tells. On the way out,
 * mariaTypeFor turns a Column into a type name, quoting enum values with mariaLiteral. The
 * functions share no state beyond the Column they are handed, and timestampToUtc does its calendar
 * arithmetic on day numbers, without the system's time zone.
 */
#include "datapump/connections/mariadb/types.h"

#include <cstdio>

#include "common/ascii.h"
#include "datapump/connections/schema_text.h"

namespace orv::pump {

// An empty result stands for no default. The prefix tests also take a precision, so
// current_timestamp(6) becomes CURRENT_TIMESTAMP. What is not recognised goes on in its original
// case, which matters inside a string literal.
std::string mariaDefault(const std::string& expr, bool isNull) {
  if (isNull || expr == "NULL") return "";
  std::string l = common::ascii::lower(expr);
  if (l.rfind("current_timestamp", 0) == 0 || l.rfind("now(", 0) == 0) return "CURRENT_TIMESTAMP";
  if (l == "curdate()" || l == "current_date()" || l == "current_date") return "CURRENT_DATE";
  if (l.rfind("curtime", 0) == 0 || l.rfind("current_time(", 0) == 0) return "CURRENT_TIME";
  return portableDefault(expr);
}

void typeFromField(const MYSQL_FIELD& f, Column& col) {
  bool isUnsigned = f.flags & UNSIGNED_FLAG;
  bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      col.type = ColumnType::Int;
      break;
    case MYSQL_TYPE_LONGLONG:
      col.type = isUnsigned ? ColumnType::Numeric : ColumnType::Int;
      // The largest unsigned value, 18446744073709551615, has 20 digits and exceeds a signed
      // 64-bit integer.
      if (isUnsigned) col.precision = 20, col.scale = 0;
      break;
    case MYSQL_TYPE_BIT:
      // bit(64) goes beyond a signed 64-bit integer.
      col.type = f.length >= 64 ? ColumnType::Numeric : ColumnType::Int;
      if (f.length >= 64) col.precision = 20, col.scale = 0;
      break;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      col.type = ColumnType::Numeric;
      col.scale = static_cast<int>(f.decimals);
      // The length counts the point and the sign: a signed decimal(10,2) reports 12, and 12 - 1 -
      // 1 gives 10; an unsigned one reports 11.
      col.precision = static_cast<int>(f.length) - (f.decimals ? 1 : 0) - (isUnsigned ? 0 : 1);
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      col.type = ColumnType::Real;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      col.type = ColumnType::Date;
      break;
    case MYSQL_TYPE_TIME:
      // Negative and beyond 24 hours: a PostgreSQL time cannot hold it, an interval can.
      col.type = ColumnType::Text;
      col.pgType = "interval";
      break;
    case MYSQL_TYPE_DATETIME:
      col.type = ColumnType::Timestamp;
      break;
    case MYSQL_TYPE_TIMESTAMP:
      col.type = ColumnType::TimestampTz;
      break;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      // A varchar(50) reports 200 bytes and gets length 50. An enum or set gets no length, as its
      // values are what bounds it.
      col.type = binary ? ColumnType::Blob : ColumnType::Text;
      // The protocol gives bytes: four per character in utf8mb4.
      if (!binary && !(f.flags & (ENUM_FLAG | SET_FLAG)) && f.length > 0)
        col.length = static_cast<int>(f.length / 4);
      break;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: {
      col.type = binary ? ColumnType::Blob : ColumnType::Text;
      // A json column is longtext that the server marks in its extended metadata;
      // PostgreSQL's json keeps the text as it is.
      MARIADB_CONST_STRING format{};
      if (!binary && mariadb_field_attr(&format, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 &&
          std::string_view(format.str ? format.str : "", format.length) == "json")
        col.pgType = "json";
      break;
    }
    case MYSQL_TYPE_GEOMETRY:
      col.type = ColumnType::Blob;
      col.spatial = true;
      break;
    case MYSQL_TYPE_NULL:
      col.type = ColumnType::Unknown;
      break;
    default:
      col.type = ColumnType::Text;
      break;
  }
}

// Leaves col.type alone, and intBytes too for a type that is not an integer. "int(10) unsigned"
// gives 4 bytes and isUnsigned.
void describeColumn(std::string_view dataType, std::string_view columnType, Column& col) {
  // mediumint takes 3 bytes, which no other database has: 4 hold it.
  if (dataType == "tinyint") col.intBytes = 1;
  if (dataType == "smallint" || dataType == "year") col.intBytes = 2;
  if (dataType == "mediumint" || dataType == "int") col.intBytes = 4;
  if (dataType == "bigint") col.intBytes = 8;
  col.isUnsigned = columnType.find(" unsigned") != std::string_view::npos;
  col.fixedLength = dataType == "char";
  if (dataType == "enum" || dataType == "set") {
    col.enumValues = enumValuesOf(columnType);
    col.enumSet = dataType == "set";
  }
}

// Reads the quoted list of enum('a','it''s') into a and it's. Text without a parenthesis gives no
// values, and the list ends at the first character that is not a quote where a value should start.
std::vector<std::string> enumValuesOf(std::string_view t) {
  std::vector<std::string> out;
  std::size_t i = t.find('(');
  if (i == std::string_view::npos) return out;
  for (++i; i < t.size() && t[i] == '\'';) {
    std::string v;
    for (++i; i < t.size(); ++i) {
      // Tested before the single quote, or the first half of a doubled quote would end the value.
      if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') {
        v += '\'';
        ++i;
      } else if (t[i] == '\'') {
        ++i;
        break;
      } else if (t[i] == '\\' && i + 1 < t.size()) {
        const char e = t[++i];
        v += e == 'n'   ? '\n'
             : e == 'r' ? '\r'
             : e == 't' ? '\t'
             : e == '0' ? '\0'
             : e == 'Z' ? '\x1a'
             : e == 'b' ? '\b'
                        : e;
      } else {
        v += t[i];
      }
    }
    out.push_back(std::move(v));
    if (i < t.size() && t[i] == ',') ++i;
  }
  return out;
}

// Needs no connection, unlike literal(), but relies on backslash being an escape character in the
// session; a backslash is doubled so that it reads back as one.
std::string mariaLiteral(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "''";
    else if (ch == '\\')
      out += "\\\\";
    else if (ch == '\0')
      out += "\\0";
    else
      out += ch;
  }
  return out + "'";
}

namespace {

std::string intType(int bytes) {
  // A width without a case of its own, such as 8, gets the widest type.
  switch (bytes) {
    case 1:
      return "tinyint";
    case 2:
      return "smallint";
    case 4:
      return "int";
    default:
      return "bigint";
  }
}

}  // namespace

// Goes from the most exact knowledge to the least: a given MariaDB type, enum values, json, a
// known integer width, then the general type. `key` matters where no bounded type fits, since a
// key cannot cover a whole longtext or longblob.
std::string mariaTypeFor(const Column& col, bool key) {
  if (!col.mariaType.empty()) return col.mariaType;
  if (!col.enumValues.empty()) {
    std::string t = col.enumSet ? "set(" : "enum(";
    for (std::size_t i = 0; i < col.enumValues.size(); ++i)
      t += (i ? "," : "") + mariaLiteral(col.enumValues[i]);
    return t + ")";
  }
  const std::string& pg = col.pgType;
  if (pg == "json" || pg == "jsonb") return "json";
  // The type is checked as well as the width: an unsigned bigint that typeFromField made Numeric
  // has 8 bytes too, and has to reach decimal(20,0) below.
  if (col.type == ColumnType::Int && col.intBytes > 0)
    return intType(col.intBytes) + (col.isUnsigned ? " unsigned" : "");
  if (pg == "smallint" || pg == "integer") return pg == "smallint" ? "smallint" : "int";
  if (pg == "real") return "float";
  switch (col.type) {
    case ColumnType::Int:
      return "bigint";
    case ColumnType::Real:
      return "double";
    case ColumnType::Numeric:
      // decimal holds up to 65 digits with at most 38 after the point; beyond that the
      // source's text is kept.
      if (col.precision > 0 && col.precision <= 65 && col.scale >= 0 && col.scale <= 38)
        return "decimal(" + std::to_string(col.precision) + "," + std::to_string(col.scale) + ")";
      // A negative scale (numeric(5,-2): whole hundreds) holds integers of p - s digits.
      if (col.precision > 0 && col.scale < 0 && col.precision - col.scale <= 65)
        return "decimal(" + std::to_string(col.precision - col.scale) + ",0)";
      return key ? "varchar(255)" : "longtext";
    case ColumnType::Bool:
      return "boolean";
    case ColumnType::Date:
      return "date";
    case ColumnType::Time:
      return "time(6)";
    case ColumnType::Timestamp:
      return "datetime(6)";
    case ColumnType::TimestampTz:
      return "datetime(6)";  // in UTC, the session's time zone
    case ColumnType::Blob:
      if (col.spatial) return "geometry";
      return key ? "varbinary(255)" : "longblob";
    case ColumnType::Text:
    case ColumnType::Unknown:
      // A char(n) of a source that pads it as MariaDB does (the writer clears fixedLength for
      // one that does not); MariaDB's char holds at most 255 characters.
      if (col.fixedLength && col.length > 0 && col.length <= 255 && !col.anyKind)
        return "char(" + std::to_string(col.length) + ")";
      // At four bytes a character, 16383 characters take 65532 bytes, just within MariaDB's row
      // limit of 65535.
      if (col.length > 0 && col.length <= 16383 && !col.anyKind)
        return "varchar(" + std::to_string(col.length) + ")";
      // A primary key cannot be a text column; longer values are refused, not cut.
      return key ? "varchar(255)" : "longtext";
  }
  return "longtext";
}

namespace {

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so a leap day
// comes last. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
// 719468 is 0.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: day 0 gives doe 135080, yoe 369, doy 306 and mp 10, which is
// January 1, and the last line moves 1969 on to 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Rounds down for negative numbers too, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Wants exactly n digits and fails when they would pass the end of the text; v may be half built
// then.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// `out` is left untouched on failure. A time without an offset is taken as UTC already.
bool timestampToUtc(std::string_view s, std::string& out) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  // A date the calendar lacks (a zero one among them) is not normalised into another.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays, whose 29 for February is then refused outside
  // leap years. A leap second (60) is refused as well.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] ||
      (mo == 2 && d == 29 && (y % 4 != 0 || (y % 100 == 0 && y % 400 != 0))) || h > 23 || mi > 59 ||
      se > 59)
    return false;
  std::size_t at = 19;
  std::size_t fracStart = at;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  }
  // The fraction keeps its point and its digits as written, since an offset moves whole seconds.
  std::string_view frac = s.substr(fracStart, at - fracStart);
  if (at == s.size() || s.substr(at) == "Z") {
    out.assign(s.substr(0, 10));
    out += ' ';
    out.append(s.substr(11, at - 11));
    return true;
  }
  if (s[at] != '+' && s[at] != '-') return false;
  // Takes +05, +05:30 and +05:30:15; +0530 fails for want of the colon.
  int sign = s[at] == '-' ? -1 : 1, oh = 0, om = 0, os = 0;
  if (!digits(s, at + 1, 2, oh)) return false;
  at += 3;
  if (at < s.size()) {
    if (s[at] != ':' || !digits(s, at + 1, 2, om)) return false;
    at += 3;
  }
  if (at < s.size()) {
    if (s[at] != ':' || !digits(s, at + 1, 2, os)) return false;
    at += 3;
  }
  if (at != s.size()) return false;
  // Local time is UTC plus the offset, so the offset is subtracted: 2024-03-01 01:00:00+05:30
  // becomes 2024-02-29 19:30:00.
  std::int64_t t = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - sign * (oh * 3600 + om * 60 + os);
  // Rounds down so that `rest` stays within the day before 1970: t = -1 gives day -1 and 86399
  // seconds, 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t rest = t - days * 86400;
  std::int64_t yy;
  unsigned mm, dd;
  civilFromDays(days, yy, mm, dd);
  // The offset can push a date out of four-digit years: 9999-12-31 23:59:59-01:00 falls in 10000.
  if (yy < 0 || yy > 9999) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(yy), mm, dd,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  out = buf;
  out.append(frac);
  return true;
}

}  // namespace orv::pump
