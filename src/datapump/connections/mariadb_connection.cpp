// MariaDB (and MySQL) connections through the MariaDB client library. Sources are streamed
// unbuffered through a prepared statement (binary protocol) inside a read-only snapshot;
// destinations are loaded with LOAD DATA LOCAL INFILE fed from the batch in memory by a
// local-infile handler. LOAD DATA LOCAL turns refused values into warnings, so a load that
// warns or loses rows is undone to its savepoint and the rows go again as multi-row prepared
// INSERTs, split in halves until the refused row stands alone.
//
// Every session runs in strict mode (a value is refused, never clipped), with ANSI_QUOTES
// (names are quoted as in the other databases) and NO_AUTO_VALUE_ON_ZERO (a 0 in an
// auto_increment column stays 0), and in the time zone +00:00: timestamps are read and
// written in UTC.

#include <iconv.h>
#include <mysql.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/connection.h"
#include "datapump/connections/geometry.h"
#include "datapump/connections/names.h"
#include "datapump/connections/schema_text.h"
#include "storage/mariadb_client.h"

namespace orv::pump {
namespace {

constexpr unsigned kBinaryCharset = 63;
// Setting the list replaces the session's modes as a whole, so the server's own configuration does
// not change how values are checked or names quoted.
constexpr const char* kSqlMode =
    "STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,"
    "NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO,ANSI_QUOTES";

using storage::mariadb::errorText;
using storage::mariadb::exec;
using storage::mariadb::Result;
using storage::mariadb::Statement;

// '...' with the server's escaping (ANSI_QUOTES leaves single quotes for strings).
std::string literal(MYSQL* c, std::string_view s) {
  std::string out(s.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(c, out.data() + 1, s.data(), s.size());
  out.resize(n + 1);
  out += '\'';
  return out;
}

// A small query, read whole: its rows as texts (nullopt-free: NULL is an empty text, with
// `nulls` telling them apart when asked).
struct Rows {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<bool>> nulls;
};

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

// "current_timestamp()" and friends as the pump carries them; literals as they are.
std::string mariaDefault(const std::string& expr, bool isNull) {
  if (isNull || expr == "NULL") return "";
  std::string l = ascii::lower(expr);
  if (l.rfind("current_timestamp", 0) == 0 || l.rfind("now(", 0) == 0) return "CURRENT_TIMESTAMP";
  if (l == "curdate()" || l == "current_date()" || l == "current_date") return "CURRENT_DATE";
  if (l.rfind("curtime", 0) == 0 || l.rfind("current_time(", 0) == 0) return "CURRENT_TIME";
  return portableDefault(expr);
}

// The pump's type of a result column, from the protocol's field description.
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

// The MariaDB type a created column gets; `key`: the column is part of the primary key.
std::string mariaTypeFor(const Column& col, bool key) {
  if (!col.mariaType.empty()) return col.mariaType;
  const std::string& pg = col.pgType;
  if (pg == "json" || pg == "jsonb") return "json";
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
      if (col.length > 0 && col.length <= 16383 && !col.anyKind)
        return "varchar(" + std::to_string(col.length) + ")";
      // A primary key cannot be a text column; longer values are refused, not cut.
      return key ? "varchar(255)" : "longtext";
  }
  return "longtext";
}

// --- values --------------------------------------------------------------------------

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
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

bool digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.ffffff]±HH[:MM[:SS]]" (PostgreSQL's timestamptz text) in UTC
// without the offset; a text without an offset is taken as UTC already. False when it is
// not such a text (the server then judges it).
bool timestampToUtc(std::string_view s, std::string& out) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  // A date the calendar lacks (a zero one among them) is not normalised into another.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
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
  std::string_view frac = s.substr(fracStart, at - fracStart);
  if (at == s.size() || s.substr(at) == "Z") {
    out.assign(s.substr(0, 10));
    out += ' ';
    out.append(s.substr(11, at - 11));
    return true;
  }
  if (s[at] != '+' && s[at] != '-') return false;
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
  std::int64_t t = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - sign * (oh * 3600 + om * 60 + os);
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t rest = t - days * 86400;
  std::int64_t yy;
  unsigned mm, dd;
  civilFromDays(days, yy, mm, dd);
  if (yy < 0 || yy > 9999) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(yy), mm, dd,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  out = buf;
  out.append(frac);
  return true;
}

// Names the column in a server message that quotes it ('qty' or `db`.`t`.`qty`).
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

// Server errors that belong to one row's values or keys; any other error would fail every
// row alike and ends the transfer.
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

// --- character sets ------------------------------------------------------------------

// Text of a column in a character set other than UTF-8, read as its bytes and made UTF-8 in
// the pump: the server would turn a byte without a UTF-8 counterpart into '?' without a word.
class Recoder {
 public:
  explicit Recoder(std::string charset) : charset_(std::move(charset)) {
    if (charset_ == "latin1") return;  // its own table below
    if (const char* name = iconvName(charset_)) cd_ = iconv_open("UTF-8", name);
  }
  ~Recoder() {
    if (cd_ != kNone) iconv_close(cd_);
  }
  Recoder(const Recoder&) = delete;
  Recoder& operator=(const Recoder&) = delete;

  // MariaDB's character sets the pump reads as they are.
  static bool isUtf8(const std::string& charset) {
    return charset.empty() || charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8" ||
           charset == "ascii" || charset == "binary";
  }

