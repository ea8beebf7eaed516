// The real orv5_datapump's console, log file and exit status.
#include "tests/support/pump.h"

namespace {

using namespace orv::test;

// The tests compare this text byte for byte at the start of the console output, so a change to the
// program's banner or version must be made here too.
const std::string kBanner =
    "\n"
    "    Command Line Data Pump v1.5.0   \n"
    "   orv5_datapump moves tables and   \n"
    "------------------------------------\n"
    "\n"
    "  rows between SQLite, PostgreSQL,  \n"
    "  MariaDB/MySQL and CSV directories \n"
    "------------------------------------\n"
    "\n";

// Closes the output after a help request and after a refused command line. Those tests compare the
// complete output, so the tabs and line ends count.
const std::string kUsage =
    "Usage: orv_datapump <command> <parameters> [options]\n"
    "The following commands are available: \n"
    "-?|-h\t\t\t\t\tShow this help\n"
    "-r[run] -input input-filename-spec\tRun\n"
    "-t[est] -input input-filename-spec\tTest connections\n"
    "\n"
    "The following options are available:\n"
    "-v[erbose]\t\t\tVerbose\n"
    "-o[output] \"filename\"\t\tOutput filename for log\n"
    "-su[ser] <user>\t\t\tSource connection username\n"
    "-sp[assword] <password>\t\tSource connection password\n"
    "-du[ser] <user>\t\t\tDestination connection username\n"
    "-dp[assword] <password>\t\tDestination connection password\n";

// A SQLite file with a small table and a CSV directory to pump it into.
class CommandLineTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one starts with its own directory, an
  // empty out directory and no log file.
  void SetUp() override {
    SqliteDb db(dir / "src.db");
    // The NULL in the third row lets the run show how a missing value is written: as an empty CSV
    // field.
    db.exec(
        "CREATE TABLE items (id INTEGER, name TEXT); "
        "INSERT INTO items VALUES (1, 'one'), (2, 'two'), (3, NULL);");
    std::filesystem::create_directory(dir / "out");
    writeFile(dir / "p.json",
              project(sqliteSide("Source", dir / "src.db"), csvSide("Destination", dir / "out"),
                      oneTransfer("items", "items"), R"({"CREATE_TABLES":"1"})"));
  }
  TempDir dir;
};

// The complete output is compared, so the problem must come before the usage with one blank line
// between them, and nothing else may appear.
TEST_F(CommandLineTest, WithoutArgumentsShowsTheProblemAndTheUsage) {
  RunResult r = runPump({});
  EXPECT_EQ(r.output, kBanner + "Checking parameters...\nNo command switch found.\n\n" + kUsage);
  EXPECT_EQ(r.status, 2);
}

