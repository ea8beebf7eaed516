#include "datapump/switches.h"

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

namespace {
std::vector<std::string>& storedArguments() {
  static std::vector<std::string> args{"orv5_datapump"};
  return args;
}
}  // namespace

void setCommandLine(std::vector<std::string> arguments) {
  if (arguments.empty()) arguments.emplace_back("orv5_datapump");
  storedArguments() = std::move(arguments);
}

int argumentCount() {
  return static_cast<int>(storedArguments().size()) - 1;
}

std::string argument(int index) {
  if (index < 0 || index > argumentCount()) return {};
  return storedArguments()[static_cast<std::size_t>(index)];
}

bool hasSwitch(std::string_view name) {
  for (int i = 1; i <= argumentCount(); ++i) {
    const std::string& arg = storedArguments()[static_cast<std::size_t>(i)];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/') &&
        orv::ascii::iequals(std::string_view(arg).substr(1), name))
      return true;
  }
  return false;
}

bool hasSwitch(std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (hasSwitch(n)) return true;
  return false;
}

std::string stripSwitchPrefix(std::string_view argument) {
  if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) argument.remove_prefix(1);
  return orv::ascii::upper(argument);
}

std::string switchValue(std::initializer_list<std::string_view> names) {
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

std::string outputFileName() {
  return switchValue({"o", "output"});
}

bool isOutputValid() {
  if (hasSwitch({"o", "output"})) return !outputFileName().empty();
  return true;
}

std::vector<std::string> checkParameters() {
  std::vector<std::string> errors;
  if (!hasSwitch({"?", "h", "r", "run", "t", "test"})) {
    errors.emplace_back("No command switch found.");
    return errors;
  }
  if (hasSwitch({"r", "run"}) && !hasSwitch("input"))
    errors.emplace_back("Required parameter \"input\" not found [input filename]");
  if (hasSwitch({"t", "test", "r", "run"}) && !isOutputValid())
    errors.emplace_back("No valid combination of \"o\" or \"output\" and a filename found.");
  return errors;
}

}  // namespace orv::pump
