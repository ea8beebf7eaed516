// A program's own lines for whoever runs it: on standard error, one write per line, so that
// lines from several threads never mix. Nothing is written until start() is called (the
// pump and the tests' in-process servers stay silent); the server starts it in main().
//
// Under systemd (JOURNAL_STREAM set) a line is "orv5_srvr: text" and the journal adds the
// time; elsewhere it begins with the local time, "2026-12-14 16:20:01 orv5_srvr: text".
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace orv::common::log {

enum class Level { Off, Normal, Verbose };

// From now on lines at `level` and below go to standard error, named for `program`.
void start(std::string_view program, Level level);
// The level a setting's text names ("off", "normal", "verbose"; any case); `fallback`
// for an empty or unknown one.
Level parseLevel(std::string_view text, Level fallback);

bool enabled(Level level);
// What an operator needs: start, store, store errors, reconnects, the reason to quit.
void line(std::string_view text);
// More for finding a fault: clients coming and going, every failed call.
void detail(std::string_view text);

// Lines of a kind that comes in floods while something is down (a store error for every
// call): at most one per `every`, and the next one written says how many were held back.
// Any thread.
class RateLimited {
 public:
  explicit RateLimited(std::chrono::milliseconds every) : every_(every) {}
  void line(std::string_view text);

 private:
  std::mutex mutex_;
  const std::chrono::milliseconds every_;
  std::chrono::steady_clock::time_point last_{};
  bool wrote_ = false;
  uint64_t held_ = 0;
};

}  // namespace orv::common::log
