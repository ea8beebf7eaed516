/*
 * Turns cells into byte strings that are equal when the values mean the same, whichever engine or
 * cell kind they came from, and turns those strings back into readable text for difference lines.
 * valueRule decides once per pair of columns which spellings to even out; appendComparable then
 * writes a cell under that rule as a tag, a length and the bytes. Both sides of a pair must be
 * encoded with the same rule, or equal values come out different. Text that cannot be read as the
 * expected number or moment is kept as written, so it still compares by its bytes.
 */
#include "datapump/engine/verify_values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "datapump/connections/row_batch.h"

namespace orv::pump {

namespace {

bool isNumberType(ColumnType t) {
  return t == ColumnType::Int || t == ColumnType::Real || t == ColumnType::Numeric;
}

bool isTemporalType(ColumnType t) {
  return t == ColumnType::Date || t == ColumnType::Time || t == ColumnType::Timestamp ||
         t == ColumnType::TimestampTz;
}

// The length keeps values apart when a row is strung together: "ab", "c" and "a", "bc" would
// otherwise give the same bytes. It is in the machine's own byte order, which describeComparable
// relies on.
void appendTagged(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  const auto n = static_cast<std::uint32_t>(bytes.size());
  char len[4];
  std::memcpy(len, &n, 4);
  out.append(len, 4);
  out.append(bytes);
}

// Takes exactly n ASCII digits and fails when the text is too short. After a failure `value` may
// hold part of the number, so callers must not use it.
bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long daysFromCivil(long long y, int m, int d) {
  // The year is made to begin in March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Taking off 399 first rounds down for negative years: -1
  // falls in era -1, not 0. For 1970-01-01 the year is 1969, era 4, year of era 369 and day of
  // year 306, so the sum is 584388 + 135080 - 719468 = 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(long long z, long long& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March, 0 to 11; 10 and 11 are January and February, for which the year is
  // put forward again below.
  const long long mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// ".500000" -> ".5", ".000" -> "".
std::string_view trimFraction(std::string_view fraction) {
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  if (fraction == ".") fraction = {};
  return fraction;
}

}  // namespace

ValueRule valueRule(const Column& source, bool sourceTextOnly, const Column& destination,
                    bool destinationTextOnly) {
  ValueRule r;
  // Each flag is set when either side calls for it, so the text "1.50" is normalised when the
  // other column is numeric. A boolean pair is also a number pair, which lets true meet the
  // integer 1.
  r.boolean = source.type == ColumnType::Bool || destination.type == ColumnType::Bool;
  r.number = r.boolean || isNumberType(source.type) || isNumberType(destination.type);
  r.temporal = isTemporalType(source.type) || isTemporalType(destination.type);
  r.unpadded = source.fixedLength || destination.fixedLength;
  r.binaryText = sourceTextOnly || destinationTextOnly;
  return r;
}

// Returns false and leaves `out` alone when the text is not a decimal number.
bool normalizedNumber(std::string_view s, std::string& out) {
  DecimalParts parts;
  if (!splitDecimal(s, parts)) return false;
  const std::string& digits = parts.digits;
  const long long exp = parts.exponent;
  const bool neg = parts.negative;
  // Zero has one form, without sign or decimals.
  if (digits.empty()) {
    out = "0";
    return true;
  }
  // value = digits * 10^exp; written out in full when that stays short.
  out = neg ? "-" : "";
  const auto n = static_cast<long long>(digits.size());
  // Digits "15" with exponent 2 give "1500", "1234" with -2 give "12.34", and "5" with -3 give
  // "0.005". At most 30 zeros are filled in, so a huge exponent cannot blow up the text.
  if (exp >= 0 && exp <= 30) {
    out += digits;
    out.append(static_cast<std::size_t>(exp), '0');
  } else if (exp < 0 && -exp < n) {
    out += digits.substr(0, static_cast<std::size_t>(n + exp));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n + exp));
  } else if (exp < 0 && -exp - n <= 30) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - n), '0');
    out += digits;
  } else {
    // Digits "15" with exponent 40 become "1.5e41".
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp + n - 1);
  }
  return true;
}

