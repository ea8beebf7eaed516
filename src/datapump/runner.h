// Carries out the run command: loads the project named by -input, opens its connections,
// runs the engine and relays its messages and progress to the output functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datapump/engine/pump_engine.h"
#include "datapump/engine/pump_project.h"
#include "datapump/connections.h"

class TPumpRunner {
 public:
  TPumpRunner() = default;
  TPumpRunner(const TPumpRunner&) = delete;
  TPumpRunner& operator=(const TPumpRunner&) = delete;
  ~TPumpRunner();

  // The whole run; reports every error itself. False when the run ended with a fatal error.
  bool Run();

  void LoadProject();
  void OpenConnections();
  void OnEngineLogChange();
  void OnPumpProgress(orv5::TDataPumpEngine& engine, orv5::TDataPumpProject& project,
                      const std::string& sourceName, const std::string& destinationName,
                      std::int64_t rows, std::int64_t errors, bool finished);

  std::unique_ptr<orv5::TDataPumpProject> Project;
  std::unique_ptr<TConnections> Connections;
  std::unique_ptr<orv5::TDataPumpEngine> Engine;
  std::unique_ptr<orv5::TStringList> EngineLog;
  // Rows each transfer had committed when the run failed.
  std::vector<std::int64_t> Committed;

 private:
  void LogTransfers();
  std::string CommittedText() const;
};

// The -com/-commit value as the engine gets it: a 32-bit integer widened with its sign,
// 0 when absent or not a valid integer.
std::int64_t CommitSettingFromCommandLine();

// SIGINT and SIGTERM stop a run instead of the process.
void InstallStopSignals();

// The program: returns the process exit status.
int DatapumpMain(int argc, char** argv);
