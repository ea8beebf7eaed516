// The live progress display: on standard error, and only when it is a terminal. A few
// lines redrawn in place with ANSI cursor movement; console lines on standard output
// first take the display away, so both stay readable on one terminal. Nothing of it
// reaches standard output or the log.
#pragma once

#include <string>
#include <vector>

#include "datapump/engine/pump_engine.h"

namespace orv::pump {

class ProgressDisplay {
 public:
  // Active only when standard error is a terminal.
  ProgressDisplay();
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  bool active() const { return active_; }
  // Draws the lines for this snapshot in place of the last ones.
  void show(const PumpLive& live);
  // Removes the lines from the terminal.
  void clear();
  // Replaces the lines with the run's summary line, which stays.
  void finish(const PumpLive& live);

 private:
  bool active_ = false;
};

// The display's lines for a snapshot: one per running transfer, then the total.
std::vector<std::string> progressLines(const PumpLive& live);

// The line a run leaves on the terminal: transfers, rows, refused rows, time.
std::string summaryLine(const PumpLive& live);

// Called before a line goes to standard output: takes the display away until its next draw.
void progressMakeRoom();

}  // namespace orv::pump
