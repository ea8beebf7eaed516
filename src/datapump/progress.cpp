#include "datapump/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace orv::pump {

namespace {

std::mutex terminalMutex;
int linesDrawn = 0;  // lines of the display now on the terminal
bool displayActive = false;

// 1234567 -> "1,234,567"
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string duration(double seconds) {
  long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// ", 3 errors": shown once there are any.
std::string errorCount(std::int64_t errors) {
  if (errors <= 0) return {};
  return ", " + grouped(errors) + (errors == 1 ? " error" : " errors");
}

// ", 3 skipped, 4 updated" under ON_CONFLICT skip or update.
std::string conflictCounts(const PumpLive& live) {
  if (!live.conflicts) return {};
  return ", " + grouped(live.skipped) + " skipped, " + grouped(live.updated) + " updated";
}

std::string rate(std::int64_t rows, double seconds) {
  return grouped(seconds > 0 ? static_cast<std::int64_t>(rows / seconds) : 0) + " rows/s";
}

void writeAll(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;  // a display is not worth failing over
    at += static_cast<std::size_t>(n);
  }
}

// Moves up over the drawn lines and clears from there down.
std::string erase() {
  std::string s;
  if (linesDrawn > 0) s = "\r\x1b[" + std::to_string(linesDrawn) + "A\x1b[J";
  linesDrawn = 0;
  return s;
}

std::size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 79;
}

}  // namespace

std::vector<std::string> progressLines(const PumpLive& live) {
  std::vector<std::string> lines;
  for (const auto& t : live.running) {
    std::string line = "  " + t.name + ": " + grouped(t.rows) + " rows" + errorCount(t.errors);
    // Once the rows are read, what comes after them: a percent or time left would stand
    // still meanwhile.
    if (!t.step.empty()) {
      lines.push_back(line + ", " + t.step + " (" + duration(t.stepSeconds) + ")...");
      continue;
    }
    line += ", " + rate(t.rows, t.seconds);
    if (t.estimate > 0) {
      // An estimate: never shown as finished before the transfer is. Refused and skipped
      // rows are done with too (a rerun refuses every row).
      const std::int64_t done = t.rows + t.errors + t.skipped;
      double part = std::min(0.99, static_cast<double>(done) / static_cast<double>(t.estimate));
      line += ", " + std::to_string(static_cast<int>(part * 100)) + "%";
      if (done > 0 && t.seconds > 0)
        line += ", " + duration(t.seconds * (1 - part) / part) + " left";
    }
    lines.push_back(std::move(line));
  }
  lines.push_back("Total: " + std::to_string(live.done) + " of " + std::to_string(live.total) +
                  " transfers done, " + grouped(live.rows) + " rows" + errorCount(live.errors) +
                  conflictCounts(live) + ", " + rate(live.rows, live.seconds) + ", " +
                  duration(live.seconds) + " elapsed");
  if (!live.phase.empty())
    lines.push_back(live.phase + " (" + duration(live.phaseSeconds) + ")...");
  return lines;
}

ProgressDisplay::ProgressDisplay() : active_(::isatty(STDERR_FILENO) == 1) {
  std::lock_guard lock(terminalMutex);
  displayActive = active_;
}

ProgressDisplay::~ProgressDisplay() {
  clear();
  std::lock_guard lock(terminalMutex);
  displayActive = false;
}

void ProgressDisplay::show(const PumpLive& live) {
  if (!active_) return;
  const std::size_t width = terminalWidth();
  std::lock_guard lock(terminalMutex);
  std::string out = erase();
  for (auto line : progressLines(live)) {
    if (line.size() > width) line.resize(width);  // a wrapped line would spoil the redraw
    out += line + "\n";
    ++linesDrawn;
  }
  writeAll(out);
}

std::string summaryLine(const PumpLive& live) {
  return "Summary: " + std::to_string(live.done) + " of " + std::to_string(live.total) +
         " transfers done, " + grouped(live.rows) + " rows, " + grouped(live.errors) +
         (live.errors == 1 ? " error" : " errors") + conflictCounts(live) + ", " +
         duration(live.seconds) + " elapsed";
}

void ProgressDisplay::finish(const PumpLive& live) {
  if (!active_) return;
  std::lock_guard lock(terminalMutex);
  writeAll(erase() + summaryLine(live) + "\n");
}

void ProgressDisplay::clear() {
  if (!active_) return;
  std::lock_guard lock(terminalMutex);
  writeAll(erase());
}

void progressMakeRoom() {
  std::lock_guard lock(terminalMutex);
  if (displayActive && linesDrawn > 0) writeAll(erase());
}

}  // namespace orv::pump
