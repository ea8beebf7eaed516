#include "datapump/switches.h"

#include "datapump/connections/string_list.h"

namespace {
std::vector<std::string>& Arguments() {
  static std::vector<std::string> args{"orv5_datapump"};
  return args;
}
}  // namespace

void SetCommandLine(std::vector<std::string> arguments) {
  if (arguments.empty()) arguments.emplace_back("orv5_datapump");
  Arguments() = std::move(arguments);
}

int ParamCount() {
  return static_cast<int>(Arguments().size()) - 1;
}

std::string ParamStr(int index) {
  if (index < 0 || index > ParamCount()) return {};
  return Arguments()[static_cast<std::size_t>(index)];
}

bool FindCmdLineSwitch(std::string_view name) {
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string& arg = Arguments()[static_cast<std::size_t>(i)];
    if (!arg.empty() && (arg[0] == '-' || arg[0] == '/') &&
        orv5::EqualsNoCase(std::string_view(arg).substr(1), name))
      return true;
  }
  return false;
}

bool FindCmdLineSwitch(std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (FindCmdLineSwitch(n)) return true;
  return false;
}

std::string StripSwitchPrefix(std::string_view argument) {
  if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) argument.remove_prefix(1);
  return orv5::UpperAscii(argument);
}

std::string FindSwitchValue(std::initializer_list<std::string_view> names) {
  std::vector<std::string> wanted;
  for (auto n : names) wanted.push_back(StripSwitchPrefix(n));
  std::string value;
  // The last argument has nothing after it, so it is never taken as a switch here.
  for (int i = 0; i < ParamCount() && value.empty(); ++i) {
    std::string arg = StripSwitchPrefix(ParamStr(i));
    for (const auto& w : wanted)
      if (arg == w) {
        value = ParamStr(i + 1);
        break;
      }
  }
  return value;
}

std::string GetOutputFileName() {
  return FindSwitchValue({"o", "output"});
}

bool IsOutputValid() {
  if (FindCmdLineSwitch({"o", "output"})) return !GetOutputFileName().empty();
  return true;
}

std::vector<std::string> CheckParameters() {
  std::vector<std::string> errors;
  if (!FindCmdLineSwitch({"?", "h", "r", "run", "t", "test"})) {
    errors.emplace_back("No command switch found.");
    return errors;
  }
  if (FindCmdLineSwitch({"r", "run"}) && !FindCmdLineSwitch("input"))
    errors.emplace_back("Required parameter \"input\" not found [input filename]");
  if (FindCmdLineSwitch({"t", "test", "r", "run"}) && !IsOutputValid())
    errors.emplace_back("No valid combination of \"o\" or \"output\" and a filename found.");
  return errors;
}
