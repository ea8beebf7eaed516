#include "datapump/runner.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "datapump/engine/verify.h"
#include "datapump/output.h"
#include "datapump/progress.h"
#include "datapump/switches.h"

namespace orv::pump {

namespace {

// Stays true once set, so a signal that arrives before the engine exists is still in the flag when
// run() passes its address on.
std::atomic<bool> stopRequested{false};

extern "C" void onStopSignal(int) {
  stopRequested.store(true);
}

}  // namespace

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Restartable system calls resume after the handler instead of failing with EINTR, so a stop
  // shows up through the flag and not as a stray I/O error.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

std::int64_t commitSettingFromCommandLine(const CommandLine& commandLine) {
  std::string v = commandLine.switchValue({"com", "commit"});
  std::int32_t n = 0;
  // The whole text must be a number that fits 32 bits: "5000" gives 5000 and "-5" gives -5, while
  // "12x" (stops early), "+5" (no plus sign accepted) and "3000000000" (out of range) all give 0.
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return static_cast<std::int64_t>(n);
}

void PumpRunner::loadProject() {
  project_ = std::make_unique<PumpProject>();
  project_->loadFromFile(commandLine_.switchValue({"input"}));
  // On the console also without -v: a typo in a key is what such a run most needs to say.
  for (const std::string& w : project_->warnings) output_.message(w, true);
}

void PumpRunner::openConnections() {
  // Dereferences project_, so loadProject() must come first. The object is stored before
  // connect(), so run() can still reach the destination when connecting throws.
  connections_ = std::make_unique<RunConnections>(*project_, output_);
  connections_->connect();
}

void PumpRunner::onPumpProgress(const std::string& sourceName, const std::string& destinationName,
                                std::int64_t rows, std::int64_t errors, bool finished) {
  // The longer format needs at most 66 bytes: 25 of fixed text, two numbers of up to 20 characters
  // and the terminator.
  char buf[96];
  if (finished) {
    std::snprintf(buf, sizeof buf, "%" PRId64, rows);
    output_.message("Pumped " + std::string(buf) + " records from " + sourceName + " to " +
                    destinationName);
  } else {
    std::snprintf(buf, sizeof buf, "Processed: %" PRId64 " rows, %" PRId64 " errors", rows, errors);
    output_.message(buf);
  }
}

// The transfers' sections of the log: each one that ran, with its rejected rows, also when
// a later transfer ended the run.
void PumpRunner::logTransfers() {
  output_.message("");
  output_.message("LOG");
  output_.message("");
  for (const auto& t : project_->transfers) {
    if (t->messages.empty()) continue;
    output_.message("==== " + t->sourceName + " -> " + t->destinationName + " ====");
    output_.messages(t->messages);
    output_.message("==== end ====");
    output_.message("");
  }
}

std::string PumpRunner::committedText() const {
  std::string text;
  const auto& committed = committed_;
  // Counts pair with transfers by position, and the shorter list ends the loop. Counts 10 and 0
  // for A and B give "A" 10, "B" 0; a zero is listed, and just an empty list reads as nothing
  // committed.
  for (std::size_t i = 0; i < committed.size() && i < project_->transfers.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += "\"" + project_->transfers[i]->destinationName + "\" " + std::to_string(committed[i]);
  }
  return text.empty() ? "nothing was committed" : "rows committed: " + text;
}

// The VERIFY option's outcome: a line per verified table and the totals, also without -v.
void PumpRunner::reportVerifications(const std::vector<TableVerification>& tables) {
  if (tables.empty()) return;
  for (const auto& t : tables) {
    output_.message(t.summary(), true);
    if (!t.identical()) verifyDifferences_ = true;
  }
  output_.message(verificationTotals(tables), true);
}

int PumpRunner::verify() {
  std::vector<TableVerification> done;  // in the order they ended
  int status = 1;
  std::string error;
  try {
    loadProject();
    openConnections();
    std::vector<TableVerification> tables = verifyProject(
        *connections_->source(), *connections_->destination(), *project_,
        parallelOption(project_->options), &stopRequested,
        [this](const std::string& line) { output_.message(line); },
        [&](const TableVerification& t) {
          done.push_back(t);
          output_.message(t.summary(), true);
          for (const auto& line : t.lines) output_.message(line);
          std::int64_t listed = 0;
          for (const auto& line : t.lines) listed += line.rfind("Schema: ", 0) == 0 ? 0 : 1;
          const std::int64_t rows = t.differing + t.missing + t.extra;
          if (rows > listed)
            output_.message(std::to_string(rows - listed) + " further row differences of \"" +
                            t.destinationName + "\" are not listed");
        });
    output_.message(verificationTotals(tables), true);
    status = 0;
    for (const auto& t : tables)
      if (!t.identical()) status = 3;
    done = std::move(tables);
  } catch (const PumpCancelled&) {
    error = "Verification cancelled by a signal";
    output_.message(error, true);
  } catch (const std::exception& e) {
    error = std::string("Fatal error: ") + e.what();
    output_.message(error, true);
  }
  if (commandLine_.hasSwitch("report")) {
    const std::string file = commandLine_.switchValue({"report"});
    const std::string text = verificationReport(done, status, error);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      output_.message("Fatal error: cannot write the report \"" + file + "\"", true);
      status = 1;
    }
  }
  return status;
}

