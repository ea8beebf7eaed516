// The shell examples of README.md and docs/*.md, run against a real server and compared
// with the output the page shows, so that a walkthrough cannot drift from the programs.
//
// What runs: a fenced block marked `console` (or unmarked) whose first line begins with
// "$ ". In it, a line "$ COMMAND" (continued on the next line while it ends in a
// backslash) is run, and the lines up to the next "$ " line or the fence are its expected
// output, standard output and standard error together. In an expected line, "<...>"
// stands for any text (a path, a port, a process id). The commands run are `orv5_cli`,
// `mkdir` and shell variable assignments (kept for the later commands of the page);
// "$ orv5_srvr ... &" is the server the runner starts for each page: `--persistent`, with
// a fresh home and runtime directory. Any other command fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;

struct Example {
  int line;  // in the page, for the failure message
  std::string command;
  std::vector<std::string> expected;
};

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.starts_with(prefix);
}

std::vector<Example> examplesOf(const std::string& page) {
  std::vector<Example> examples;
  std::istringstream in(page);
  std::string line;
  int number = 0;
  bool inFence = false, running = false, continued = false;
  while (std::getline(in, line)) {
    ++number;
    if (startsWith(line, "```")) {
      if (inFence) {
        inFence = running = false;
        continue;
      }
      inFence = true;
      std::string lang = line.substr(3);
      running = lang == "console" || lang.empty();
      if (running) {
        // Unmarked blocks run only when they begin with a command.
        std::streampos at = in.tellg();
        std::string first;
        std::getline(in, first);
        running = startsWith(first, "$ ");
        in.seekg(at);
      }
      continue;
    }
    if (!running) continue;
    if (continued) {
      examples.back().command += "\n" + line;
      continued = !line.empty() && line.back() == '\\';
    } else if (startsWith(line, "$ ")) {
      examples.push_back({number, line.substr(2), {}});
      continued = line.back() == '\\';
    } else {
      examples.back().expected.push_back(line);
    }
  }
  return examples;
}

// `line` as `pattern` allows, where "<...>" matches any text.
bool matches(const std::string& line, const std::string& pattern) {
  static const std::string kAny = "<...>";
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    size_t at = pattern.find(kAny, from);
    parts.push_back(pattern.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + kAny.size();
  }
  if (parts.size() == 1) return line == pattern;
  if (!startsWith(line, parts.front()) || !line.ends_with(parts.back()) ||
      line.size() < parts.front().size() + parts.back().size())
    return false;
  size_t pos = parts.front().size();
  const size_t end = line.size() - parts.back().size();
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    pos = line.find(parts[i], pos);
    if (pos == std::string::npos || pos + parts[i].size() > end) return false;
    pos += parts[i].size();
  }
  return true;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The pages that hold examples.
std::vector<std::string> pages() {
  const fs::path root = ORV5_SOURCE_DIR;
  std::vector<std::string> names{"README.md"};
  for (const auto& e : fs::directory_iterator(root / "docs"))
    if (e.path().extension() == ".md") names.push_back("docs/" + e.path().filename().string());
  std::erase_if(names, [&](const std::string& name) {
    return examplesOf(orv::test::readFile((root / name).string())).empty();
  });
  std::sort(names.begin(), names.end());
  return names;
}

class DocsExamples : public testing::TestWithParam<std::string> {};

TEST_P(DocsExamples, RunAsShown) {
  const std::vector<Example> examples =
      examplesOf(orv::test::readFile(std::string(ORV5_SOURCE_DIR) + "/" + GetParam()));
  orv::test::TempDir home;
  orv::test::ServerProcess server({{"--persistent"}, {}, {}, true});
  const std::string binDir = fs::path(ORV5_CLI_PATH).parent_path().string();
  const std::string environment = "export HOME=" + orv::test::shellQuote(home.path()) +
                                  " XDG_RUNTIME_DIR=" + orv::test::shellQuote(server.runtimeDir()) +
                                  " PATH=" + orv::test::shellQuote(binDir + ":/usr/bin:/bin") +
                                  "\n";
  static const std::regex kAssignments(
      R"(^\s*([A-Za-z_][A-Za-z0-9_]*=('[^']*'|"[^"$`]*"|[^\s;'"$`]*)\s*;?\s*)+$)");
  std::string assignments;
  for (const Example& e : examples) {
    SCOPED_TRACE(GetParam() + ":" + std::to_string(e.line) + ": $ " + e.command);
    if (std::regex_match(e.command, kAssignments)) {
      assignments += e.command + "\n";
      continue;
    }
    if (std::regex_match(e.command, std::regex(R"(^orv5_srvr( [-\w]+)* &$)"))) continue;
    ASSERT_TRUE(startsWith(e.command, "orv5_cli ") || startsWith(e.command, "mkdir "))
        << "not a command the examples may run";
    std::vector<std::string> got = linesOf(
        orv::test::run("/bin/sh -c " + orv::test::shellQuote(environment + assignments + e.command))
            .out);
    bool same = got.size() == e.expected.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = matches(got[i], e.expected[i]);
    if (!same) {
      std::string shown, wanted;
      for (auto& l : got) shown += l + "\n";
      for (auto& l : e.expected) wanted += l + "\n";
      ADD_FAILURE() << "the page shows:\n" << wanted << "the command printed:\n" << shown;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, DocsExamples, testing::ValuesIn(pages()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The runner's own rules, on a small page.
TEST(DocsExamplesRunner, ReadsPagesAsDocumented) {
  const auto examples = examplesOf(
      "text\n```sh\n$ not run\n```\n```\nplain block\n```\n```console\n$ orv5_cli a \\\n"
      "  b\nout 1\nout 2\n$ mkdir x\n```\n");
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].command, "orv5_cli a \\\n  b");
  EXPECT_EQ(examples[0].expected, (std::vector<std::string>{"out 1", "out 2"}));
  EXPECT_EQ(examples[1].line, 13);
  EXPECT_TRUE(examples[1].expected.empty());

  struct Case {
    const char* line;
    const char* pattern;
    bool match;
  } cases[] = {
      {"Process ID:      4242", "Process ID:      <...>", true},
      {"/tmp/x/a/orv5config.db", "<...>/orv5config.db", true},
      {"a b c", "a <...> c", true},
      {"ac", "a<...>b<...>c", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.line, c.pattern), c.match) << c.pattern;
}

// docs/protocol.md's standard-library Python client, run as printed against a real server:
// its transaction spans calls on its one connection, and parameters go by name.
TEST(DocsPythonClient, RunsAsPrinted) {
  const std::string page = orv::test::readFile(std::string(ORV5_SOURCE_DIR) + "/docs/protocol.md");
  const size_t begin = page.find("```python\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t end = page.find("\n```", begin);
  ASSERT_NE(end, std::string::npos);
  orv::test::TempDir scratch, config;
  orv::test::writeFile(scratch / "client.py", page.substr(begin + 10, end - begin - 10));
  orv::test::ServerProcess server({{"--persistent"}, {}, {}, true});
  server.connect()->call("Config.SetConnection",
                         {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", config.path()}});
  orv::test::CommandResult r =
      orv::test::run("XDG_RUNTIME_DIR=" + orv::test::shellQuote(server.runtimeDir()) + " python3 " +
                     orv::test::shellQuote(scratch / "client.py") + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "1 [3]\n");
}

}  // namespace
