// The program's main flow: banner, command-line check, then a run, a connection test
// or the usage text. The exit status tells scripts the outcome: 0 success, 1 a failed run
// or connection test, 2 a command line that was refused.
#include <stdexcept>

#include "datapump/output.h"
#include "datapump/runner.h"
#include "datapump/switches.h"

using namespace orv5;

int DatapumpMain(int argc, char** argv) {
  SetCommandLine(std::vector<std::string>(argv, argv + argc));
  ShowBanner();
  WriteLine("Checking parameters...");
  std::vector<std::string> errors = CheckParameters();
  if (!errors.empty()) {
    for (const auto& line : errors) WriteLine(line);
    WriteLine("");
    WriteLine(UsageText());
    return 2;
  }
  if (FindCmdLineSwitch({"r", "run"})) {
    InstallStopSignals();
    LogMessage("Running process (\"-r\" switch):");
    bool ok;
    {
      TPumpRunner runner;
      ok = runner.Run();
      // Saved before the runner goes, as a run's log is complete by now.
      ok = SaveLog() && ok;
    }
    WriteLine("Finished!");
    return ok ? 0 : 1;
  }
  if (FindCmdLineSwitch({"t", "test"})) {
    WriteLine("Testing connections (\"-t\" switch):");
    TDataPumpProject project;
    try {
      project.LoadFromFile(FindSwitchValue({"input"}));
      // Only a connection configured from the command-line details needs them; a file
      // or directory connection reads its settings instead.
      for (auto [type, details] :
           {std::pair{project.SourceType, &project.SourceCommandLineDetails},
            std::pair{project.DestinationType, &project.DestinationCommandLineDetails}}) {
        if (ReadsCommandLineDetails(type) && TrimView(details->Text()).empty())
          throw std::runtime_error("Data Pump file has no command line details.");
      }
      TConnections connections(&project);
      try {
        bool ok = connections.TestConnections();
        WriteLine("Connection test finished!");
        return ok ? 0 : 1;
      } catch (const std::exception& e) {
        WriteLine(std::string("Fatal error: ") + e.what());
      }
    } catch (const std::exception& e) {
      WriteLine(std::string("Fatal error: ") + e.what());
    }
    return 1;
  }
  ShowUsage();
  return 0;
}
