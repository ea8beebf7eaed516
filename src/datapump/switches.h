// The data pump's command line: switches are arguments that start with "-" or "/",
// matched by name without regard to case; a switch's value is the argument after it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

// The arguments of one run; argument 0 is the program path.
class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> arguments);

  int argumentCount() const;  // arguments after the program path
  std::string argument(int index) const;

  // True when one of arguments 1..argumentCount is "-S" or "/S" for the given name S.
  bool hasSwitch(std::string_view name) const;
  bool hasSwitch(std::initializer_list<std::string_view> names) const;

  // The argument that follows the first argument naming one of `names` (prefix optional),
  // or the empty text; an empty value does not end the search.
  std::string switchValue(std::initializer_list<std::string_view> names) const;

  std::string outputFileName() const;
  // False when -o/-output is given but no file name follows it.
  bool isOutputValid() const;

  // The reasons the command line cannot be run, in order; empty when it is acceptable.
  std::vector<std::string> checkParameters() const;

 private:
  std::vector<std::string> arguments_;
};

// The argument in upper case, without one leading "-" or "/".
std::string stripSwitchPrefix(std::string_view argument);

}  // namespace orv::pump
