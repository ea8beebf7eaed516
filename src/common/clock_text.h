// The current time as text, to the millisecond.
#pragma once

#include <string>

namespace orv::common {

// "2026-12-14T03:05:09.123Z": UTC, as the change log stores it.
std::string utcNowText();
// "2026-12-14 04:05:09.123": local time, for people to read.
std::string localNowText();

}  // namespace orv::common
