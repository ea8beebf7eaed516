// The data pump's command line: switches are arguments that start with "-" or "/",
// matched by name without regard to case; a switch's value is the argument after it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orv::pump {

// Keeps the arguments for the functions below; argument 0 is the program path.
void setCommandLine(std::vector<std::string> arguments);
int argumentCount();  // arguments after the program path
std::string argument(int index);

// True when one of arguments 1..argumentCount is "-S" or "/S" for the given name S.
bool hasSwitch(std::string_view name);
bool hasSwitch(std::initializer_list<std::string_view> names);

// The argument in upper case, without one leading "-" or "/".
std::string stripSwitchPrefix(std::string_view argument);

// The argument that follows the first argument naming one of `names` (prefix optional),
// or the empty text; an empty value does not end the search.
std::string switchValue(std::initializer_list<std::string_view> names);

std::string outputFileName();
// False when -o/-output is given but no file name follows it.
bool isOutputValid();

// The reasons the command line cannot be run, in order; empty when it is acceptable.
std::vector<std::string> checkParameters();

}  // namespace orv::pump
