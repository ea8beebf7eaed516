// Console and log output of the data pump. Messages reach the console with -v/-verbose
// and the log list with -o/-output; forced messages (fatal errors) reach both. The log
// list is written to the output file, UTF-8 with a byte-order mark and CR LF line ends.
// No locking of their own: during a run the engine calls them one at a time, and the main
// thread only redraws the progress display (which takes its own lock).
#pragma once

#include <string>

#include "datapump/connections/string_list.h"

extern orv::pump::StringList logList;

// A line on the console (a line feed after it), flushed at once.
void writeLine(const std::string& text);

void showBanner();
std::string usageText();
void showUsage();

void logMessage(const std::string& text, bool force = false);
void logLines(const orv::pump::StringList& lines);
// Writes logList to the output file when -o/-output is given; false when the file cannot
// be written (the reason is printed).
bool saveLog();