TEST_F(CommandLineTest, HelpShowsTheUsageAndSucceeds) {
  // Help answers to the slash form and to upper case as well, and unlike a refused command line it
  // exits with 0.
  for (const char* sw : {"-h", "/?", "-H"}) {
    RunResult r = runPump({sw});
    EXPECT_EQ(r.output, kBanner + "Checking parameters...\n\n" + kUsage) << sw;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(CommandLineTest, RefusedCommandLinesExitWith2) {
  // The second element is the text expected between the parameter check and the usage. Several
  // problems can be reported at once, as in the second case with three lines. An unknown -x is
  // named as such after -r, but where no command is given the missing command is reported instead.
  // "-5" after -commit counts as its value, not as another switch.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-run"}, "Required parameter \"input\" not found [input filename]\n\n"},
      {{"-r", "input", dir / "p.json"},
       "Required parameter \"input\" not found [input filename]\n"
       "Unexpected argument \"input\": a value follows its switch (such as -input FILE).\n"
       "Unexpected argument \"" +
           dir / "p.json" + "\": a value follows its switch (such as -input FILE).\n\n"},
      // Typos are refused, naming the argument and the switch it was probably meant to be,
      // before anything runs; values are checked against what their switch takes.
      {{"-r", "-input", dir / "p.json", "--verbose"},
       "Unknown switch \"--verbose\"; the closest known one is \"-verbose\".\n\n"},
      {{"-r", "-input", dir / "p.json", "-x"},
       "Unknown switch \"-x\"; the closest known one is \"-?\".\n\n"},
      {{"-r", "-input", dir / "p.json", "extra-arg"},
       "Unexpected argument \"extra-arg\": a value follows its switch (such as -input FILE).\n\n"},
      {{"-r", "-input", dir / "p.json", "-commit", "abc"},
       "The switch \"-commit\" takes a whole number from 0 to 2147483647, not \"abc\".\n\n"},
      {{"-r", "-input", dir / "p.json", "-commit", "-5"},
       "The switch \"-commit\" takes a whole number from 0 to 2147483647, not \"-5\".\n\n"},
      {{"-r", "-input", dir / "p.json", "-commit"},
       "The switch \"-commit\" needs a value after it.\n\n"},
      // A log file that cannot be written is found before any row moves.
      {{"-r", "-input", dir / "p.json", "-o", dir / "no-such-dir/log.txt"},
       "Cannot write the log file \"" + dir / "no-such-dir/log.txt" +
           "\": No such file or directory.\n\n"},
      {{"-r", "-input", dir / "p.json", "-o"},
       "No valid combination of \"o\" or \"output\" and a filename found.\n\n"},
      {{"-t", "-input", dir / "p.json", "-o"},
       "No valid combination of \"o\" or \"output\" and a filename found.\n\n"},
      {{"-x", "-input", dir / "p.json"}, "No command switch found.\n\n"},
  };
  for (const auto& [args, message] : cases) {
    RunResult r = runPump(args);
    EXPECT_EQ(r.output, kBanner + "Checking parameters...\n" + message + kUsage) << args[0];
    EXPECT_EQ(r.status, 2);
  }
  // Checked once after the loop: had one of the refused command lines moved rows, the CSV file
  // would be there.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/items.csv"));
}

// The -commit 2 here is the accepted counterpart of the values refused in the previous test.
TEST_F(CommandLineTest, QuietRunWritesEverythingToTheLogFile) {
  RunResult r = runPump({"-r", "-input", dir / "p.json", "-o", dir / "log.txt", "-commit", "2"});
  // The counts reach a script without a terminal or -v: one summary line.
  const std::string head =
      kBanner + "Checking parameters...\nSummary: 1 of 1 transfers done, 3 rows, 0 errors, ";
  // The elapsed time differs from run to run, so only the text before it and the 19 characters
  // after it are compared.
  EXPECT_EQ(r.output.substr(0, head.size()), head) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - 19), " elapsed\nFinished!\n") << r.output;
  EXPECT_EQ(r.status, 0);

  std::string log = readFile(dir / "log.txt");
  // The log opens with the UTF-8 byte order mark. This must hold before the loop below: it puts
  // the first possible line feed at offset 3, so log[at - 1] stays inside the string.
  ASSERT_EQ(log.substr(0, 3), "\xEF\xBB\xBF");
  // The first line feed must sit one place after the first carriage return and line feed pair. A
  // log without line breaks fails too, since find then gives npos on the left and npos + 1, which
  // is 0, on the right.
  EXPECT_EQ(log.find("\n"), log.find("\r\n") + 1) << "every line ends with CR LF";
  for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
    ASSERT_EQ(log[at - 1], '\r');
  // The messages name both sides with their full paths, so the expected text is built from the
  // temporary directory.
  const std::string expectedStart =
      "\xEF\xBB\xBFRunning process (\"-r\" switch):\r\n"
      "Attemping to connect to source database (SQLite database \"" +
      (dir / "src.db") +
      "\")...\r\nConnect succeeded!\r\n"
      "Attemping to connect to destination database (CSV directory \"" +
      (dir / "out") + "\")...\r\nConnect succeeded!\r\n";
  EXPECT_EQ(log.substr(0, expectedStart.size()), expectedStart);
  EXPECT_TRUE(contains(log, "Pumped 3 records from items to items\r\n"));
  // The match stops after the error count because what follows it on that line is not fixed.
  EXPECT_TRUE(contains(log, "\r\n\r\nLOG\r\n\r\n==== items -> items ====\r\nRows: 3, errors: 0, "));
  EXPECT_TRUE(contains(log, "\r\n==== end ====\r\n\r\n"));
  // The header comes from the column names, lines end with CR LF, and the NULL name leaves nothing
  // after the comma.
  EXPECT_EQ(readFile(dir / "out/items.csv"), "id,name\r\n1,one\r\n2,two\r\n3,\r\n");
}

TEST_F(CommandLineTest, VerboseRunShowsTheSameMessagesOnTheConsole) {
  RunResult r = runPump({"-r", "-t", "-input", dir / "p.json", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "Running process (\"-r\" switch):\n")) << r.output;
  EXPECT_FALSE(contains(r.output, "Testing connections"));  // a run wins over a test
  EXPECT_TRUE(contains(r.output, "Pumped 3 records from items to items\n"));
  EXPECT_TRUE(contains(r.output, "\nLOG\n\n==== items -> items ====\nRows: 3, errors: 0"));
  EXPECT_TRUE(contains(r.output, "==== end ====\n\nFinished!\n"));
  // Carriage returns belong to the log file only; the console gets plain line feeds.
  EXPECT_FALSE(contains(r.output, "\r"));
}