bool PumpRunner::run() {
  bool engineRan = false;
  try {
    loadProject();
    // A mistyped option stops the run before any connection is opened.
    onConflictOption(project_->options);
    openConnections();
    engine_ = std::make_unique<PumpEngine>();
    try {
      engine_->setCommitInterval(commitSettingFromCommandLine(commandLine_));
      engine_->setCancelRequest(&stopRequested);
      engine_->setOptions(project_->options);
      engineRan = true;
      // The engine never frees itself: this runner owns it and frees it after the wait.
      engine_->runProject(
          *connections_->source(), *connections_->destination(), *project_,
          [this](PumpEngine&, PumpProject&, const std::string& s, const std::string& d,
                 std::int64_t rows, std::int64_t errors,
                 bool finished) { onPumpProgress(s, d, rows, errors, finished); },
          [this](const std::string& line) { output_.message(line); });
      {
        // Redrawn at most every 250 ms while the engine works; at the end one summary line
        // stays in its place, before the log section.
        ProgressDisplay display;
        while (!engine_->waitUntilEnded(std::chrono::milliseconds(250)))
          display.show(engine_->live());
        display.finish(engine_->live());
        // Without a terminal the counts still reach whoever reads the output (a script).
        if (!display.active()) writeLine(summaryLine(engine_->live()));
      }
      engine_->waitFor();
      if (std::int64_t n = engine_->leftOutObjects())
        output_.message(std::to_string(n) +
                            (n == 1 ? " schema object was" : " schema objects were") +
                            " left out (the destination refused or cannot express them); the "
                            "log names each one",
                        true);
    } catch (...) {
      committed_ = engine_->committedRows();
      engine_.reset();
      throw;
    }
    reportVerifications(engine_->verifications());
    engine_.reset();
    logTransfers();
    return true;
  } catch (const PumpCancelled&) {
    if (engineRan) logTransfers();
    output_.message(
        "Run cancelled by a signal; the current transfer's uncommitted rows were rolled "
        "back; " +
            committedText(),
        true);
  } catch (const std::exception& e) {
    if (engineRan) logTransfers();
    output_.message(std::string("Fatal error: ") + e.what(), true);
  } catch (...) {
    if (engineRan) logTransfers();
    output_.message("Fatal error: unexpected failure", true);
  }
  if (connections_ && connections_->destination()) connections_->destination()->abandon();
  return false;
}

}  // namespace orv::pump
