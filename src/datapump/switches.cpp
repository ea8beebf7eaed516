#include "datapump/switches.h"

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  if (arguments_.empty()) arguments_.emplace_back("orv5_datapump");
}

int CommandLine::argumentCount() const {
  return static_cast<int>(arguments_.size()) - 1;
}

std::string CommandLine::argument(int index) const {
  if (index < 0 || index > argumentCount()) return {};
  return arguments_[static_cast<std::size_t>(index)];
}

bool CommandLine::hasSwitch(std::string_view name) const {
  for (int i = 1; i <= argumentCount(); ++i) {
    const std::string& arg = arguments_[static_cast<std::size_t>(i)];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/') &&
        orv::common::ascii::iequals(std::string_view(arg).substr(1), name))
      return true;
  }
  return false;
}

bool CommandLine::hasSwitch(std::initializer_list<std::string_view> names) const {
  for (auto n : names)
    if (hasSwitch(n)) return true;
  return false;
}

std::string stripSwitchPrefix(std::string_view argument) {
  if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) argument.remove_prefix(1);
  return orv::common::ascii::upper(argument);
}

std::string CommandLine::switchValue(std::initializer_list<std::string_view> names) const {
  std::vector<std::string> wanted;
  for (auto n : names) wanted.push_back(stripSwitchPrefix(n));
  std::string value;
  // The last argument has nothing after it, so it is never taken as a switch here.
  for (int i = 0; i < argumentCount() && value.empty(); ++i) {
    std::string arg = stripSwitchPrefix(argument(i));
    for (const auto& w : wanted)
      if (arg == w) {
        value = argument(i + 1);
        break;
      }
  }
  return value;
}

std::string CommandLine::outputFileName() const {
  return switchValue({"o", "output"});
}

bool CommandLine::isOutputValid() const {
  if (hasSwitch({"o", "output"})) return !outputFileName().empty();
  return true;
}

std::vector<std::string> CommandLine::checkParameters() const {
  std::vector<std::string> errors;
  if (!hasSwitch({"?", "h", "r", "run", "t", "test", "verify"})) {
    errors.emplace_back("No command switch found.");
    return errors;
  }
  if (hasSwitch({"r", "run", "verify"}) && !hasSwitch("input"))
    errors.emplace_back("Required parameter \"input\" not found [input filename]");
  if (hasSwitch({"t", "test", "r", "run", "verify"}) && !isOutputValid())
    errors.emplace_back("No valid combination of \"o\" or \"output\" and a filename found.");
  if (hasSwitch("verify") && hasSwitch("report") && switchValue({"report"}).empty())
    errors.emplace_back("No file name found after \"report\".");
  return errors;
}

}  // namespace orv::pump
