#include "datapump/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "datapump/progress.h"
#include "datapump/switches.h"

orv5::TStringList LogList;

void WriteLine(const std::string& text) {
  ProgressMakeRoom();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ShowBanner() {
  const std::string rule(36, '-');
  WriteLine("");
  WriteLine("    Command Line Data Pump v1.5.0   ");
  WriteLine("     moves rows between databases   ");
  WriteLine(rule);
  WriteLine("");
  WriteLine("  sources and destinations: SQLite, ");
  WriteLine("  PostgreSQL and CSV directories    ");
  WriteLine(rule);
  WriteLine("");
}

std::string UsageText() {
  static const char* const kLines[] = {
      "Usage: orv_datapump <command> <parameters> [options]",
      "The following commands are available: ",
      "-?|-h\t\t\t\t\tShow this help",
      "-r[run] -input input-filename-spec\tRun",
      "-t[est] -input input-filename-spec\tTest connections",
      "",
      "The following options are available:",
      "-v[erbose]\t\t\tVerbose",
      "-o[output] \"filename\"\t\tOutput filename for log",
      "-su[ser] <user>\t\t\tSource connection username",
      "-sp[assword] <password>\t\tSource connection password",
      "-du[ser] <user>\t\t\tDestination connection username",
      "-dp[assword] <password>\t\tDestination connection password",
  };
  std::string text;
  for (const char* line : kLines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void ShowUsage() {
  WriteLine("");
  WriteLine(UsageText());
}

void LogMessage(const std::string& text, bool force) {
  if (force || FindCmdLineSwitch({"v", "verbose"})) WriteLine(text);
  if (force || FindCmdLineSwitch({"o", "output"})) LogList.Add(text);
}

void LogLines(const orv5::TStringList& lines) {
  const bool verbose = FindCmdLineSwitch({"v", "verbose"});
  const bool output = FindCmdLineSwitch({"o", "output"});
  for (const auto& line : lines.Lines()) {
    if (verbose) WriteLine(line);
    if (output) LogList.Add(line);
  }
}

bool SaveLog() {
  if (!FindCmdLineSwitch({"o", "output"})) return true;
  std::string name = GetOutputFileName();
  if (name.empty()) {
    WriteLine("No filename found for output messages");
    return true;
  }
  std::string bytes = "\xEF\xBB\xBF";
  for (const auto& line : LogList.Lines()) {
    bytes += line;
    bytes += "\r\n";
  }
  std::FILE* f = std::fopen(name.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int err = errno;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    WriteLine("Fatal error: cannot write the log file \"" + name + "\": " + std::strerror(err));
    return false;
  }
  return true;
}
