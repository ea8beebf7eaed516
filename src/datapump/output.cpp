/*
 * Prints the data pump's console lines and gathers the messages that make up its log file.
 * Output::message decides separately whether a line is printed through writeLine and whether it is
 * kept. Kept lines stay in memory until saveLog writes them in one go, so without that call there
 * is no log file.
 */
#include "datapump/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "datapump/progress.h"
#include "datapump/switches.h"

namespace orv::pump {

void writeLine(const std::string& text) {
  progressMakeRoom();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // The progress display goes straight to standard error, so text still in this buffer could
  // appear after the next redraw.
  std::fflush(stdout);
}

void showBanner() {
  const std::string rule(36, '-');
  writeLine("");
  writeLine("    Command Line Data Pump v1.5.0   ");
  writeLine("   orv5_datapump moves tables and   ");
  writeLine(rule);
  writeLine("");
  writeLine("  rows between SQLite, PostgreSQL,  ");
  writeLine("  MariaDB/MySQL and CSV directories ");
  writeLine(rule);
  writeLine("");
}

std::string usageText() {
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
    // No line feed after the last line, as writeLine adds that one.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

void showUsage() {
  writeLine("");
  writeLine(usageText());
}

Output::Output(const CommandLine& commandLine)
    : verbose_(commandLine.hasSwitch({"v", "verbose"})),
      keepLog_(commandLine.hasSwitch({"o", "output"})),
      logFileName_(commandLine.outputFileName()) {}

void Output::message(const std::string& text, bool force) {
  if (force || verbose_) writeLine(text);
  // A forced message is kept even without -o, so log() returns it although saveLog then writes no
  // file.
  if (force || keepLog_) log_.push_back(text);
}

void Output::messages(const std::vector<std::string>& lines) {
  for (const auto& line : lines) message(line);
}

bool Output::saveLog() const {
  if (!keepLog_) return true;
  const std::string& name = logFileName_;
  // A missing name is reported but does not turn a good run into a failed one.
  if (name.empty()) {
    writeLine("No filename found for output messages");
    return true;
  }
  std::string bytes = "\xEF\xBB\xBF";
  for (const auto& line : log_) {
    bytes += line;
    bytes += "\r\n";
  }
  // Binary mode keeps the CR LF pairs as built above; an existing file is overwritten.
  std::FILE* f = std::fopen(name.c_str(), "wb");
  bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  int err = errno;
  // Buffered bytes may reach the file only at the close, so a failed close counts as a failed
  // write.
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) {
    writeLine("Fatal error: cannot write the log file \"" + name + "\": " + std::strerror(err));
    return false;
  }
  return true;
}

}  // namespace orv::pump
