#include "common/clock_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace orv::common {
namespace {

// Now, broken down in UTC or local time, with its milliseconds; `format` takes the six
// date and time fields and the milliseconds.
std::string nowText(bool utc, const char* format) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms.count()));
  return buf;
}

}  // namespace

std::string utcNowText() {
  return nowText(true, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ");
}

std::string localNowText() {
  return nowText(false, "%04d-%02d-%02d %02d:%02d:%02d.%03d");
}

}  // namespace orv::common
