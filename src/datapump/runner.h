// Carries out the run command: loads the project named by -input, opens its connections,
// runs the engine and relays its messages and progress to the output functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datapump/engine/pump_engine.h"
#include "datapump/engine/pump_project.h"
#include "datapump/engine/verify.h"
#include "datapump/output.h"
#include "datapump/run_connections.h"

namespace orv::pump {

class PumpRunner {
 public:
  PumpRunner(const CommandLine& commandLine, Output& output)
      : commandLine_(commandLine), output_(output) {}
  PumpRunner(const PumpRunner&) = delete;
  PumpRunner& operator=(const PumpRunner&) = delete;

  // The whole run; reports every error itself. False when the run ended with a fatal error.
  bool run();
  // True when the run verified its tables (the option VERIFY) and found a difference.
  bool verifyFoundDifferences() const { return verifyDifferences_; }
  // -verify: compares each transfer's source and destination; 0 when all are identical, 3
  // when something differs, 1 on an error. Reports everything itself.
  int verify();

 private:
  void loadProject();
  void openConnections();
  void onPumpProgress(const std::string& sourceName, const std::string& destinationName,
                      std::int64_t rows, std::int64_t errors, bool finished);
  void logTransfers();
  void reportVerifications(const std::vector<TableVerification>& tables);
  std::string committedText() const;

  const CommandLine& commandLine_;
  Output& output_;
  // Declared in the order they depend on each other: the engine, destroyed first, points into
  // the connections and the project; the connections read the project.
  std::unique_ptr<PumpProject> project_;
  std::unique_ptr<RunConnections> connections_;
  std::unique_ptr<PumpEngine> engine_;
  // Rows each transfer had committed when the run failed.
  std::vector<std::int64_t> committed_;
  bool verifyDifferences_ = false;
};

// The -com/-commit value as the engine gets it: a 32-bit integer widened with its sign,
// 0 when absent or not a valid integer.
std::int64_t commitSettingFromCommandLine(const CommandLine& commandLine);

// SIGINT and SIGTERM stop a run instead of the process.
void installStopSignals();

// The program: returns the process exit status.
int datapumpMain(int argc, char** argv);

}  // namespace orv::pump
