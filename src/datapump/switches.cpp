/*
 * Answers questions about the data pump's arguments in two ways: lookups by switch name, which
 * scan the raw list on each call, and a full check, which walks the list once against a table of
 * known switches. The lookups report a missing switch or value just as false or empty text, so
 * checkParameters is what turns a bad command line into messages. Nothing is cached: the
 * constructor stores the list and the other methods only read it, so their order of calls does not
 * matter.
 */
#include "datapump/switches.h"

#include <charconv>
#include <cstdint>

#include "common/ascii.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

namespace {

// Every switch the program reads, with its short form, and what its value must be.
enum class Takes { Nothing, Text, Count };
struct Known {
  std::string_view name;
  std::string_view shortName;  // empty when it has none
  Takes takes;
};
// Both the check and the spelling suggestion read this table, so a switch that is not entered here
// is reported as unknown. Order counts too: closestSwitch keeps the earlier entry on a tie.
constexpr Known kSwitches[] = {
    {"?", "", Takes::Nothing},       {"h", "", Takes::Nothing},
    {"run", "r", Takes::Nothing},    {"test", "t", Takes::Nothing},
    {"verify", "", Takes::Nothing},  {"verbose", "v", Takes::Nothing},
    {"input", "", Takes::Text},      {"output", "o", Takes::Text},
    {"commit", "com", Takes::Count}, {"report", "", Takes::Text},
    {"suser", "su", Takes::Text},    {"spassword", "sp", Takes::Text},
    {"duser", "du", Takes::Text},    {"dpassword", "dp", Takes::Text},
};

const Known* knownSwitch(std::string_view argument) {
  // Only one prefix character is dropped: "--run" becomes "-run", which matches no entry. The size
  // test turns down a lone "-".
  if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) return nullptr;
  std::string_view name = argument.substr(1);
  for (const Known& k : kSwitches)
    if (common::ascii::iequals(name, k.name) ||
        (!k.shortName.empty() && common::ascii::iequals(name, k.shortName)))
      return &k;
  return nullptr;
}

// Strips every leading dash or slash, unlike knownSwitch, so "--input" is compared as "input" and
// yields "-input" at distance 0. Short names take no part in the comparison.
std::string closestSwitch(std::string_view argument) {
  std::string_view name = argument;
  while (!name.empty() && (name[0] == '-' || name[0] == '/')) name.remove_prefix(1);
  const Known* best = &kSwitches[0];
  size_t bestDistance = SIZE_MAX;
  for (const Known& k : kSwitches) {
    size_t d = common::ascii::ieditDistance(name, k.name);
    if (d < bestDistance) best = &k, bestDistance = d;
  }
  return "-" + std::string(best->name);
}

// A count the switch takes: a whole number from 0 to 2^31 - 1.
bool isCount(std::string_view value) {
  std::int32_t n = 0;
  // Overflow and trailing text both fail: 2147483648 sets r.ec to result_out_of_range, and "12x"
  // leaves r.ptr at the "x", short of the end. "-5" does parse, hence the test for n >= 0.
  auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  return r.ec == std::errc() && r.ptr == value.data() + value.size() && n >= 0 && !value.empty() &&
         value[0] != '+';
}

}  // namespace

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  // Keeps a program path at index 0, so argumentCount() is never negative.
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
  // An empty value keeps the loop going: with -o "" -output a.log the first match gives empty text
  // and the second gives "a.log". Both sides are upper case by now, so == is enough.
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
  // The lookup gives empty text both for an absent switch and for one without a value; hasSwitch
  // tells them apart, as only the second is an error.
  if (hasSwitch({"o", "output"})) return !outputFileName().empty();
  return true;
}

std::vector<std::string> CommandLine::checkParameters() const {
  std::vector<std::string> errors;
  if (!hasSwitch({"?", "h", "r", "run", "t", "test", "verify"})) {
    errors.emplace_back("No command switch found.");
    // Without a command the other checks have nothing to apply to, so this is the only message.
    return errors;
  }
  if (hasSwitch({"r", "run", "t", "test", "verify"}) && !hasSwitch("input"))
    errors.emplace_back("Required parameter \"input\" not found [input filename]");
  if (hasSwitch({"t", "test", "r", "run", "verify"}) && !isOutputValid())
    errors.emplace_back("No valid combination of \"o\" or \"output\" and a filename found.");
  if (hasSwitch("verify") && hasSwitch("report") && switchValue({"report"}).empty())
    errors.emplace_back("No file name found after \"report\".");
  // A typo must not run something else than was asked: every argument is a switch the
  // program knows, or the value that follows one, and a value is what its switch takes.
  for (int i = 1; i <= argumentCount(); ++i) {
    const std::string arg = argument(i);
    const Known* k = knownSwitch(arg);
    if (!k) {
      // "/x" is a switch as "-x" is; "/home/me/p.json" is a path.
      const bool looksLikeSwitch =
          !arg.empty() &&
          (arg[0] == '-' || (arg[0] == '/' && arg.find('/', 1) == std::string::npos));
      if (looksLikeSwitch)
        errors.push_back("Unknown switch \"" + arg + "\"; the closest known one is \"" +
                         closestSwitch(arg) + "\".");
      else
        errors.push_back("Unexpected argument \"" + arg +
                         "\": a value follows its switch (such as -input FILE).");
      continue;
    }
    // What follows such a switch is judged on its own in the next round: in "-run 5" the 5 is an
    // unexpected argument.
    if (k->takes == Takes::Nothing) continue;
    if (i == argumentCount()) {
      // -o has its message above already.
      if (k->name != "output")
        errors.push_back("The switch \"" + arg + "\" needs a value after it.");
      continue;
    }
    // Advancing i here consumes the value, so a path or a text with a leading dash is not judged
    // as a switch.
    const std::string value = argument(++i);
    if (k->takes == Takes::Count && !isCount(value))
      errors.push_back("The switch \"" + arg +
                       "\" takes a whole number from 0 to 2147483647, not \"" + value + "\".");
  }
  return errors;
}

}  // namespace orv::pump