  // `in` as UTF-8 in `out`; false with `why` when some bytes have no UTF-8 counterpart.
  bool convert(std::string_view in, std::string& out, std::string& why) {
    out.clear();
    if (charset_ == "latin1") {
      for (unsigned char ch : in)
        appendUtf8(out, ch >= 0x80 && ch < 0xa0 ? kCp1252[ch - 0x80] : ch);
      return true;
    }
    if (cd_ == kNone) {
      // A character set without a converter: only its ASCII part is known to be the same.
      for (std::size_t k = 0; k < in.size(); ++k)
        if (static_cast<unsigned char>(in[k]) >= 0x80 || charset_ == "swe7")
          return badBytes(in, k, why);
      out.assign(in);
      return true;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 4 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t left = in.size(), room = out.size();
    char* dst = out.data();
    if (iconv(cd_, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) ||
        iconv(cd_, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1))
      return badBytes(in, in.size() - left, why);
    out.resize(out.size() - room);
    return true;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  static const char* iconvName(const std::string& cs) {
    static const std::pair<const char*, const char*> kNames[] = {{"latin2", "ISO-8859-2"},
                                                                 {"latin5", "ISO-8859-9"},
                                                                 {"latin7", "ISO-8859-13"},
                                                                 {"greek", "ISO-8859-7"},
                                                                 {"hebrew", "ISO-8859-8"},
                                                                 {"cp1250", "CP1250"},
                                                                 {"cp1251", "CP1251"},
                                                                 {"cp1256", "CP1256"},
                                                                 {"cp1257", "CP1257"},
                                                                 {"cp850", "CP850"},
                                                                 {"cp852", "CP852"},
                                                                 {"cp866", "CP866"},
                                                                 {"koi8r", "KOI8-R"},
                                                                 {"koi8u", "KOI8-U"},
                                                                 {"gbk", "GBK"},
                                                                 {"gb2312", "GB2312"},
                                                                 {"big5", "BIG5"},
                                                                 {"sjis", "SHIFT_JIS"},
                                                                 {"cp932", "CP932"},
                                                                 {"ujis", "EUC-JP"},
                                                                 {"eucjpms", "EUC-JP-MS"},
                                                                 {"euckr", "EUC-KR"},
                                                                 {"tis620", "TIS-620"},
                                                                 {"ucs2", "UCS-2BE"},
                                                                 {"utf16", "UTF-16BE"},
                                                                 {"utf16le", "UTF-16LE"},
                                                                 {"utf32", "UTF-32BE"},
                                                                 {"armscii8", "ARMSCII-8"},
                                                                 {"geostd8", "GEORGIAN-PS"},
                                                                 {"macroman", "MACINTOSH"},
                                                                 {"macce", "MAC-CENTRALEUROPE"}};
    for (const auto& [maria, name] : kNames)
      if (cs == maria) return name;
    return nullptr;
  }

  bool badBytes(std::string_view in, std::size_t at, std::string& why) const {
    std::string shown;
    appendHex(shown, in.substr(at, 4));
    why = "the bytes from byte " + std::to_string(at + 1) + " (" + shown + ") are not " + charset_ +
          " text with a UTF-8 form";
    return false;
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // MariaDB's latin1 is Windows-1252 with its five unassigned bytes kept as the C1 controls.
  static constexpr std::uint16_t kCp1252[32] = {
      0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
      0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178};

  std::string charset_;
  iconv_t cd_ = kNone;
};

// --- reading -------------------------------------------------------------------------

class MariaReader : public RowReader {
 public:
  MariaReader(MYSQL* c, const std::string& sourceName, bool unquoted) : c_(c) {
    bool fromQuery = isQuery(sourceName);
    what_ = std::string(fromQuery ? "Source query \"" : "Source table \"") + sourceName + "\"";
    sql_ =
        fromQuery ? trimQuery(sourceName) : "SELECT * FROM " + qualifiedName(sourceName, unquoted);
    try {
      // One snapshot for the whole read; a source is only read.
      exec(c_, "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
      inTxn_ = true;
      // The columns, from the prepared statement, without running it.
      Statement guard = storage::mariadb::newStatement(c_);
      MYSQL_STMT* st = guard.get();
      if (mysql_stmt_prepare(st, sql_.data(), sql_.size()) != 0)
        throw std::runtime_error(mysql_stmt_error(st));
      Result r(mysql_stmt_result_metadata(st));
      if (!r) throw std::runtime_error("the statement returns no rows");
      describe(r.get());
      if (!fromQuery) {
        table_ = qualifiedName(sourceName, unquoted);
        std::vector<std::string> parts = splitQualifiedName(sourceName);
        readSchema(parts.size() > 1 ? parts[parts.size() - 2] : "", parts.back());
        rowKey_ = RowKey(columns_, hasSchema_ ? &schema_ : nullptr);
        selectList_ = selectList();
        if (selectList_ != "*") sql_ = "SELECT " + selectList_ + " FROM " + table_;
      }
    } catch (const std::exception& e) {
      finish();
      throw std::runtime_error(what_ + " cannot be read: " + e.what());
    }
  }

  ~MariaReader() override { finish(true); }

  const std::vector<Column>& columns() const override { return columns_; }
  const TableSchema* schema() const override { return hasSchema_ ? &schema_ : nullptr; }
  std::int64_t rowEstimate() const override { return estimate_; }

  bool readInKeyOrder(const std::vector<std::int64_t>& after) override {
    if (table_.empty() || schema_.primaryKey.empty() || started_) return false;
    sql_ = "SELECT " + selectList_ + " FROM " + table_ + keyOrderClause(schema_.primaryKey, after);
    return true;
  }

  bool next(RowBatch& batch) override {
    if (!started_) {
      started_ = true;
      start();
    }
    if (!st_) return false;
    const std::size_t n = columns_.size();
    std::string why;
    while (!batch.full()) {
      int rc = mysql_stmt_fetch(st_.get());
      if (rc == MYSQL_NO_DATA) {
        finish();
        return false;
      }
      if (rc == MYSQL_DATA_TRUNCATED) {
        fetchLongValues();
      } else if (rc != 0) {
        std::string msg = mysql_stmt_error(st_.get());
        finish();
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + msg);
      }
      Cell* cells = batch.addRow(++rowNo_);
      std::size_t badColumn = n;
      std::string refusal;
      auto refuse = [&](std::size_t i) {
        if (badColumn < n) return;
        badColumn = i;
        refusal = "column \"" + columns_[i].name + "\": " + why;
      };
      for (std::size_t i = 0; i < n; ++i) {
        Slot& s = slots_[i];
        if (s.null) continue;
        Cell& cell = cells[i];
        switch (kinds_[i]) {
          case Kind::Int:
            cell.kind = ValueKind::Int;
            cell.i = s.i;
            break;
          case Kind::Bits:
            // The bits come as big-endian bytes.
            s.u = 0;
            for (unsigned long k = 0; k < s.len; ++k)
              s.u = s.u << 8 | static_cast<unsigned char>(s.buf[k]);
            [[fallthrough]];
          case Kind::UInt:
            if (s.u <= static_cast<std::uint64_t>(INT64_MAX)) {
              cell.kind = ValueKind::Int;
              cell.i = static_cast<std::int64_t>(s.u);
            } else {
              char digits[24];
              int len = std::snprintf(digits, sizeof digits, "%llu",
                                      static_cast<unsigned long long>(s.u));
              batch.setBytes(cell, ValueKind::Text, digits, static_cast<std::size_t>(len));
            }
            break;
          case Kind::Double:
            cell.kind = ValueKind::Real;
            cell.d = s.d;
            break;
          case Kind::Float: {
            // The float as the shortest text that reads back as it, taken as a double: 1.1,
            // as the server shows it, not 1.100000023841858.
            char text[32];
            auto r = std::to_chars(text, text + sizeof text, s.f);
            cell.kind = ValueKind::Real;
            parseDouble(std::string_view(text, static_cast<std::size_t>(r.ptr - text)), cell.d);
            break;
          }
          case Kind::Blob:
            batch.setBytes(cell, ValueKind::Blob, s.buf.data(), s.len);
            break;
          case Kind::Utc: {
            // The session's time zone is UTC; the offset makes the text a timestamptz. A zero
            // date is no moment in any zone and stays as it is.
            const bool zero = s.len >= 10 && std::memcmp(s.buf.data(), "0000-00-00", 10) == 0;
            char* p = batch.reserveBytes(cell, ValueKind::Text, s.len + (zero ? 0 : 3));
            std::memcpy(p, s.buf.data(), s.len);
            if (!zero) std::memcpy(p + s.len, "+00", 3);
            break;
          }
          case Kind::Geometry:
            if (!mariaGeometryToEwkb(std::string_view(s.buf.data(), s.len), scratch_, why)) {
              refuse(i);
              break;
            }
            batch.setBytes(cell, ValueKind::Blob, scratch_.data(), scratch_.size());
            break;
          case Kind::Recode:
            if (!recoders_[i]->convert(std::string_view(s.buf.data(), s.len), scratch_, why)) {
              refuse(i);
              break;
            }
            batch.setBytes(cell, ValueKind::Text, scratch_.data(), scratch_.size());
            break;
          case Kind::Text:
            batch.setBytes(cell, ValueKind::Text, s.buf.data(), s.len);
            break;
        }
      }
      if (badColumn < n) {
        // The other columns were read on, so that the key can name the row.
        std::string key = rowKey_.text(batch, batch.rows() - 1);
        batch.dropLastRow();
        batch.readErrors.push_back({rowNo_, std::move(refusal), std::move(key)});
      }
    }
    return true;
  }

 private:
  // How a column is fetched: numbers in binary, everything else as the text the client
  // library makes of it (decimals, dates and times as the server writes them).
  enum class Kind : std::uint8_t {
    Int,
    UInt,
    Bits,
    Double,
    Float,
    Blob,
    Geometry,
    Utc,
    Recode,
    Text
  };

  struct Slot {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    float f = 0;
    std::vector<char> buf;
    unsigned long len = 0;
    my_bool null = 0;
    my_bool error = 0;
  };

  // Runs the statement with the binary protocol; rows are read from the server as they are
  // fetched (no mysql_stmt_store_result), so nothing is held but the batch.
  void start() {
    st_.reset(mysql_stmt_init(c_));
    if (!st_) throw std::runtime_error(what_ + " cannot be read: out of memory");
    std::string msg;
    if (mysql_stmt_prepare(st_.get(), sql_.data(), sql_.size()) != 0 ||
        mysql_stmt_execute(st_.get()) != 0)
      msg = mysql_stmt_error(st_.get());
    else if (mysql_stmt_field_count(st_.get()) != columns_.size())
      msg = "its columns changed while it was read";
    if (msg.empty()) {
      binds_.assign(columns_.size(), MYSQL_BIND{});
      slots_.assign(columns_.size(), Slot{});
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        MYSQL_BIND& b = binds_[i];
        Slot& s = slots_[i];
        b.is_null = &s.null;
        b.error = &s.error;
        b.length = &s.len;
        switch (kinds_[i]) {
          case Kind::Int:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &s.i;
            break;
          case Kind::UInt:
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = 1;
            b.buffer = &s.u;
            break;
          case Kind::Double:
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &s.d;
            break;
          case Kind::Float:
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &s.f;
            break;
          default:
            // Room for a short value; a longer one is fetched on its own and grows it.
            s.buf.resize(std::clamp<std::size_t>(byteLength_[i] + 1, 64, 64 * 1024));
            b.buffer_type =
                kinds_[i] == Kind::Text || kinds_[i] == Kind::Utc || kinds_[i] == Kind::Recode
                    ? MYSQL_TYPE_STRING
                    : MYSQL_TYPE_BLOB;
            b.buffer = s.buf.data();
            b.buffer_length = s.buf.size();
            break;
        }
      }
      if (mysql_stmt_bind_result(st_.get(), binds_.data()) != 0) msg = mysql_stmt_error(st_.get());
    }
    if (!msg.empty()) {
      finish();
      throw std::runtime_error(what_ + " cannot be read: " + msg);
    }
  }

  // After a fetch that reported truncation: the values longer than their buffer, whole.
  void fetchLongValues() {
    bool grown = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.null || s.buf.empty() || s.len <= s.buf.size()) continue;
      s.buf.resize(s.len);
      binds_[i].buffer = s.buf.data();
      binds_[i].buffer_length = s.buf.size();
      if (mysql_stmt_fetch_column(st_.get(), &binds_[i], static_cast<unsigned>(i), 0) != 0)
        throw std::runtime_error("Reading source row " + std::to_string(rowNo_ + 1) +
                                 " failed: " + mysql_stmt_error(st_.get()));
      grown = true;
    }
    if (grown) mysql_stmt_bind_result(st_.get(), binds_.data());
  }

