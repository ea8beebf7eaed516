// The time stamps the change log stores and `orv5_cli watch` prints: their shape, and the
// UTC one naming the current second.
#include "common/clock_text.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {

std::string utcSecond(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

TEST(ClockText, UtcAndLocalTextsHaveTheirShapeAndTheCurrentSecond) {
  const std::time_t before = std::time(nullptr);
  const std::string utc = orv::common::utcNowText();
  const std::time_t after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << utc;
  const std::string second = utc.substr(0, 19);
  EXPECT_TRUE(second == utcSecond(before) || second == utcSecond(after)) << utc;
  const std::string local = orv::common::localNowText();
  EXPECT_TRUE(std::regex_match(local, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
      << local;
}

}  // namespace