// Evens out the separator, missing seconds, trailing zeros of the fraction and the offset:
// "2024-03-01T01:30+02" becomes "2024-02-29 23:30:00". Whatever does not fit the pattern to its
// end is returned untouched.
std::string normalizedMoment(std::string_view s) {
  int y4 = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  std::size_t at = 0;
  const bool hasDate = s.size() >= 10 && digitsAt(s, 0, 4, y4) && s[4] == '-' &&
                       digitsAt(s, 5, 2, mo) && s[7] == '-' && digitsAt(s, 8, 2, d);
  if (hasDate) {
    if (s.size() == 10) return std::string(s);
    if (s[10] != ' ' && s[10] != 'T') return std::string(s);
    at = 11;
  }
  if (!(digitsAt(s, at, 2, h) && at + 2 < s.size() && s[at + 2] == ':' &&
        digitsAt(s, at + 3, 2, mi)))
    return std::string(s);
  std::size_t p = at + 5;
  if (p < s.size() && s[p] == ':') {
    if (!digitsAt(s, p + 1, 2, se)) return std::string(s);
    p += 3;
  }
  std::size_t fracStart = p;
  if (p < s.size() && s[p] == '.') {
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  }
  std::string_view fraction = trimFraction(s.substr(fracStart, p - fracStart));
  std::string_view rest = s.substr(p);
  long long offsetSeconds = 0;
  if (rest == "Z" || rest == "z") {
    rest = {};
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    // Accepts +05, +0530, +05:30 and the same with seconds. For +05:30 the offset is 5 * 3600 + 30
    // * 60 = 19800 seconds.
    int oh = 0, om = 0, os = 0;
    std::size_t q = 1;
    if (!digitsAt(rest, q, 2, oh)) return std::string(s);
    q += 2;
    if (q < rest.size() && rest[q] == ':') ++q;
    if (q < rest.size()) {
      if (!digitsAt(rest, q, 2, om)) return std::string(s);
      q += 2;
      if (q < rest.size() && rest[q] == ':') ++q;
      if (q < rest.size()) {
        if (!digitsAt(rest, q, 2, os)) return std::string(s);
        q += 2;
      }
    }
    if (q != rest.size()) return std::string(s);
    offsetSeconds = (oh * 3600LL + om * 60LL + os) * (rest[0] == '-' ? -1 : 1);
    rest = {};
  }
  // Anything else after the time (" BC", a zone name) is compared as written.
  if (!rest.empty()) return std::string(s);
  char buf[64];
  if (!hasDate) {
    // A time of day keeps its offset: without a date it names no moment.
    if (offsetSeconds) return std::string(s);
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, se);
    return buf + std::string(fraction);
  }
  long long y = y4;
  int m = mo, day = d;
  // The calendar arithmetic needs a month and day in range, which a date such as 0000-00-00 does
  // not have.
  if (offsetSeconds && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
    long long t = daysFromCivil(y, m, day) * 86400 + h * 3600LL + mi * 60LL + se - offsetSeconds;
    // Rounds down, so that a moment before 1970 falls on the right day: t = -1800 gives day -1 and
    // 84600 seconds, which is 23:30 on 1969-12-31.
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long secs = t - days * 86400;
    civilFromDays(days, y, m, day);
    h = static_cast<int>(secs / 3600);
    mi = static_cast<int>(secs / 60 % 60);
    se = static_cast<int>(secs % 60);
  }
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", y, m, day, h, mi, se);
  return buf + std::string(fraction);
}