  void describe(MYSQL_RES* r) {
    unsigned n = mysql_num_fields(r);
    MYSQL_FIELD* fields = mysql_fetch_fields(r);
    for (unsigned i = 0; i < n; ++i) {
      const MYSQL_FIELD& f = fields[i];
      Column col;
      col.name.assign(f.name, f.name_length);
      typeFromField(f, col);
      col.declType = columnTypeName(col.type);
      Kind k = Kind::Text;
      if (f.type == MYSQL_TYPE_BIT)
        k = Kind::Bits;
      else if (f.type == MYSQL_TYPE_LONGLONG && (f.flags & UNSIGNED_FLAG))
        k = Kind::UInt;
      else if (col.type == ColumnType::Int)
        k = Kind::Int;
      else if (f.type == MYSQL_TYPE_FLOAT)
        k = Kind::Float;
      else if (col.type == ColumnType::Real)
        k = Kind::Double;
      else if (col.spatial)
        k = Kind::Geometry;
      else if (col.type == ColumnType::Blob)
        k = Kind::Blob;
      else if (col.type == ColumnType::TimestampTz)
        k = Kind::Utc;
      kinds_.push_back(k);
      byteLength_.push_back(f.length);
      columns_.push_back(std::move(col));
    }
  }

  // Column details, keys, indexes and foreign keys from information_schema.
  void readSchema(const std::string& schemaName, const std::string& table) {
    std::string db = schemaName.empty() ? "DATABASE()" : literal(c_, schemaName);
    std::string tbl = literal(c_, table);
    Rows cols = query(c_,
                      "SELECT COLUMN_NAME, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLUMN_TYPE, "
                      "NUMERIC_PRECISION, NUMERIC_SCALE, CHARACTER_MAXIMUM_LENGTH, DATA_TYPE, "
                      "CHARACTER_SET_NAME "
                      "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                          db + " AND TABLE_NAME = " + tbl + " ORDER BY ORDINAL_POSITION");
    if (cols.rows.empty()) return;
    hasSchema_ = true;
    recoders_.resize(columns_.size());
    for (std::size_t r = 0; r < cols.rows.size(); ++r) {
      const auto& row = cols.rows[r];
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        Column& col = columns_[i];
        if (col.name != row[0]) continue;
        if (col.type == ColumnType::Text && kinds_[i] == Kind::Text && !Recoder::isUtf8(row[9])) {
          kinds_[i] = Kind::Recode;
          recoders_[i] = std::make_unique<Recoder>(row[9]);
        }
        col.notNull = row[1] == "NO";
        col.defaultValue = mariaDefault(row[2], cols.nulls[r][2]);
        col.autoIncrement = ascii::lower(row[3]).find("auto_increment") != std::string::npos;
        col.declType = row[4];
        // MariaDB shows a json column as longtext; its metadata says json.
        col.mariaType = col.pgType == "json" && row[4] == "longtext" ? "json" : row[4];
        if (col.type == ColumnType::Numeric && row[8] == "decimal") {
          col.precision = std::atoi(row[5].c_str());
          col.scale = std::atoi(row[6].c_str());
        }
        if (col.type == ColumnType::Text && (row[8] == "varchar" || row[8] == "char"))
          col.length = std::atoi(row[7].c_str());
        else if (col.type == ColumnType::Text)
          col.length = -1;
      }
    }
    Rows ix = query(c_,
                    "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME, INDEX_TYPE FROM "
                    "information_schema.STATISTICS "
                    "WHERE TABLE_SCHEMA = " +
                        db + " AND TABLE_NAME = " + tbl +
                        " ORDER BY INDEX_NAME = 'PRIMARY' DESC, INDEX_NAME, SEQ_IN_INDEX");
    for (const auto& row : ix.rows) {
      if (row[0] == "PRIMARY") {
        schema_.primaryKey.push_back(row[2]);
        continue;
      }
      if (schema_.indexes.empty() || schema_.indexes.back().name != row[0])
        schema_.indexes.push_back({row[0], row[1] == "0", {}, row[3] == "FULLTEXT"});
      schema_.indexes.back().columns.push_back(row[2]);
    }
    Rows fk = query(c_,
                    "SELECT CONSTRAINT_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, "
                    "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE "
                    "WHERE TABLE_SCHEMA = " +
                        db + " AND TABLE_NAME = " + tbl +
                        " AND REFERENCED_TABLE_NAME IS NOT NULL "
                        "ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION");
    for (const auto& row : fk.rows) {
      if (schema_.foreignKeys.empty() || schema_.foreignKeys.back().name != row[0])
        schema_.foreignKeys.push_back({row[0], {}, row[2], {}});
      schema_.foreignKeys.back().columns.push_back(row[1]);
      schema_.foreignKeys.back().refColumns.push_back(row[3]);
    }
    Rows est =
        query(c_, "SELECT TABLE_ROWS FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                      " AND TABLE_NAME = " + tbl);
    if (!est.rows.empty() && !est.nulls[0][0]) estimate_ = std::atoll(est.rows[0][0].c_str());
    if (estimate_ <= 0) estimate_ = -1;
  }

  // The columns in order, a column to recode as its bytes: "*" when there is none.
  std::string selectList() const {
    if (std::find(kinds_.begin(), kinds_.end(), Kind::Recode) == kinds_.end()) return "*";
    std::string list;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string name = quoteIdent(columns_[i].name);
      list += (i ? ", " : "") +
              (kinds_[i] == Kind::Recode ? "CAST(" + name + " AS BINARY) AS " + name : name);
    }
    return list;
  }

