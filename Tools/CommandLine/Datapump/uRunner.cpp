/*
 * Runs one data pump from the command line: the project is loaded from the input switch, its
 * connections are opened, and an engine copies the data while progress and log lines are echoed.
 * Run drives these steps in that order, since the connections are built from the project and the
 * engine needs both. Failures end as a logged message and a false result.
 */
#include "uRunner.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "uOutput.h"
#include "uSwitches.h"

using namespace orv5;

// The whole value must be a 32-bit decimal number: "500" gives 500, while an empty value, "12x" or
// an overflowing number gives 0.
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

// Echoes just the newest line; the count check keeps back() off an empty list.
void TPumpRunner::OnEngineLogChange() {
  if (EngineLog && EngineLog->Count() > 0) LogMessage(EngineLog->Lines().back());
}

void TPumpRunner::OnPumpProgress(TDataPumpEngine&, TDataPumpProject&, const std::string& sourceName,
                                 const std::string& destinationName, std::int64_t rows,
                                 std::int64_t errors, bool finished) {
  // The longest text is 65 characters, with two 20-character numbers, so 96 bytes are enough.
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

bool TPumpRunner::Run() {
  try {
    LoadProject();
    OpenConnections();
    Engine = std::make_unique<TDataPumpEngine>();
    try {
      Engine->CommitSetting = CommitSettingFromCommandLine();
      Engine->SetOptions(Project->Options);
      EngineLog = std::make_unique<TStringList>();
      // Hooked up before the run starts, so that the engine's first lines are echoed too.
      EngineLog->OnChange = [this] { OnEngineLogChange(); };
      // The engine never frees itself: this runner owns it and frees it after the wait.
      Engine->RunProject(
          *Connections->Source, *Connections->Destination, *Project,
          [this](TDataPumpEngine& e, TDataPumpProject& p, const std::string& s,
                 const std::string& d, std::int64_t rows, std::int64_t errors,
                 bool finished) { OnPumpProgress(e, p, s, d, rows, errors, finished); },
          *EngineLog, false);
      Engine->WaitFor();
    } catch (...) {
      // Destroys the engine while the project, connections and log it was given still exist, then
      // lets the outer handlers report the error.
      Engine.reset();
      throw;
    }
    Engine.reset();
    LogMessage("");
    LogMessage("LOG");
    LogMessage("");
    for (const auto& t : Project->Transfers) {
      LogMessage("==== " + t->SourceName + " -> " + t->DestinationName + " ====");
      LogLines(t->Messages);
      LogMessage("==== end ====");
      LogMessage("");
    }
    return true;
  } catch (const std::exception& e) {
    LogMessage(std::string("Fatal error: ") + e.what(), true);
  } catch (...) {
    LogMessage("Fatal error: unexpected failure", true);
  }
  return false;
}