TEST_F(CommandLineTest, FailedRunsReportAFatalErrorAndExit1) {
  // The object is cut off after a comma, so the parser fails at the end of the text.
  writeFile(dir / "broken.json", "{\"SourceType\": \"sqlite\",");
  writeFile(dir / "unknown.json",
            project("\"SourceType\":\"oracle\"", csvSide("Destination", dir / "out"),
                    oneTransfer("items", "items")));
  // This project itself is valid; the failure comes later, when the source is opened.
  writeFile(dir / "nofile.json",
            project(sqliteSide("Source", dir / "missing.db"), csvSide("Destination", dir / "out"),
                    oneTransfer("items", "items")));
  // The broken.json message ends at "column " so that the test does not depend on the exact
  // position the parser reports.
  const std::pair<std::string, std::string> cases[] = {
      {dir / "absent.json", "Fatal error: Cannot open data pump project \"" +
                                (dir / "absent.json") + "\": No such file or directory\n"},
      {dir / "broken.json", "Fatal error: Data pump project \"" + (dir / "broken.json") +
                                "\": not valid JSON at line 1, column "},
      {dir / "unknown.json", "Fatal error: Unknown DB type in pump-project\n"},
      {dir / "nofile.json", "Fatal error: SQLite database file \"" + (dir / "missing.db") +
                                "\" does not exist (source: SQLite database \"" +
                                (dir / "missing.db") + "\")\n"},
  };
  for (const auto& [file, message] : cases) {
    // The runs are given the same log name, and the check after the loop looks for a line from
    // nofile.json, so that case should stay last. The 23 below is the length of "Checking
    // parameters..." with its line feed.
    RunResult r = runPump({"-r", "-input", file, "-o", dir / "log.txt"});
    // Quiet, so only the forced fatal error reaches the console.
    EXPECT_EQ(r.output.substr(0, kBanner.size() + 23), kBanner + "Checking parameters...\n");
    EXPECT_TRUE(contains(r.output, message)) << r.output;
    // "Finished!" and its line feed make 10 characters. The size test comes first because a
    // shorter output would make the subtraction wrap and substr throw.
    EXPECT_TRUE(r.output.size() >= 10 && r.output.substr(r.output.size() - 10) == "Finished!\n")
        << r.output;
    // Status 1 means that the command line was accepted and the work failed; status 2 is kept for
    // refused command lines.
    EXPECT_EQ(r.status, 1) << file;
    std::string log = readFile(dir / "log.txt");
    EXPECT_TRUE(contains(log, "Fatal error: ")) << log;
  }
  // The log of the failing connection has the line the console did not show.
  EXPECT_TRUE(
      contains(readFile(dir / "log.txt"), "Source connection failed: SQLite database file"));
  // SQLite by default creates a file that is missing when it is opened, so a mistyped source path
  // could leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out/items.csv"));
}

TEST_F(CommandLineTest, ConnectionTestReportsEachSideAndWritesNoLog) {
  RunResult good = runPump({"-t", "-input", dir / "p.json", "-v", "-o", dir / "t.log"});
  // One joined text checks the order as well: source first, then destination, then the closing
  // line, with nothing in between.
  EXPECT_TRUE(contains(good.output,
                       "Testing connections (\"-t\" switch):\n"
                       "Attemping to connect to source database (SQLite database \"" +
                           (dir / "src.db") +
                           "\")...\nConnect and disconnect succeeded!\n"
                           "Attemping to connect to destination database (CSV directory \"" +
                           (dir / "out") +
                           "\")...\nConnect and disconnect succeeded!\n"
                           "Connection test finished!\n"))
      << good.output;
  EXPECT_EQ(good.status, 0);
  // The -o switch is accepted together with -t, yet no file appears.
  EXPECT_FALSE(std::filesystem::exists(dir / "t.log"));

  writeFile(dir / "bad.json",
            project(sqliteSide("Source", dir / "missing.db"), csvSide("Destination", dir / "out"),
                    oneTransfer("items", "items")));
  RunResult bad = runPump({"-t", "-input", dir / "bad.json", "-v"});
  // The destination line directly after the failure shows that a bad source does not end the test:
  // both sides are tried.
  EXPECT_TRUE(contains(bad.output, "Source connection failed: SQLite database file \"" +
                                       (dir / "missing.db") +
                                       "\" does not exist\n"
                                       "Attemping to connect to destination database"))
      << bad.output;
  EXPECT_TRUE(
      contains(bad.output, "Connect and disconnect succeeded!\nConnection test finished!\n"));
  // One failed side is enough for status 1, although the other succeeded and the test ran to its
  // end.
  EXPECT_EQ(bad.status, 1);

  // Without -v the test still says why it failed: a script sees the reason, not only status 1.
  RunResult quiet = runPump({"-t", "-input", dir / "bad.json"});
  // Full equality shows what a quiet test leaves out: the connection attempts and the success of
  // the destination.
  EXPECT_EQ(quiet.output, kBanner +
                              "Checking parameters...\nTesting connections (\"-t\" switch):\n"
                              "Source connection failed: SQLite database file \"" +
                              dir / "missing.db" +
                              "\" does not exist\n"
                              "Connection test finished!\n");
  EXPECT_EQ(quiet.status, 1);

  // An unreadable project leaves no connection to try, so the heading is followed at once by the
  // fatal error.
  RunResult missing = runPump({"-t", "-input", dir / "absent.json"});
  EXPECT_TRUE(
      contains(missing.output, "Testing connections (\"-t\" switch):\nFatal error: Cannot open"));
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
