#include "datapump/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gMutex;
int gDrawn = 0;  // lines of the display now on the terminal
bool gActive = false;

// 1234567 -> "1,234,567"
std::string Grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string Duration(double seconds) {
  long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

std::string Rate(std::int64_t rows, double seconds) {
  return Grouped(seconds > 0 ? static_cast<std::int64_t>(rows / seconds) : 0) + " rows/s";
}

void WriteAll(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;  // a display is not worth failing over
    at += static_cast<std::size_t>(n);
  }
}

// Moves up over the drawn lines and clears from there down.
std::string Erase() {
  std::string s;
  if (gDrawn > 0) s = "\r\x1b[" + std::to_string(gDrawn) + "A\x1b[J";
  gDrawn = 0;
  return s;
}

std::size_t Width() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) return ws.ws_col - 1;
  return 79;
}

}  // namespace

std::vector<std::string> ProgressLines(const orv5::TPumpLive& live) {
  std::vector<std::string> lines;
  for (const auto& t : live.running) {
    std::string line = "  " + t.name + ": " + Grouped(t.rows) + " rows, " + Rate(t.rows, t.seconds);
    if (t.estimate > 0) {
      // An estimate: never shown as finished before the transfer is.
      double part = std::min(0.99, static_cast<double>(t.rows) / static_cast<double>(t.estimate));
      line += ", " + std::to_string(static_cast<int>(part * 100)) + "%";
      if (t.rows > 0 && t.seconds > 0)
        line += ", " + Duration(t.seconds * (1 - part) / part) + " left";
    }
    lines.push_back(std::move(line));
  }
  lines.push_back("Total: " + std::to_string(live.done) + " of " + std::to_string(live.total) +
                  " transfers done, " + Grouped(live.rows) + " rows, " +
                  Rate(live.rows, live.seconds) + ", " + Duration(live.seconds) + " elapsed");
  return lines;
}

TProgressDisplay::TProgressDisplay() : active_(::isatty(STDERR_FILENO) == 1) {
  std::lock_guard lock(gMutex);
  gActive = active_;
}

TProgressDisplay::~TProgressDisplay() {
  Clear();
  std::lock_guard lock(gMutex);
  gActive = false;
}

void TProgressDisplay::Show(const orv5::TPumpLive& live) {
  if (!active_) return;
  const std::size_t width = Width();
  std::lock_guard lock(gMutex);
  std::string out = Erase();
  for (auto line : ProgressLines(live)) {
    if (line.size() > width) line.resize(width);  // a wrapped line would spoil the redraw
    out += line + "\n";
    ++gDrawn;
  }
  WriteAll(out);
}

void TProgressDisplay::Clear() {
  if (!active_) return;
  std::lock_guard lock(gMutex);
  WriteAll(Erase());
}

void ProgressMakeRoom() {
  std::lock_guard lock(gMutex);
  if (gActive && gDrawn > 0) WriteAll(Erase());
}
