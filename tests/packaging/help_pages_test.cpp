// Each program's --help text and man page, generated from one source (packaging/help/): the
// programs print exactly the generated text, the man pages pass mandoc's checks and say
// everything the help text says.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"

namespace {

using orv::test::readFile;
using orv::test::run;
using orv::test::shellQuote;

struct Program {
  const char* name;
  const char* path;
};

const Program kPrograms[] = {
    {"orv5_srvr", ORV5_SRVR_PATH},
    {"orv5_cli", ORV5_CLI_PATH},
    {"orv5_datapump", ORV5_DATAPUMP_PATH},
};

std::string generated(const std::string& path) {
  return readFile(std::string(ORV5_GENERATED_DIR) + "/" + path);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(HelpPages, HelpPrintsTheGeneratedText) {
  for (const auto& p : kPrograms) {
    orv::test::CommandResult r = run(std::string(p.path) + " --help");
    EXPECT_EQ(r.status, 0) << p.name;
    EXPECT_EQ(r.out, generated("help/" + std::string(p.name) + ".txt")) << p.name;
  }
}

TEST(HelpPages, ManPagesPassMandocsChecks) {
  for (const auto& p : kPrograms) {
    std::string page = std::string(ORV5_GENERATED_DIR) + "/man/" + p.name + ".1";
    orv::test::CommandResult r = run("mandoc -Tlint -Wwarning " + shellQuote(page));
    EXPECT_EQ(r.status, 0) << p.name << ": " << r.out;
    EXPECT_EQ(r.out, "") << p.name;
  }
}

// The man page is read out of the help text's layout; a line the generator dropped or
// garbled (a lost escape, a list item taken for a heading) shows as a missing word. Section
// headings are the only lines the page spells otherwise (OPTIONS for Options:).
TEST(HelpPages, ManPagesSayWhatTheHelpSays) {
  for (const auto& p : kPrograms) {
    std::string page = std::string(ORV5_GENERATED_DIR) + "/man/" + p.name + ".1";
    orv::test::CommandResult rendered =
        run("mandoc -Tascii -Owidth=200 " + shellQuote(page) + " | col -b");
    ASSERT_EQ(rendered.status, 0) << rendered.out;
    std::vector<std::string> said = words(rendered.out);
    std::istringstream help(generated("help/" + std::string(p.name) + ".txt"));
    size_t at = 0;
    for (std::string line; std::getline(help, line);) {
      if (!line.empty() && line[0] != ' ' && line.back() == ':' && words(line).size() <= 3)
        continue;
      for (const std::string& w : words(line)) {
        if (w == "Usage:") continue;
        size_t found = at;
        while (found < said.size() && said[found] != w) ++found;
        ASSERT_LT(found, said.size()) << p.name << ": the man page lacks \"" << w
                                      << "\" (or has it out of order) of the line\n"
                                      << line << "\nrendered:\n"
                                      << rendered.out;
        at = found + 1;
      }
    }
  }
}

// The pump's -h keeps its short fixed text (tests/datapump/command_line_test.cpp); --help is
// the whole story.
TEST(HelpPages, PumpHelpNamesEveryEngineAndSwitch) {
  std::string help = run(ORV5_DATAPUMP_PATH " --help").out;
  for (const char* word :
       {"orv5_datapump", "SQLite", "PostgreSQL", "MariaDB", "MySQL", "CSV", "-r,", "-t,",
        "-input FILE", "-v,", "-o FILE", "-commit N", "--version", "--help", "-h, -?"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  EXPECT_EQ(help.find("Command Line Data Pump"), std::string::npos) << "no banner before it";
}

}  // namespace