// Booleans, numbers and texts share the tag V, so an integer 5 and the text "5" can be equal. NULL
// has its own tag and never equals an empty text.
void appendComparable(std::string& out, const ValueRule& rule, const RowBatch& batch,
                      const Cell& cell) {
  char buf[40];
  switch (cell.kind) {
    case ValueKind::Null:
      appendTagged(out, 'N', {});
      return;
    case ValueKind::Blob:
      // When one side can deliver only text, the bytes are written as hex under the text tag, to
      // meet the hex text of the other side.
      if (rule.binaryText) {
        std::string hex;
        appendHex(hex, batch.bytes(cell));
        appendTagged(out, 'V', hex);
      } else {
        appendTagged(out, 'B', batch.bytes(cell));
      }
      return;
    case ValueKind::Bool:
      appendTagged(out, 'V', cell.i ? "1" : "0");
      return;
    case ValueKind::Int: {
      auto r = std::to_chars(buf, buf + sizeof buf, cell.i);
      appendTagged(out, 'V', std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
      return;
    }
    case ValueKind::Real: {
      // The shortest text that reads back as this double: a real is the same as any text or
      // number that reads back as it.
      std::string_view text;
      // Spelled out here because to_chars would write "nan" and "inf".
      if (std::isnan(cell.d)) {
        text = "NaN";
      } else if (std::isinf(cell.d)) {
        text = cell.d > 0 ? "Infinity" : "-Infinity";
      } else {
        auto r = std::to_chars(buf, buf + sizeof buf, cell.d);
        text = std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
      }
      // Without an exponent the shortest text is already a number's one form, but for -0.
      if (!rule.number || (text.find('e') == text.npos && text != "-0")) {
        appendTagged(out, 'V', text);
      } else {
        // 1e+22 becomes a 1 with 22 zeros, the same as an integer or numeric text of that value,
        // and -0 becomes 0.
        std::string n;
        appendTagged(out, 'V', normalizedNumber(text, n) ? std::string_view(n) : text);
      }
      return;
    }
    case ValueKind::Text:
      break;
  }
  std::string_view bytes = batch.bytes(cell);
  if (!rule.unpadded && !rule.boolean && !rule.temporal && !rule.number) {
    appendTagged(out, 'V', bytes);
    return;
  }
  // The order matters: padding goes first, as it could keep the text from being parsed, and a
  // boolean word must become 1 or 0 before the number step.
  std::string text(bytes);
  if (rule.unpadded)
    while (!text.empty() && text.back() == ' ') text.pop_back();
  if (rule.boolean) {
    bool b = false;
    if (parseBool(text, b)) text = b ? "1" : "0";
  }
  if (rule.temporal) text = normalizedMoment(text);
  if (rule.number) {
    std::string n;
    if (normalizedNumber(text, n)) text = std::move(n);
  }
  appendTagged(out, 'V', text);
}

// `at` must stand on a tag written by appendTagged and is moved to the next value, so repeated
// calls walk through a row. Nothing is checked against the end of `encoded`.
std::string describeComparable(std::string_view encoded, std::size_t& at, bool quoteTexts) {
  const char tag = encoded[at];
  std::uint32_t n = 0;
  std::memcpy(&n, encoded.data() + at + 1, 4);
  std::string_view bytes = encoded.substr(at + 5, n);
  at += 5 + n;
  constexpr std::size_t kShown = 120;
  if (tag == 'N') return "NULL";
  std::string out;
  if (tag == 'B') {
    // Each byte takes two hex digits, so half as many bytes fill the same width.
    appendHex(out, bytes.substr(0, kShown / 2));
    if (bytes.size() > kShown / 2) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
  }
  std::string_view shown = bytes.substr(0, kShown);
  // Cut on a character boundary.
  while (shown.size() < bytes.size() && !shown.empty() &&
         (static_cast<unsigned char>(bytes[shown.size()]) & 0xC0) == 0x80)
    shown.remove_suffix(1);
  bool plain = !quoteTexts;
  // A number in its normal form needs no quotes: 12.5 is shown bare, but '012' is quoted, as its
  // normal form is 12.
  if (!plain) {
    std::string num;
    plain = normalizedNumber(bytes, num) && num == bytes;
  }
  if (plain) {
    out = shown;
  } else {
    out = "'";
    for (char c : shown) out += c == '\'' ? std::string("''") : std::string(1, c);
    out += "'";
  }
  if (shown.size() < bytes.size()) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

}  // namespace orv::pump
