#include "common/clock_text.h"

#include <chrono>
#include <ctime>

namespace orv::common {
namespace {

// Now, broken down in UTC or local time, as "YYYY-MM-DD<sep>HH:MM:SS.mmm" and `end`. Written
// digit by digit: every change the server commits is stamped, and snprintf cost a tenth
// of the server's own work on a one-row insert.
std::string nowText(bool utc, char sep, const char* end) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  std::string text;
  text.reserve(24);
  auto put = [&text](int value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10)
      digits[i] = static_cast<char>('0' + value % 10);
    text.append(digits, static_cast<std::size_t>(width));
  };
  put(tm.tm_year + 1900, 4);
  text += '-';
  put(tm.tm_mon + 1, 2);
  text += '-';
  put(tm.tm_mday, 2);
  text += sep;
  put(tm.tm_hour, 2);
  text += ':';
  put(tm.tm_min, 2);
  text += ':';
  put(tm.tm_sec, 2);
  text += '.';
  put(static_cast<int>(ms.count()), 3);
  text += end;
  return text;
}

}  // namespace

std::string utcNowText() {
  return nowText(true, 'T', "Z");
}

std::string localNowText() {
  return nowText(false, ' ', "");
}

}  // namespace orv::common
