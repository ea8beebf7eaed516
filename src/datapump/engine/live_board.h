// The live state of a pump run: what each transfer is doing (rows, refused rows, its step)
// and the run's phase after the transfers, written by the writer threads and read, as one
// snapshot, by any thread (the progress display).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datapump/engine/pump_project.h"

namespace orv::pump {

// What the run is doing now, for a live display.
struct PumpLiveTransfer {
  std::string name;            // "source -> destination"
  std::int64_t rows = 0;       // written so far
  std::int64_t estimate = -1;  // the source's expected rows, -1 when unknown
  double seconds = 0;          // since the transfer started
  std::int64_t errors = 0;     // rows refused so far
  // What the transfer does once its rows are read ("building indexes"); empty before.
  std::string step;
  double stepSeconds = 0;    // since the step began
  std::int64_t skipped = 0;  // rows left out under ON_CONFLICT
};
struct PumpLive {
  std::vector<PumpLiveTransfer> running;
  std::size_t done = 0, total = 0;  // transfers
  std::int64_t rows = 0;            // written by all transfers
  std::int64_t errors = 0;          // rows refused by all transfers
  // ON_CONFLICT skip or update: rows whose key the destination held, left out or written
  // over; `conflicts` tells that the option is set.
  bool conflicts = false;
  std::int64_t skipped = 0, updated = 0;
  double seconds = 0;  // since the run started
  // A step after the transfers ("Adding foreign keys"); empty while transfers run.
  std::string phase;
  double phaseSeconds = 0;  // since the step began
};

class PumpLiveBoard {
 public:
  // A run of `transfers` transfers starts now.
  void start(std::size_t transfers);
  // `estimate` -2 and `errors` -1 keep what was set before.
  void setLive(std::size_t index, bool running, std::int64_t rows, std::int64_t estimate = -2,
               std::int64_t errors = -1);
  // The transfer ended by a failure or a stop: it does not count as done.
  void setFailed(std::size_t index);
  void setStep(std::size_t index, std::string step);
  void setConflicts(std::size_t index, std::int64_t skipped, std::int64_t updated);
  // A step after the transfers ("Adding foreign keys"), from now; clearPhase() ends it.
  void setPhase(std::string phase);
  void clearPhase();
  // The state now; `transfers` names them, `conflicts` tells that ON_CONFLICT is set.
  PumpLive snapshot(const std::vector<std::unique_ptr<PumpTransfer>>* transfers,
                    bool conflicts) const;

 private:
  struct LiveState {
    bool running = false;
    std::int64_t rows = 0;
    std::int64_t estimate = -1;
    std::int64_t errors = 0;  // rows the destination refused
    std::int64_t skipped = 0, updated = 0;
    bool failed = false;  // ended without its rows committed: not one of the done
    std::chrono::steady_clock::time_point started;
    std::string step;  // see PumpLiveTransfer
    std::chrono::steady_clock::time_point stepStarted;
  };
  mutable std::mutex mutex_;
  std::vector<LiveState> live_;
  std::string phase_;
  std::chrono::steady_clock::time_point phaseStarted_;
  std::chrono::steady_clock::time_point runStarted_;
};

}  // namespace orv::pump
