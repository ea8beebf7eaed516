// The program's main flow: banner, command-line check, then a run, a connection test
// or the usage text. The exit status tells scripts the outcome: 0 success, 1 a failed run
// or connection test, 2 a command line that was refused, 3 a verification that found a
// difference.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/version.h"
#include "datapump/output.h"
#include "datapump/runner.h"
#include "datapump/switches.h"
#include "help/orv5_datapump.h"

namespace orv::pump {

namespace {

// Why `path` cannot be written as the log file, or nothing: opened for writing (created
// when missing, and removed again), so that the run finds out before it moves a row.
std::optional<std::string> unwritable(const std::string& path) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return std::nullopt;
}

}  // namespace

int datapumpMain(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  for (const auto& a : arguments) {
    // The usual long options beside the program's own switches. -h and -? keep the short
    // usage text that scripts know; --help is the full text of the man page.
    if (a == "--version") {
      writeLine(std::string("orv5_datapump ") + common::programVersion());
      return 0;
    }
    if (a == "--help") {
      std::fputs(help::kOrv5Datapump, stdout);
      return 0;
    }
  }
  const CommandLine commandLine(std::move(arguments));
  showBanner();
  writeLine("Checking parameters...");
  std::vector<std::string> errors = commandLine.checkParameters();
  // A log file that cannot be written is found now, not after every row has moved.
  if (errors.empty() && commandLine.hasSwitch({"o", "output"}) &&
      !commandLine.hasSwitch({"?", "h"})) {
    if (std::optional<std::string> why = unwritable(commandLine.outputFileName()))
      errors.push_back("Cannot write the log file \"" + commandLine.outputFileName() +
                       "\": " + *why + ".");
  }
  if (!errors.empty()) {
    for (const auto& line : errors) writeLine(line);
    writeLine("");
    writeLine(usageText());
    return 2;
  }
  if (commandLine.hasSwitch({"r", "run"})) {
    installStopSignals();
    Output output(commandLine);
    output.message("Running process (\"-r\" switch):");
    bool ok, differences;
    {
      PumpRunner runner(commandLine, output);
      ok = runner.run();
      differences = runner.verifyFoundDifferences();
      // Saved before the runner goes, as a run's log is complete by now.
      ok = output.saveLog() && ok;
    }
    writeLine("Finished!");
    return !ok ? 1 : differences ? 3 : 0;
  }
  if (commandLine.hasSwitch("verify")) {
    installStopSignals();
    Output output(commandLine);
    output.message("Verifying (\"-verify\" switch):");
    int status;
    {
      PumpRunner runner(commandLine, output);
      status = runner.verify();
      if (!output.saveLog()) status = 1;
    }
    writeLine("Finished!");
    return status;
  }
  if (commandLine.hasSwitch({"t", "test"})) {
    writeLine("Testing connections (\"-t\" switch):");
    PumpProject project;
    try {
      project.loadFromFile(commandLine.switchValue({"input"}));
      for (const std::string& w : project.warnings) writeLine(w);
      // Only a connection configured from the command-line details needs them; a file
      // or directory connection reads its settings instead.
      for (const ProjectConnection* side : {&project.source, &project.destination})
        if (readsCommandLineDetails(side->type) && !side->hasCommandLineDetails)
          throw std::runtime_error("Data Pump file has no command line details.");
      // The test's messages go to the console only; no log file is written.
      Output output(commandLine);
      RunConnections connections(project, output);
      try {
        bool ok = connections.testConnections();
        writeLine("Connection test finished!");
        return ok ? 0 : 1;
      } catch (const std::exception& e) {
        writeLine(std::string("Fatal error: ") + e.what());
      }
    } catch (const std::exception& e) {
      writeLine(std::string("Fatal error: ") + e.what());
    }
    return 1;
  }
  showUsage();
  return 0;
}

}  // namespace orv::pump
