/*
 * Keeps one record per transfer, plus the run's phase, behind a single mutex. Writers replace
 * their record's running totals rather than adding to them, and snapshot() sums the records into a
 * copy that is read without the lock. start() comes first, because the setters index the records
 * it creates.
 */
#include "datapump/engine/live_board.h"

namespace orv::pump {

using Clock = std::chrono::steady_clock;

void PumpLiveBoard::start(std::size_t transfers) {
  std::lock_guard lock(mutex_);
  // Replaces every record, so a second run inherits no counts, start times or failed flags.
  live_.assign(transfers, LiveState{});
  runStarted_ = Clock::now();
}

void PumpLiveBoard::setPhase(std::string phase) {
  std::lock_guard lock(mutex_);
  phase_ = std::move(phase);
  phaseStarted_ = Clock::now();
}

void PumpLiveBoard::clearPhase() {
  std::lock_guard lock(mutex_);
  phase_.clear();
}

PumpLive PumpLiveBoard::snapshot(const std::vector<std::unique_ptr<PumpTransfer>>* transfers,
                                 bool conflicts) const {
  PumpLive out;
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  out.total = live_.size();
  out.seconds = std::chrono::duration<double>(now - runStarted_).count();
  out.phase = phase_;
  // Meaningful only while the phase is not empty, as clearPhase() leaves the start time alone.
  out.phaseSeconds = std::chrono::duration<double>(now - phaseStarted_).count();
  out.conflicts = conflicts;
  for (std::size_t i = 0; i < live_.size(); ++i) {
    const LiveState& s = live_[i];
    out.rows += s.rows;
    out.errors += s.errors;
    out.skipped += s.skipped;
    out.updated += s.updated;
    if (!s.running) {
      // A waiting transfer still has the zero start time: with one finished, one failed and one
      // waiting, done is 1 of 3.
      if (s.started != Clock::time_point{} && !s.failed) ++out.done;
      continue;
    }
    // Reached only for a running transfer, so the list may be null while none runs.
    const auto& t = *(*transfers)[i];
    out.running.push_back({t.sourceName + " -> " + t.destinationName, s.rows, s.estimate,
                           std::chrono::duration<double>(now - s.started).count(), s.errors, s.step,
                           std::chrono::duration<double>(now - s.stepStarted).count(), s.skipped});
  }
  return out;
}

void PumpLiveBoard::setFailed(std::size_t index) {
  std::lock_guard lock(mutex_);
  live_[index].failed = true;
}

void PumpLiveBoard::setLive(std::size_t index, bool running, std::int64_t rows,
                            std::int64_t estimate, std::int64_t errors) {
  std::lock_guard lock(mutex_);
  LiveState& s = live_[index];
  // Only the change from idle to running sets the start; later progress calls keep it.
  if (running && !s.running) s.started = Clock::now();
  s.running = running;
  s.rows = rows;
  if (estimate != -2) s.estimate = estimate;
  if (errors != -1) s.errors = errors;
  if (!running) s.step.clear();
}

void PumpLiveBoard::setStep(std::size_t index, std::string step) {
  std::lock_guard lock(mutex_);
  LiveState& s = live_[index];
  s.step = std::move(step);
  s.stepStarted = Clock::now();
}

void PumpLiveBoard::setConflicts(std::size_t index, std::int64_t skipped, std::int64_t updated) {
  std::lock_guard lock(mutex_);
  live_[index].skipped = skipped;
  live_[index].updated = updated;
}

}  // namespace orv::pump
