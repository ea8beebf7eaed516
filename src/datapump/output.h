// Console and log output of the data pump. Messages reach the console with -v/-verbose
// and the log list with -o/-output; forced messages (fatal errors) reach both. The log
// list is written to the output file, UTF-8 with a byte-order mark and CR LF line ends.
// No locking of their own: during a run the engine calls them one at a time, and the main
// thread only redraws the progress display (which takes its own lock).
#pragma once

#include <string>

#include "datapump/connections/string_list.h"

extern orv5::TStringList LogList;

// A line on the console (a line feed after it), flushed at once.
void WriteLine(const std::string& text);

void ShowBanner();
std::string UsageText();
void ShowUsage();

void LogMessage(const std::string& text, bool force = false);
void LogLines(const orv5::TStringList& lines);
// Writes LogList to the output file when -o/-output is given; false when the file cannot
// be written (the reason is printed).
bool SaveLog();