  // `early`: the rows are left unread (the run failed or was cancelled).
  void finish(bool early = false) {
    if (st_) {
      // Closing a statement with rows still coming reads all that the server still sends;
      // a source left part-way has its connection cut instead, which ends the read at once.
      if (early) mariadb_cancel(c_);
      st_.reset();
    }
    if (inTxn_) {
      inTxn_ = false;
      mysql_rollback(c_);
    }
  }

  MYSQL* c_;
  std::string sql_, what_, table_;
  std::vector<Column> columns_;
  std::vector<Kind> kinds_;
  TableSchema schema_;
  bool hasSchema_ = false;
  RowKey rowKey_;  // names the rows refused while reading
  std::int64_t estimate_ = -1;
  std::int64_t rowNo_ = 0;
  bool started_ = false;
  bool inTxn_ = false;
  Statement st_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Slot> slots_;
  std::vector<unsigned long> byteLength_;           // of each column, as the protocol gives it
  std::vector<std::unique_ptr<Recoder>> recoders_;  // of each Kind::Recode column
  std::string selectList_ = "*";
  std::string scratch_;
};

// --- writing -------------------------------------------------------------------------

// A foreign key of a created table, added once every table is loaded.
struct PendingKey {
  std::string table;   // as the project names it
  std::string object;  // for the log line when the server refuses it
  std::string sql;
};

class MariaWriter : public RowWriter {
 public:
  MariaWriter(MYSQL* c, const std::string& tableName, const std::vector<Column>& source,
              const WriteOptions& options, bool unquoted, std::vector<PendingKey>& foreignKeys)
      : c_(c), source_(source), name_(tableName), rowKey_(options.rowKey) {
    table_ = qualifiedName(tableName, unquoted);
    std::vector<std::string> parts = splitQualifiedName(tableName);
    std::string db = parts.size() > 1 ? literal(c_, parts[parts.size() - 2]) : "DATABASE()";
    try {
      Rows exists = query(c_, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                                  " AND TABLE_NAME = " + literal(c_, parts.back()));
      if (exists.rows.empty()) {
        if (!options.createTables)
          throw std::runtime_error("Destination table \"" + tableName +
                                   "\" does not exist; create it first or set the option "
                                   "CREATE_TABLES to 1");
        create(source, options.schema, unquoted, foreignKeys);
      } else if (options.completeSchema && options.schema) {
        queueIndexesAndKeys(*options.schema, unquoted, true, foreignKeys);
      }
      if (options.emptyTables) exec(c_, "DELETE FROM " + table_);
      std::string probe = "SELECT * FROM " + table_ + " LIMIT 0";
      if (mysql_real_query(c_, probe.data(), probe.size()) != 0)
        throw std::runtime_error(errorText(c_));
      Result r(mysql_store_result(c_));
      if (!r) throw std::runtime_error(errorText(c_));
      std::vector<std::string> names;
      MYSQL_FIELD* f = mysql_fetch_fields(r.get());
      for (unsigned i = 0; i < mysql_num_fields(r.get()); ++i)
        names.emplace_back(f[i].name, f[i].name_length);
      auto map = matchColumns(source, names, tableName);
      // The server computes a generated column and refuses a value for it.
      std::vector<std::string> generated;
      if (!createdTable_) {
        Rows g = query(c_,
                       "SELECT COLUMN_NAME, EXTRA FROM information_schema.COLUMNS WHERE "
                       "TABLE_SCHEMA = " +
                           db + " AND TABLE_NAME = " + literal(c_, parts.back()) +
                           " AND EXTRA LIKE '%GENERATED%'");
        for (const auto& row : g.rows) {
          generated.push_back(row[0]);
          if (std::find(map.begin(), map.end(),
                        static_cast<std::size_t>(std::find(names.begin(), names.end(), row[0]) -
                                                 names.begin())) != map.end())
            leftOut(tableName, "column \"" + row[0] + "\"",
                    "the destination generates its values (" + ascii::lower(row[1]) + ")");
        }
      }
      // A bit column reads text as its bytes: its numbers go through a variable.
      std::string cols, loadCols, bitSets;
      insertRow_ = "(";
      for (std::size_t i = 0; i < map.size(); ++i) {
        if (std::find(generated.begin(), generated.end(), names[map[i]]) != generated.end())
          continue;
        const std::string col = quoteIdent(names[map[i]]);
        const MYSQL_FIELD& fd = f[map[i]];
        bool bit = fd.type == MYSQL_TYPE_BIT;
        const bool first = colNames_.empty();
        cols += (first ? "" : ", ") + col;
        loadCols += (first ? "" : ", ") + (bit ? "@v" + std::to_string(i) : col);
        if (bit)
          bitSets += (bitSets.empty() ? " SET " : ", ") + col + " = CAST(@v" + std::to_string(i) +
                     " AS UNSIGNED)";
        insertRow_ += std::string(first ? "" : ",") + (bit ? "CAST(? AS UNSIGNED)" : "?");
        colNames_.push_back(names[map[i]]);
        sourceIndex_.push_back(i);
        // A text with an offset (a timestamptz, or CSV text) is a moment: stored in UTC.
        utc_.push_back(fd.type == MYSQL_TYPE_DATETIME || fd.type == MYSQL_TYPE_TIMESTAMP);
        checks_.push_back(checkFor(fd));
        fraction_.push_back(static_cast<int>(fd.decimals));
      }
      insertRow_ += ")";
      loadSql_ = "LOAD DATA LOCAL INFILE 'orv5_rows' INTO TABLE " + table_ +
                 " CHARACTER SET binary FIELDS TERMINATED BY '\\t' ENCLOSED BY '' ESCAPED BY "
                 "'\\\\' LINES TERMINATED BY '\\n' STARTING BY '' (" +
                 loadCols + ")" + bitSets;
      insertHead_ = "INSERT INTO " + table_ + " (" + cols + ") VALUES ";
    } catch (...) {
      rollback();
      throw;
    }
  }

  ~MariaWriter() override {
    try {
      rollback();
    } catch (...) {
    }
  }

  void finish() override {
    // An index build commits in MariaDB; it comes after the last rows, before the final
    // commit, as for the other databases. Each is built on its own, so that one the server
    // refuses leaves the others.
    for (const auto& [object, sql] : indexSql_)
      if (mysql_real_query(c_, sql.data(), sql.size()) != 0) {
        const unsigned err = mysql_errno(c_);
        if (err == 2006 || err == 2013)
          throw std::runtime_error("Connection to the destination was lost: " + errorText(c_));
        leftOut(name_, object, errorText(c_));
      }
    indexSql_.clear();
  }

  std::int64_t write(const RowBatch& batch, std::size_t from, std::size_t to,
                     RowErrorSink& sink) override {
    if (to <= from) return 0;
    batch_ = &batch;
    from_ = from;
    sink_ = &sink;
    const std::size_t n = to - from;
    buf_.clear();
    rowEnd_.clear();
    bad_.assign(n, 0);
    dirty_ = true;
    // With LOAD DATA the rows are encoded as the server asks for them, so that it loads
    // one part while the next is being encoded.
    std::int64_t good = 0;
    if (useLoad_ && load(good)) return good;
    while (rowEnd_.size() < n) encodeNext();
    return insert(0, n, sink);
  }

  void commit() override {
    if (mysql_commit(c_) != 0) throw std::runtime_error("Commit failed: " + errorText(c_));
    dirty_ = false;
    committed_ = true;
  }

