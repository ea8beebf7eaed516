#include "datapump/runner.h"

#include <charconv>
#include <cinttypes>
#include <atomic>
#include <csignal>
#include <cstdio>

#include "datapump/output.h"
#include "datapump/progress.h"
#include "datapump/switches.h"

using namespace orv5;

namespace {

std::atomic<bool> gCancelRequest{false};

extern "C" void OnStopSignal(int) { gCancelRequest.store(true); }

}  // namespace

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

std::int64_t CommitSettingFromCommandLine() {
  std::string v = FindSwitchValue({"com", "commit"});
  std::int32_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return 0;
  return static_cast<std::int64_t>(n);
}

TPumpRunner::~TPumpRunner() {
  Project.reset();
  Engine.reset();
  Connections.reset();
  EngineLog.reset();
}

void TPumpRunner::LoadProject() {
  Project = std::make_unique<TDataPumpProject>();
  Project->LoadFromFile(FindSwitchValue({"input"}));
}

void TPumpRunner::OpenConnections() {
  Connections = std::make_unique<TConnections>(Project.get());
  Connections->Connect();
}

void TPumpRunner::OnEngineLogChange() {
  if (EngineLog && EngineLog->Count() > 0) LogMessage(EngineLog->Lines().back());
}

void TPumpRunner::OnPumpProgress(TDataPumpEngine&, TDataPumpProject&, const std::string& sourceName,
                                 const std::string& destinationName, std::int64_t rows,
                                 std::int64_t errors, bool finished) {
  char buf[96];
  if (finished) {
    std::snprintf(buf, sizeof buf, "%" PRId64, rows);
    LogMessage("Pumped " + std::string(buf) + " records from " + sourceName + " to " +
               destinationName);
  } else {
    std::snprintf(buf, sizeof buf, "Processed: %" PRId64 " rows, %" PRId64 " errors", rows, errors);
    LogMessage(buf);
  }
}

// The transfers' sections of the log: each one that ran, with its rejected rows, also when
// a later transfer ended the run.
void TPumpRunner::LogTransfers() {
  LogMessage("");
  LogMessage("LOG");
  LogMessage("");
  for (const auto& t : Project->Transfers) {
    if (t->Messages.Count() == 0) continue;
    LogMessage("==== " + t->SourceName + " -> " + t->DestinationName + " ====");
    LogLines(t->Messages);
    LogMessage("==== end ====");
    LogMessage("");
  }
}

std::string TPumpRunner::CommittedText() const {
  std::string text;
  const auto& committed = Committed;
  for (std::size_t i = 0; i < committed.size() && i < Project->Transfers.size(); ++i) {
    if (!text.empty()) text += ", ";
    text += "\"" + Project->Transfers[i]->DestinationName + "\" " + std::to_string(committed[i]);
  }
  return text.empty() ? "nothing was committed" : "rows committed: " + text;
}

bool TPumpRunner::Run() {
  bool engineRan = false;
  try {
    LoadProject();
    OpenConnections();
    Engine = std::make_unique<TDataPumpEngine>();
    try {
      Engine->CommitSetting = CommitSettingFromCommandLine();
      Engine->CancelRequest = &gCancelRequest;
      Engine->SetOptions(Project->Options);
      EngineLog = std::make_unique<TStringList>();
      EngineLog->OnChange = [this] { OnEngineLogChange(); };
      engineRan = true;
      // The engine never frees itself: this runner owns it and frees it after the wait.
      Engine->RunProject(
          *Connections->Source, *Connections->Destination, *Project,
          [this](TDataPumpEngine& e, TDataPumpProject& p, const std::string& s,
                 const std::string& d, std::int64_t rows, std::int64_t errors,
                 bool finished) { OnPumpProgress(e, p, s, d, rows, errors, finished); },
          *EngineLog, false);
      {
        // Redrawn at most every 250 ms while the engine works, gone before the log section.
        TProgressDisplay display;
        while (!Engine->WaitUntilEnded(std::chrono::milliseconds(250)))
          display.Show(Engine->Live());
      }
      Engine->WaitFor();
    } catch (...) {
      Committed = Engine->CommittedRows;
      Engine.reset();
      throw;
    }
    Engine.reset();
    LogTransfers();
    return true;
  } catch (const TPumpCancelled&) {
    if (engineRan) LogTransfers();
    LogMessage("Run cancelled by a signal; the current transfer's uncommitted rows were rolled "
               "back; " + CommittedText(),
               true);
  } catch (const std::exception& e) {
    if (engineRan) LogTransfers();
    LogMessage(std::string("Fatal error: ") + e.what(), true);
  } catch (...) {
    if (engineRan) LogTransfers();
    LogMessage("Fatal error: unexpected failure", true);
  }
  if (Connections && Connections->Destination) Connections->Destination->Abandon();
  return false;
}
