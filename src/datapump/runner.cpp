#include "datapump/runner.h"

#include <atomic>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include "datapump/output.h"
#include "datapump/progress.h"
#include "datapump/switches.h"

namespace orv::pump {

namespace {

std::atomic<bool> gCancelRequest{false};

extern "C" void onStopSignal(int) {
  gCancelRequest.store(true);
}

}  // namespace

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

std::int64_t commitSettingFromCommandLine() {
  std::string v = switchValue({"com", "commit"});
  std::int32_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return static_cast<std::int64_t>(n);
}

PumpRunner::~PumpRunner() {
  project.reset();
  engine.reset();
  connections.reset();
}

void PumpRunner::loadProject() {
  project = std::make_unique<PumpProject>();
  project->loadFromFile(switchValue({"input"}));
}

void PumpRunner::openConnections() {
  connections = std::make_unique<Connections>(project.get(), output_);
  connections->connect();
}

void PumpRunner::onPumpProgress(PumpEngine&, PumpProject&, const std::string& sourceName,
                                const std::string& destinationName, std::int64_t rows,
                                std::int64_t errors, bool finished) {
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
  for (const auto& t : project->transfers) {
    if (t->messages.empty()) continue;
    output_.message("==== " + t->sourceName + " -> " + t->destinationName + " ====");
    output_.messages(t->messages);
    output_.message("==== end ====");
    output_.message("");
  }
}

std::string PumpRunner::committedText() const {
  std::string text;
  const auto& committed = this->committed;
  for (std::size_t i = 0; i < committed.size() && i < project->transfers.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += "\"" + project->transfers[i]->destinationName + "\" " + std::to_string(committed[i]);
  }
  return text.empty() ? "nothing was committed" : "rows committed: " + text;
}

bool PumpRunner::run() {
  bool engineRan = false;
  try {
    loadProject();
    openConnections();
    engine = std::make_unique<PumpEngine>();
    try {
      engine->commitSetting = commitSettingFromCommandLine();
      engine->cancelRequest = &gCancelRequest;
      engine->setOptions(project->options);
      engineRan = true;
      // The engine never frees itself: this runner owns it and frees it after the wait.
      engine->runProject(
          *connections->source, *connections->destination, *project,
          [this](PumpEngine& e, PumpProject& p, const std::string& s, const std::string& d,
                 std::int64_t rows, std::int64_t errors,
                 bool finished) { onPumpProgress(e, p, s, d, rows, errors, finished); },
          [this](const std::string& line) { output_.message(line); });
      {
        // Redrawn at most every 250 ms while the engine works, gone before the log section.
        ProgressDisplay display;
        while (!engine->waitUntilEnded(std::chrono::milliseconds(250)))
          display.show(engine->live());
      }
      engine->waitFor();
    } catch (...) {
      committed = engine->committedRows;
      engine.reset();
      throw;
    }
    engine.reset();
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
  if (connections && connections->destination) connections->destination->abandon();
  return false;
}

}  // namespace orv::pump