  void rollback() override {
    if (dirty_ || !committed_) mysql_rollback(c_);
    dirty_ = false;
    // CREATE TABLE commits by itself in MariaDB: a table created by a transfer that never
    // committed is dropped again.
    if (createdTable_ && !committed_ && !dropped_) {
      dropped_ = true;
      std::string drop = "DROP TABLE IF EXISTS " + table_;
      mysql_real_query(c_, drop.data(), drop.size());
    }
  }

 private:
  void create(const std::vector<Column>& source, const TableSchema* schema, bool unquoted,
              std::vector<PendingKey>& foreignKeys) {
    std::vector<std::string> pk = schema ? schema->primaryKey : std::vector<std::string>{};
    auto inKey = [&](const std::string& name) {
      return std::find(pk.begin(), pk.end(), name) != pk.end();
    };
    std::vector<std::string> columns;                           // each column's definition
    std::vector<std::pair<std::string, std::string>> defaults;  // column, default
    std::vector<std::string> uniques;
    for (std::size_t i = 0; i < source.size(); ++i) {
      const Column& col = source[i];
      std::string type = mariaTypeFor(col, inKey(col.name));
      columns.push_back(quoteIdent(col.name) + " " + type);
      if (col.notNull) columns.back() += " NOT NULL";
      std::string dflt = col.defaultValue;
      if (dflt == "CURRENT_DATE" || dflt == "CURRENT_TIME") dflt = "(" + dflt + ")";
      bool textual =
          type.find("text") != std::string::npos || type.find("blob") != std::string::npos;
      // MariaDB takes literal defaults of text and blob columns only as expressions.
      if (!dflt.empty() && textual && dflt[0] == '\'') dflt = "(" + dflt + ")";
      // AUTO_INCREMENT needs the column to lead a key: the primary key's first column here.
      if (col.autoIncrement && !pk.empty() && pk[0] == col.name &&
          (col.type == ColumnType::Int || type.find("int") != std::string::npos))
        columns.back() += " AUTO_INCREMENT";
      defaults.emplace_back(col.name, col.autoIncrement ? "" : dflt);
    }
    std::string keys;
    if (schema) {
      if (!schema->primaryKey.empty())
        keys += ", PRIMARY KEY (" + columnList(schema->primaryKey) + ")";
      for (const auto& ix : schema->indexes)
        if (ix.unique) uniques.push_back(columnList(ix.columns));
      queueIndexesAndKeys(*schema, unquoted, false, foreignKeys);
    }
    auto ddl = [&](bool withDefaults, bool withUniques) {
      std::string cols;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        cols += (i ? ", " : "") + columns[i];
        if (withDefaults && !defaults[i].second.empty()) cols += " DEFAULT " + defaults[i].second;
      }
      cols += keys;
      if (withUniques)
        for (const auto& u : uniques) cols += ", UNIQUE (" + u + ")";
      return "CREATE TABLE " + table_ + " (" + cols +
             ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_nopad_bin";
    };
    const std::string full = ddl(true, true);
    if (mysql_real_query(c_, full.data(), full.size()) != 0) {
      // MariaDB commits DDL at once: the table is made without what may be refused, then
      // each default and unique constraint is added on its own, so that one the server
      // refuses is left out and the rows still load.
      const std::string first = errorText(c_);
      exec(c_, ddl(false, false));
      createdTable_ = true;
      for (const auto& [column, dflt] : defaults) {
        if (dflt.empty()) continue;
        const std::string sql = "ALTER TABLE " + table_ + " ALTER COLUMN " + quoteIdent(column) +
                                " SET DEFAULT " + dflt;
        if (mysql_real_query(c_, sql.data(), sql.size()) != 0)
          leftOut(name_, "default " + dflt + " of column \"" + column + "\"", errorText(c_));
      }
      for (const auto& u : uniques) {
        const std::string sql = "ALTER TABLE " + table_ + " ADD UNIQUE (" + u + ")";
        if (mysql_real_query(c_, sql.data(), sql.size()) != 0)
          leftOut(name_, "unique constraint (" + u + ")", errorText(c_));
      }
      return;
    }
    createdTable_ = true;
  }

  // Index columns of a text or blob type need a prefix length in MariaDB.
  std::string indexColumns(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& name : columns) {
      if (!out.empty()) out += ", ";
      out += quoteIdent(name);
      for (const auto& col : source_)
        if (col.name == name) {
          std::string t = mariaTypeFor(col, false);
          if (t.find("text") != std::string::npos || t.find("blob") != std::string::npos ||
              t == "json")
            out += "(255)";
        }
    }
    return out;
  }

  void queueIndexesAndKeys(const TableSchema& schema, bool unquoted, bool missingOnly,
                           std::vector<PendingKey>& foreignKeys) {
    for (const auto& ix : schema.indexes) {
      if (ix.unique && !ix.fullText) continue;
      // A foreign key of the same columns brings its own index.
      bool fkIndex = false;
      for (const auto& fk : schema.foreignKeys)
        fkIndex = fkIndex || (fk.columns == ix.columns && !ix.fullText);
      if (fkIndex || (missingOnly && hasIndexOn(ix.columns))) continue;
      // A full-text index takes whole text columns, without prefix lengths.
      indexSql_.push_back({"index " + quoteIdent(ix.name) + " (" + columnList(ix.columns) + ")",
                           std::string(ix.fullText ? "CREATE FULLTEXT INDEX " : "CREATE INDEX ") +
                               quoteIdent(ix.name) + " ON " + table_ + " (" +
                               (ix.fullText ? columnList(ix.columns) : indexColumns(ix.columns)) +
                               ")"});
    }
    for (const auto& fk : schema.foreignKeys) {
      if (missingOnly && hasForeignKeyOn(fk.columns)) continue;
      const std::string cols = columnList(fk.columns), refCols = columnList(fk.refColumns);
      foreignKeys.push_back({name_,
                             "foreign key (" + cols + ") references " + quoteIdent(fk.refTable) +
                                 " (" + refCols + ")",
                             "ALTER TABLE " + table_ + " ADD FOREIGN KEY (" + cols +
                                 ") REFERENCES " + qualifiedName(fk.refTable, unquoted) + " (" +
                                 refCols + ")"});
    }
  }

  std::string columnsOf(const char* view, const char* nameCol, const char* extra) {
    Rows r = query(c_, std::string("SELECT ") + nameCol + ", GROUP_CONCAT(COLUMN_NAME ORDER BY " +
                           extra + " SEPARATOR '\\n') FROM information_schema." + view +
                           " WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                           literal(c_, splitQualifiedName(table_).back()) + " GROUP BY " + nameCol);
    std::string all;
    for (const auto& row : r.rows) all += "\x01" + row[1] + "\x01";
    return all;
  }

  bool hasIndexOn(const std::vector<std::string>& columns) {
    std::string want = "\x01";
    for (std::size_t i = 0; i < columns.size(); ++i) want += (i ? "\n" : "") + columns[i];
    return columnsOf("STATISTICS", "INDEX_NAME", "SEQ_IN_INDEX").find(want + "\x01") !=
           std::string::npos;
  }

  bool hasForeignKeyOn(const std::vector<std::string>& columns) {
    std::string want = "\x01";
    for (std::size_t i = 0; i < columns.size(); ++i) want += (i ? "\n" : "") + columns[i];
    return columnsOf("KEY_COLUMN_USAGE", "CONSTRAINT_NAME", "ORDINAL_POSITION")
               .find(want + "\x01") != std::string::npos;
  }

  bool fail(std::size_t col, const std::string& what) {
    error_ = "column \"" + colNames_[col] + "\": " + what;
    return false;
  }

  // Values that MariaDB changes without a word even in strict mode: a text or real with a
  // fraction rounded into an integer column, a two-digit year read as 1970-2069, fractional
  // seconds beyond a column's digits cut off.
  // A date or time with a UTC offset would lose it, and a geometry needs MariaDB's own form.
  enum class Check : std::uint8_t { None, Integer, Year, Fraction, Date, Geometry };

  static Check checkFor(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
        return Check::Integer;
      case MYSQL_TYPE_YEAR:
        return Check::Year;
      case MYSQL_TYPE_TIME:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        return Check::Fraction;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_NEWDATE:
        return Check::Date;
      case MYSQL_TYPE_GEOMETRY:
        return Check::Geometry;
      default:
        return Check::None;
    }
  }

  static bool allDigits(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  }

  // Checks (and for a whole real, rewrites) value `v` of column i.
  bool checkValue(std::size_t i, const Cell& cell, std::string& v) {
    if ((checks_[i] == Check::Date || (checks_[i] == Check::Fraction && !utc_[i])) &&
        cell.kind == ValueKind::Text && hasOffset(v, checks_[i] == Check::Date))
      return fail(i, "\"" + v + "\" has a UTC offset, which a " +
                         (checks_[i] == Check::Date ? "date" : "time") + " column cannot keep");
    if (checks_[i] == Check::Date) return true;
    if (checks_[i] == Check::Fraction) {
      std::size_t colon = v.rfind(':'), dot = v.rfind('.');
      if (colon == std::string::npos || dot == std::string::npos || dot < colon) return true;
      std::size_t end = v.find_first_not_of("0123456789", dot + 1);
      std::string_view frac(v.data() + dot + 1,
                            (end == std::string::npos ? v.size() : end) - dot - 1);
      std::size_t keep = static_cast<std::size_t>(fraction_[i]);
      if (frac.size() > keep && frac.find_first_not_of('0', keep) != std::string_view::npos)
        return fail(i, "\"" + v + "\" has more fractional digits than the column's " +
                           std::to_string(keep));
      return true;
    }
    if (cell.kind == ValueKind::Real) {
      if (cell.d != std::floor(cell.d)) return fail(i, v + " is not an integer");
      // A whole double prints exactly as digits (beyond a bigint the server refuses it).
      if (std::fabs(cell.d) < 1e20) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%.0f", cell.d);
        v = digits;
      }
    } else if (cell.kind == ValueKind::Text && !allDigits(v)) {
      return fail(i, "\"" + v + "\" is not an integer");
    }
    if (checks_[i] == Check::Year) {
      std::int64_t y = 0;
      parseInt64(v, y);
      if (y == 0) {
        v = "0000";  // "0" would be read as 2000
      } else if (y > 0 && y < 100) {
        return fail(i, v + " is not a year of four digits (MariaDB reads it as " +
                           std::to_string(y < 70 ? 2000 + y : 1900 + y) + ")");
      }
    }
    return true;
  }

  // A date ("2024-01-01+02") or time ("10:00:00-05:30", "10:00Z") text followed by an offset.
  static bool hasOffset(std::string_view v, bool date) {
    std::size_t at = 10;
    if (!date) {
      at = !v.empty() && v[0] == '-' ? 1 : 0;
      at = v.find_first_not_of("0123456789:. ", at);
    }
    return at < v.size() && (v[at] == '+' || v[at] == '-' || v[at] == 'Z' || v[at] == 'z');
  }

  // A geometry value as MariaDB's stored form: EWKB or WKB bytes, or their "\x" hex text.
  bool geometryValue(std::size_t i, const Cell& cell, std::string_view bytes, std::string& v) {
    std::string_view wkb = bytes;
    if (cell.kind == ValueKind::Text) {
      if (!decodeHexBytes(bytes, hex_))
        return fail(i, "a geometry takes WKB, not the text \"" + std::string(bytes.substr(0, 40)) +
                           (bytes.size() > 40 ? "..." : "") + "\"");
      wkb = hex_;
    }
    std::string why;
    if (!ewkbToMariaGeometry(wkb, v, why)) return fail(i, "not valid WKB: " + why);
    return true;
  }

  // Row r as LOAD DATA text (tab between fields, \N for NULL, backslash escapes), and each
  // value's plain text for the INSERT path.
  bool encodeRow(const RowBatch& batch, std::size_t r) {
    const Cell* cells = batch.row(r);
    for (std::size_t i = 0; i < colNames_.size(); ++i) {
      if (i) buf_ += '\t';
      const Cell& cell = cells[sourceIndex_[i]];
      std::string& v = scratch_;
      v.clear();
      switch (cell.kind) {
        case ValueKind::Null:
          buf_ += "\\N";
          continue;
        case ValueKind::Int:
        case ValueKind::Bool:
          appendInt(v, cell.i);
          break;
        case ValueKind::Real:
          if (cell.d != cell.d || cell.d - cell.d != 0)
            return fail(
                i, "MariaDB cannot store the value " + std::string(cell.d != cell.d ? "NaN"
                                                                   : cell.d > 0     ? "Infinity"
                                                                                    : "-Infinity"));
          appendDouble(v, cell.d);
          break;
        case ValueKind::Text:
        case ValueKind::Blob:
          if (checks_[i] == Check::Geometry) {
            if (!geometryValue(i, cell, batch.bytes(cell), v)) return false;
            appendEscaped(v);
            continue;
          }
          if (!utc_[i] && (checks_[i] == Check::None || cell.kind == ValueKind::Blob)) {
            appendEscaped(batch.bytes(cell));
            continue;
          }
          v.assign(batch.bytes(cell));
          if (utc_[i] && cell.kind == ValueKind::Text) {
            std::string utc;
            if (timestampToUtc(v, utc)) v = std::move(utc);
          }
          break;
      }
      if (checks_[i] != Check::None && checks_[i] != Check::Geometry &&
          cell.kind != ValueKind::Blob && !checkValue(i, cell, v))
        return false;
      appendEscaped(v);
    }
    buf_ += '\n';
    return true;
  }

  // Appends `v` with LOAD DATA's escapes: runs without a special byte go in whole.
  void appendEscaped(std::string_view v) {
    std::size_t run = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const char ch = v[k];
      const char* esc = ch == '\\'   ? "\\\\"
                        : ch == '\t' ? "\\t"
                        : ch == '\n' ? "\\n"
                        : ch == '\r' ? "\\r"
                        : ch == '\0' ? "\\0"
                                     : nullptr;
      if (!esc) continue;
      buf_.append(v.data() + run, k - run);
      buf_.append(esc, 2);
      run = k + 1;
    }
    buf_.append(v.data() + run, v.size() - run);
  }

  // Reads back the plain value of field `col` of encoded row i (undoing the escapes).
  bool fieldOf(std::size_t i, std::size_t col, std::string& out) {
    std::size_t at = i == 0 ? 0 : rowEnd_[i - 1];
    std::size_t end = rowEnd_[i] - 1;
    for (std::size_t k = 0; k < col; ++k) at = buf_.find('\t', at) + 1;
    std::size_t stop = std::min(buf_.find('\t', at), end);
    std::string_view f(buf_.data() + at, stop - at);
    if (f == "\\N") return false;
    out.clear();
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] != '\\' || k + 1 == f.size()) {
        out += f[k];
        continue;
      }
      char e = f[++k];
      out += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
    }
    return true;
  }

  // Encodes the next row of the batch being written into buf_; a value the destination
  // cannot take rejects its row here.
  void encodeNext() {
    const std::size_t r = from_ + rowEnd_.size();
    const std::size_t start = buf_.size();
    if (!encodeRow(*batch_, r)) {
      buf_.resize(start);
      bad_[rowEnd_.size()] = 1;
      sink_->rowRejected(*batch_, r, rowKey_, error_);
    }
    rowEnd_.push_back(buf_.size());
  }

  // The LOAD DATA file: the batch's rows, encoded as the server reads them.
  struct Feed {
    MariaWriter* w;
    std::size_t at;
  };

  static int feedInit(void** ptr, const char*, void* user) {
    *ptr = user;
    return 0;
  }
  static int feedRead(void* ptr, char* buf, unsigned int size) {
    auto* f = static_cast<Feed*>(ptr);
    MariaWriter& w = *f->w;
    while (w.buf_.size() - f->at < size && w.rowEnd_.size() < w.bad_.size()) w.encodeNext();
    std::size_t n = std::min<std::size_t>(size, w.buf_.size() - f->at);
    std::memcpy(buf, w.buf_.data() + f->at, n);
    f->at += n;
    return static_cast<int>(n);
  }
  static void feedEnd(void*) {}
  static int feedError(void*, char* buf, unsigned int size) {
    std::snprintf(buf, size, "rows could not be sent");
    return 2000;
  }

  // One LOAD DATA of the batch; true when every good row (counted in `good`) went in
  // unchanged. A refused value only warns under LOAD DATA LOCAL, so anything short of that
  // is undone. Every row is encoded when it returns.
  bool load(std::int64_t& good) {
    Feed feed{this, 0};
    mysql_set_local_infile_handler(c_, feedInit, feedRead, feedEnd, feedError, &feed);
    exec(c_, "SAVEPOINT orv5_rows");
    bool ok = mysql_real_query(c_, loadSql_.data(), loadSql_.size()) == 0;
    unsigned err = ok ? 0 : mysql_errno(c_);
    std::string msg = ok ? "" : errorText(c_);
    // A statement refused before it read its file leaves rows to encode.
    while (rowEnd_.size() < bad_.size()) encodeNext();
    good = std::count(bad_.begin(), bad_.end(), 0);
    if (ok && feed.at == buf_.size() &&
        mysql_affected_rows(c_) == static_cast<my_ulonglong>(good) &&
        mysql_warning_count(c_) == 0) {
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      return true;
    }
    if (!ok && (err == 2006 || err == 2013))
      throw std::runtime_error("Connection to the destination was lost: " + msg);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
    // LOAD DATA LOCAL switched off on either side: INSERTs from now on.
    if (!ok && (err == 1148 || err == 3948 || err == 2068 || err == 4166))
      useLoad_ = false;
    else if (!ok && !rowError(err))
      throw std::runtime_error("Writing rows failed: " + msg);
    return false;
  }

  // Rows [a, b) as multi-row prepared INSERTs; a refused one is found by halving.
  std::int64_t insert(std::size_t a, std::size_t b, RowErrorSink& sink) {
    std::int64_t good = 0;
    for (std::size_t i = a; i < b; ++i) good += bad_[i] ? 0 : 1;
    if (good == 0) return 0;
    // A statement takes at most 65535 parameters.
    const std::size_t cols = std::max<std::size_t>(1, colNames_.size());
    if (static_cast<std::size_t>(good) * cols > 65535) {
      std::size_t mid = a + (b - a) / 2;
      return insert(a, mid, sink) + insert(mid, b, sink);
    }
    std::string sql = insertHead_;
    const std::string& row = insertRow_;
    std::vector<std::string> texts;
    std::vector<char> nulls;
    texts.reserve(static_cast<std::size_t>(good) * cols);
    bool first = true;
    for (std::size_t i = a; i < b; ++i) {
      if (bad_[i]) continue;
      sql += first ? row : "," + row;
      first = false;
      for (std::size_t c = 0; c < colNames_.size(); ++c) {
        texts.emplace_back();
        nulls.push_back(fieldOf(i, c, texts.back()) ? 0 : 1);
      }
    }
    std::vector<MYSQL_BIND> binds(texts.size());
    std::vector<unsigned long> lens(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      std::memset(&binds[k], 0, sizeof(MYSQL_BIND));
      lens[k] = texts[k].size();
      if (nulls[k]) {
        binds[k].buffer_type = MYSQL_TYPE_NULL;
      } else {
        // Bytes as they are: the server converts them to each column's type, strictly.
        binds[k].buffer_type = MYSQL_TYPE_BLOB;
        binds[k].buffer = texts[k].data();
        binds[k].buffer_length = lens[k];
        binds[k].length = &lens[k];
      }
    }
    Statement guard(mysql_stmt_init(c_));
    if (!guard) throw std::runtime_error("Writing rows failed: out of memory");
    MYSQL_STMT* st = guard.get();
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0)
      throw std::runtime_error("Writing rows failed: " + std::string(mysql_stmt_error(st)));
    exec(c_, "SAVEPOINT orv5_rows");
    bool ok = mysql_stmt_bind_param(st, binds.data()) == 0 && mysql_stmt_execute(st) == 0;
    // Strict mode still only notes some changes (a decimal rounded to its scale): a row
    // that draws any warning is refused with its text.
    if (ok && mysql_warning_count(c_) == 0) {
      exec(c_, "RELEASE SAVEPOINT orv5_rows");
      return good;
    }
    unsigned err = ok ? 1265 : mysql_stmt_errno(st);
    std::string msg = ok ? firstWarning() : mysql_stmt_error(st);
    if (err == 2006 || err == 2013)
      throw std::runtime_error("Connection to the destination was lost: " + msg);
    exec(c_, "ROLLBACK TO SAVEPOINT orv5_rows");
    if (!rowError(err)) throw std::runtime_error("Writing rows failed: " + msg);
    if (good == 1) {
      for (std::size_t i = a; i < b; ++i)
        if (!bad_[i]) sink.rowRejected(*batch_, from_ + i, rowKey_, withColumn(msg, colNames_));
      return 0;
    }
    std::size_t mid = a + (b - a) / 2;
    return insert(a, mid, sink) + insert(mid, b, sink);
  }

  std::string firstWarning() {
    Rows w = query(c_, "SHOW WARNINGS LIMIT 1");
    return w.rows.empty() || w.rows[0].size() < 3 ? "the server changed a value" : w.rows[0][2];
  }

  MYSQL* c_;
  std::vector<Column> source_;
  std::string table_, loadSql_, insertHead_, insertRow_;
  std::vector<std::string> colNames_;
  std::string name_;  // as the project names the table
  RowKey rowKey_;
  std::vector<std::size_t> sourceIndex_;  // the source column of each written column
  std::vector<bool> utc_;                 // a datetime or timestamp column
  std::vector<Check> checks_;
  std::vector<int> fraction_;  // fractional second digits of a temporal column
  std::vector<std::pair<std::string, std::string>> indexSql_;  // what it is, its statement
  std::string buf_, scratch_, hex_, error_;
  std::vector<std::size_t> rowEnd_;
  std::vector<char> bad_;
  const RowBatch* batch_ = nullptr;  // the batch being written, its first row, the sink
  std::size_t from_ = 0;
  RowErrorSink* sink_ = nullptr;
  bool useLoad_ = true;
  bool dirty_ = false, committed_ = false, dropped_ = false;
};

