// What `orv5_cli history` and `orv5_cli undo` show: the changes as a table a person reads,
// and the question an undo asks before it puts a change back.
#pragma once

#include <boost/json/value.hpp>
#include <ostream>
#include <string>

namespace orv::client {

// Config.GetHistory's dataset as a table: number, time, who, function, rows and summary,
// with the undo links in the summary's column.
void printHistory(const boost::json::value& dataset, std::ostream& out);

// One change of Config.GetHistory in a line: its number, summary, who and when.
std::string describeChange(const boost::json::value& row);

}  // namespace orv::client
