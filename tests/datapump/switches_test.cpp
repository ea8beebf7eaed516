// The command-line rules of the data pump, driven in-process.
#include "datapump/switches.h"

#include <gtest/gtest.h>

#include "datapump/runner.h"

namespace {

using namespace orv::pump;

// The program name goes in front, as in argv, so the tests list just what follows it. args is a
// copy, so the insert leaves the caller's vector alone.
CommandLine commandLine(std::vector<std::string> args) {
  args.insert(args.begin(), "orv5_datapump");
  return CommandLine(std::move(args));
}

// errors holds the complete expected result, in order; an empty list means the arguments pass.
struct CheckCase {
  std::vector<std::string> args;
  std::vector<std::string> errors;
};

TEST(CheckParameters, ReportsWhatIsWrongInOrder) {
  const std::string noCommand = "No command switch found.";
  const std::string noInput = "Required parameter \"input\" not found [input filename]";
  const std::string noOutput = "No valid combination of \"o\" or \"output\" and a filename found.";
  const CheckCase cases[] = {
      {{}, {noCommand}},
      {{"-v", "-input", "p"}, {noCommand}},
      {{"-ru", "-input", "p"}, {noCommand}},  // only whole names match
      {{"-r", "-input", "p"}, {}},
      {{"-R", "-INPUT", "p"}, {}},
      {{"/run", "/input", "p"}, {}},
      {{"-r"}, {noInput}},
      // A value needs its prefix to count as the switch; the words are then refused.
      {{"-r", "input", "p"},
       {noInput, "Unexpected argument \"input\": a value follows its switch (such as -input FILE).",
        "Unexpected argument \"p\": a value follows its switch (such as -input FILE)."}},
      {{"-r", "-input", "p", "-o"}, {noOutput}},
      {{"-r", "-o"}, {noInput, noOutput}},
      {{"-t", "-input", "p", "-output"}, {noOutput}},
      {{"-t"}, {noInput}},  // a test needs its project as a run does
      {{"-h", "-o"}, {}},
      {{"-?"}, {}},
      {{"-r", "-input", "p", "-o", "log.txt"}, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(commandLine(c.args).checkParameters(), c.errors) << "arguments: " << shown;
  }
}

TEST(FindSwitchValue, TakesTheArgumentAfterTheFirstMatch) {
  const CommandLine line = commandLine({"-r", "input", "p.json", "-o", "", "-output", "log.txt"});
  EXPECT_EQ(line.switchValue({"input"}), "p.json");  // a bare name counts here
  EXPECT_EQ(line.switchValue({"-INPUT"}), "p.json");
  // An empty value after -o does not end the search.
  EXPECT_EQ(line.outputFileName(), "log.txt");
  EXPECT_TRUE(line.isOutputValid());

  // Nothing follows the last argument.
  EXPECT_EQ(commandLine({"-r", "-input"}).switchValue({"input"}), "");

  // One leading - or / is dropped and the rest is upper-cased, so --x keeps its second dash and
  // becomes -X. Text without a prefix is just upper-cased.
  EXPECT_EQ(stripSwitchPrefix("-input"), "INPUT");
  EXPECT_EQ(stripSwitchPrefix("/Run"), "RUN");
  EXPECT_EQ(stripSwitchPrefix("--x"), "-X");
  EXPECT_EQ(stripSwitchPrefix("file.json"), "FILE.JSON");
}

TEST(CommitSetting, ReadsA32BitIntegerOrZero) {
  // Expected values are 64-bit although the accepted range is 32-bit: 2147483647 comes back as is,
  // while 2147483648 gives 0 instead of being clamped or wrapped. A number with trailing text,
  // such as 12x, also counts as 0 and not as 12.
  const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
      {{"-r"}, 0},
      {{"-r", "-commit", "abc"}, 0},
      {{"-r", "-commit", "500"}, 500},
      {{"-r", "-com", "500"}, 500},
      {{"-r", "/COMMIT", "7"}, 7},
      {{"-r", "-commit", "-5"}, -5},
      {{"-r", "-commit", "2147483647"}, 2147483647},
      {{"-r", "-commit", "2147483648"}, 0},
      {{"-r", "-commit", "12x"}, 0},
  };
  for (const auto& [args, expected] : cases) {
    // The last argument labels a failure; back() needs a non-empty list, which holds for these
    // cases.
    EXPECT_EQ(commitSettingFromCommandLine(commandLine(args)), expected) << args.back();
  }
}

}  // namespace