// --- the connection ------------------------------------------------------------------

class MariaConnection : public Connection {
 public:
  ~MariaConnection() override { disconnect(); }

  // A host takes precedence over a socket, and the password is left out because this text goes
  // into error messages. An example is: MariaDB database "shop" on db1:3307 as "pump".
  std::string description() const override {
    std::string socket = setting("socket");
    std::string d = "MariaDB database \"" + settings_.database + "\" on ";
    if (!settings_.host.empty()) {
      d += settings_.host;
      if (!setting("port").empty()) d += ":" + setting("port");
    } else {
      d += socket.empty() ? "the local socket" : "socket " + socket;
    }
    if (!settings_.userName.empty()) d += " as \"" + settings_.userName + "\"";
    return d;
  }

  void connect() override {
    if (c_) return;
    storage::mariadb::Handle handle = storage::mariadb::init();
    MYSQL* c = handle.get();
    std::string charset = setting("charset").empty() ? "utf8mb4" : ascii::lower(setting("charset"));
    // Values travel as UTF-8 text through the pump.
    if (charset != "utf8mb4" && charset != "utf8mb3" && charset != "utf8")
      throw std::runtime_error("charset \"" + charset +
                               "\" is not supported: the pump carries text as UTF-8 "
                               "(use utf8mb4, the default)");
    mysql_options(c, MYSQL_SET_CHARSET_NAME, charset.c_str());
    unsigned timeout = 10;
    mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    my_bool on = 1;
    mysql_options(c, MYSQL_OPT_LOCAL_INFILE, &on);
    // Without a password the client library's option files may give one.
    if (settings_.password.empty()) mysql_options(c, MYSQL_READ_DEFAULT_GROUP, "client");
    // The client library's TLS switch only offers TLS: REQUIRED is checked after connecting,
    // and only a verified certificate makes the library insist by itself.
    std::string ssl = ascii::upper(setting("ssl_mode"));
    if (ssl == "PREFERRED" || ssl == "REQUIRED" || ssl == "VERIFY_CA" || ssl == "VERIFY_IDENTITY") {
      mysql_ssl_set(c, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (ssl == "VERIFY_CA" || ssl == "VERIFY_IDENTITY")
        mysql_options(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    } else if (!ssl.empty() && ssl != "DISABLED") {
      throw std::runtime_error("ssl_mode \"" + setting("ssl_mode") +
                               "\" is not one of DISABLED, PREFERRED, REQUIRED, VERIFY_CA, "
                               "VERIFY_IDENTITY");
    }
    unsigned port = 0;
    if (const std::string portText = setting("port"); !portText.empty()) {
      char* end = nullptr;
      long p = std::strtol(portText.c_str(), &end, 10);
      if (*end || p <= 0 || p > 65535)
        throw std::runtime_error("port \"" + portText + "\" is not a port number");
      port = static_cast<unsigned>(p);
    }
    storage::mariadb::connect(c,
                              {settings_.host, settings_.userName, settings_.password,
                               settings_.database, setting("socket"), port},
                              CLIENT_LOCAL_FILES);
    if (ssl == "REQUIRED" && !mysql_get_ssl_cipher(c))
      throw std::runtime_error("ssl_mode REQUIRED: the server does not offer TLS");
    // An option file must not change the character set the values travel in.
    if (mysql_set_character_set(c, charset.c_str()) != 0) throw std::runtime_error(errorText(c));
    exec(c, std::string("SET SESSION sql_mode = '") + kSqlMode +
                "', time_zone = '+00:00', autocommit = 0, net_write_timeout = 3600, "
                "net_read_timeout = 3600, unique_checks = 1, foreign_key_checks = 1");
    c_ = std::move(handle);
  }

  void disconnect() override { c_.reset(); }

  bool connected() const override { return c_ != nullptr; }

  std::unique_ptr<RowReader> openReader(const std::string& sourceName,
                                        const ReadOptions& /*options*/) override {
    return std::make_unique<MariaReader>(open(), sourceName, noObjectDelimiter());
  }

  std::unique_ptr<RowWriter> openWriter(const std::string& tableName,
                                        const std::vector<Column>& sourceColumns,
                                        const WriteOptions& options) override {
    return std::make_unique<MariaWriter>(open(), tableName, sourceColumns, options,
                                         noObjectDelimiter(), foreignKeys_);
  }

  std::unique_ptr<Connection> newLike() const override {
    auto c = std::make_unique<MariaConnection>();
    c->settings_ = settings_;
    return c;
  }

  std::vector<TableRef> listTables(const std::string& schema) override {
    MYSQL* c = open();
    // `db` is an SQL expression, either the function call or a quoted literal, so the queries
    // below serve both cases. With no database chosen DATABASE() is NULL, the comparison matches
    // nothing and the check below reports it.
    std::string db = schema.empty() ? "DATABASE()" : literal(c, schema);
    // Asked first, because a missing schema would otherwise look like one without tables.
    Rows exists =
        query(c, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + db);
    if (exists.rows.empty())
      throw std::runtime_error(
          schema.empty()
              ? "The tables of " + description() + " cannot be listed: no database is chosen"
              : "Schema \"" + schema + "\" does not exist in " + description());
    Rows tables = query(c,
                        "SELECT TABLE_NAME, TABLE_ROWS FROM information_schema.TABLES "
                        "WHERE TABLE_SCHEMA = " +
                            db + " AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
    // Only keys that stay within the schema count, and DISTINCT folds several keys between the
    // same two tables into one reference. A table that refers to itself is listed among its own
    // references.
    Rows refs = query(c,
                      "SELECT DISTINCT TABLE_NAME, REFERENCED_TABLE_NAME FROM "
                      "information_schema.REFERENTIAL_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = " +
                          db + " AND UNIQUE_CONSTRAINT_SCHEMA = CONSTRAINT_SCHEMA");
    std::vector<TableRef> out;
    for (std::size_t r = 0; r < tables.rows.size(); ++r) {
      // TABLE_ROWS is only an estimate for InnoDB, so 0 does not prove a table empty. NULL and 0
      // both become -1, for unknown, while 1200 stays 1200.
      std::int64_t size = tables.nulls[r][1] ? -1 : std::atoll(tables.rows[r][1].c_str());
      out.push_back({tables.rows[r][0], {}, size > 0 ? size : -1});
      for (const auto& ref : refs.rows)
        if (ref[0] == out.back().name) out.back().references.push_back(ref[1]);
    }
    return out;
  }

  bool hasKeys() const override { return true; }

  bool highestKey(const std::string& tableName, const std::vector<std::string>& columns,
                  std::vector<std::int64_t>& key) override {
    MYSQL* c = open();
    std::vector<std::string> parts = splitQualifiedName(tableName);
    std::string db = parts.size() > 1 ? literal(c, parts[parts.size() - 2]) : "DATABASE()";
    Rows exists = query(c, "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + db +
                               " AND TABLE_NAME = " + literal(c, parts.back()));
    if (exists.rows.empty()) return false;
    Rows top = query(c, highestKeySql(qualifiedName(tableName, noObjectDelimiter()), columns));
    if (top.rows.empty()) return false;
    key.clear();
    for (std::size_t i = 0; i < top.rows[0].size(); ++i) {
      std::int64_t v;
      if (top.nulls[0][i] || !parseInt64(top.rows[0][i], v))
        throw std::runtime_error(
            "Destination table \"" + tableName + "\" has a key column \"" + columns[i] +
            "\" that is not an integer; the rows already there cannot be skipped");
      key.push_back(v);
    }
    return true;
  }

  std::vector<std::string> addForeignKeys() override {
    std::vector<std::string> failures;
    for (const auto& fk : foreignKeys_)
      if (mysql_real_query(open(), fk.sql.data(), fk.sql.size()) != 0)
        failures.push_back("Left out of \"" + fk.table + "\": " + fk.object + ": " +
                           errorText(c_.get()));
    foreignKeys_.clear();
    return failures;
  }

 private:
  // The callers treat an empty value as a setting that was not given.
  std::string setting(std::string_view key) const { return settings_.keywords.value(key); }

  MYSQL* open() {
    if (!c_) throw std::runtime_error("Connection to " + description() + " is not open");
    return c_.get();
  }

  storage::mariadb::Handle c_;
  std::vector<PendingKey> foreignKeys_;
};

}  // namespace

// The class is local to this source, so other code gets one through this function. The object is
// not connected until connect() runs.
std::unique_ptr<Connection> makeMariaConnection() {
  return std::make_unique<MariaConnection>();
}

}  // namespace orv::pump
