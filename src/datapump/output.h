// Console and log output of the data pump. Messages reach the console with -v/-verbose
// and the log with -o/-output; forced messages (fatal errors) reach both. The log is
// written to the output file, UTF-8 with a byte-order mark and CR LF line ends.
// No locking of their own: during a run the engine calls them one at a time, and the main
// thread only redraws the progress display (which takes its own lock).
#pragma once

#include <string>
#include <vector>

#include "datapump/switches.h"

namespace orv::pump {

// A line on the console (a line feed after it), flushed at once.
void writeLine(const std::string& text);

void showBanner();
std::string usageText();
void showUsage();

// The messages of one run or connection test, and the log they make.
class Output {
 public:
  // Takes -v/-verbose and -o/-output (and its file name) from the command line.
  explicit Output(const CommandLine& commandLine);

  void message(const std::string& text, bool force = false);
  void messages(const std::vector<std::string>& lines);
  const std::vector<std::string>& log() const { return log_; }
  // Writes the log to the output file when -o/-output is given; false when the file cannot
  // be written (the reason is printed).
  bool saveLog() const;

 private:
  bool verbose_;
  bool keepLog_;
  std::string logFileName_;
  std::vector<std::string> log_;
};

}  // namespace orv::pump
