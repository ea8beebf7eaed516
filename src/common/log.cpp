/*
 * Sends log lines to standard error once start() has set the name, the time choice and, last, the
 * level. line() and detail() check the level and hand over to write(), while RateLimited puts a
 * quiet period, counted per object, in front of the same path.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "common/ascii.h"

namespace orv::common::log {
namespace {

std::atomic<Level> current{Level::Off};
std::string programName;  // set before the level leaves Off
bool withTime = true;

void write(std::string_view text) {
  std::string out;
  out.reserve(text.size() + programName.size() + 24);
  if (withTime) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    out.append(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local));
  }
  out += programName;
  out += ": ";
  out += text;
  out += '\n';
  // One write per line: lines of several threads do not interleave. A full or closed
  // standard error loses the line, never the server.
  size_t done = 0;
  while (done < out.size()) {
    // A write may take only part of the line, so the loop goes on from `done`.
    ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void start(std::string_view program, Level level) {
  programName = program;
  const char* journal = std::getenv("JOURNAL_STREAM");
  // An empty variable counts as unset.
  withTime = !(journal && *journal);
  current.store(level);
}

Level parseLevel(std::string_view text, Level fallback) {
  if (ascii::iequals(text, "off")) return Level::Off;
  if (ascii::iequals(text, "normal")) return Level::Normal;
  if (ascii::iequals(text, "verbose")) return Level::Verbose;
  return fallback;
}

bool enabled(Level level) {
  Level now = current.load(std::memory_order_relaxed);
  // At Normal (1), Normal passes and Verbose (2) does not. Without the Off test, 0 <= 0 would let
  // Level::Off pass.
  return now != Level::Off && static_cast<int>(level) <= static_cast<int>(now);
}

void line(std::string_view text) {
  if (enabled(Level::Normal)) write(text);
}

void detail(std::string_view text) {
  if (enabled(Level::Verbose)) write(text);
}

void RateLimited::line(std::string_view text) {
  if (!enabled(Level::Normal)) return;
  uint64_t held = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto now = std::chrono::steady_clock::now();
    // `wrote_` lets the first line through whatever the clock reads, since `last_` starts at the
    // clock's epoch.
    if (wrote_ && now - last_ < every_) {
      ++held_;
      return;
    }
    wrote_ = true;
    last_ = now;
    // With a period of 1000 ms and lines at 0, 300, 600 and 1200 ms, the last is written with a
    // count of 2.
    held = std::exchange(held_, 0);
  }
  // Written after the lock is released, so a slow standard error does not hold up threads that
  // only need to count.
  if (held == 0) return write(text);
  write(std::string(text) + " (and " + std::to_string(held) + " more like it not logged)");
}

}  // namespace orv::common::log
