// The bash completion (packaging/completion/orv5) run in a real bash: orv5_cli's function and
// parameter names from a real running server's rpc.discover and its cache, and the switches
// and file names of all three programs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "os/port_block.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using orv::test::shellQuote;
using orv::test::TempDir;
using Words = std::vector<std::string>;

// A user's shell: a home and a cache of its own, the runtime directory that names the
// server (or none), and how long a completion waits for the server's answer.
struct Shell {
  TempDir home;
  std::string runtimeDir;
  int timeoutSeconds;

  std::string cacheDir() const { return home / "cache/orv5"; }

  // COMPREPLY of `function` for the command line `words`, completing the last word, sorted.
  Words complete(const std::string& function, const Words& words) const {
    std::string array;
    for (const auto& w : words) array += shellQuote(w) + " ";
    std::string script = "source " + shellQuote(ORV5_COMPLETION_FILE) + " && COMP_WORDS=(" + array +
                         ") && COMP_CWORD=" + std::to_string(words.size() - 1) + " && " + function +
                         " && printf '%s\\n' \"${COMPREPLY[@]}\"";
    orv::test::CommandResult r =
        orv::test::run("cd " + shellQuote(home.path()) + " && env HOME=" + shellQuote(home.path()) +
                       " XDG_CACHE_HOME=" + shellQuote(home / "cache") +
                       " XDG_RUNTIME_DIR=" + shellQuote(runtimeDir) +
                       " ORV5_COMPLETION_TIMEOUT=" + std::to_string(timeoutSeconds) +
                       " bash --norc --noprofile -c " + shellQuote(script));
    EXPECT_EQ(r.status, 0) << r.out;
    Words out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The names rpc.discover lists that start with `prefix`, sorted.
Words discoveredFunctions(const orv::test::ServerProcess& server, const std::string& prefix) {
  boost::json::value doc = server.connect()->call("rpc.discover");
  Words names;
  for (const auto& m : doc.at("methods").as_array()) {
    std::string name(m.at("name").as_string());
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Completion, CliNamesTheServersFunctionsAndTheirParameters) {
  orv::test::ServerProcess server({{"--persistent"}, {}, {}, true});
  // A busy machine may need more than the usual two seconds for an answer.
  Shell shell{{}, server.runtimeDir(), static_cast<int>(orv::test::kEventBound.count())};
  const std::string cli = ORV5_CLI_PATH;

  Words folders = discoveredFunctions(server, "EM.Folders.");
  ASSERT_GE(folders.size(), 3u);
  EXPECT_EQ(shell.complete("_orv5_cli", {cli, "EM.Fol"}), folders);
  const struct {
    Words line;
    Words offered;
  } cases[] = {
      {{cli, "EM.Folders.InsertFolder", "NewF"}, {"NewFolderName="}},
      // Function names are matched without regard to case, as the server does; a given
      // parameter splits at = as bash splits it.
      {{cli, "--json", "em.folders.insertfolder", "NewFolderName", "=", "Prod", "Par"},
       {"ParentFolderIDStr="}},
      {{cli, "Config.StartTransaction", "+", "EM.Folders.SaveVis"}, {"EM.Folders.SaveVisualState"}},
      {{cli, "EM.Folders.InsertFolder", "NewFolderName", "=", ""}, {}},  // a value
      {{cli, "st"}, {"status"}},
      {{cli, "--port", std::to_string(server.port()), "EM.Folders.LoadF"},
       {"EM.Folders.LoadFolders"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell.complete("_orv5_cli", c.line), c.offered) << c.line.back();

  // The names are kept per server version; the cache is what the next completion reads.
  std::string cache = shell.cacheDir() + "/functions-" + orv::common::programVersion();
  ASSERT_TRUE(std::filesystem::exists(cache));
  std::string kept = orv::test::readFile(cache);
  EXPECT_NE(kept.find("EM.Folders.InsertFolder ParentFolderIDStr NewFolderName\n"),
            std::string::npos)
      << kept;
  // What the cache (or a server) says is offered as it is, never run by the shell.
  orv::test::writeFile(cache,
                       kept + "EM.Folders.OnlyInTheCache Some\nEM.Folders.Only$(>ran) `>ran`\n");
  EXPECT_EQ(shell.complete("_orv5_cli", {cli, "EM.Folders.Only"}),
            (Words{"EM.Folders.Only$(>ran)", "EM.Folders.OnlyInTheCache"}));
  EXPECT_EQ(shell.complete("_orv5_cli", {cli, "EM.Folders.Only$(>ran)", ""}), Words{"`>ran`="});
  EXPECT_FALSE(std::filesystem::exists(shell.home / "ran"));
}

TEST(Completion, CliWithoutAnAnsweringServerOffersNoNames) {
  TempDir runtime;
  Shell shell{{}, runtime.path(), 1};
  const std::string cli = ORV5_CLI_PATH;
  orv::test::writeFile(shell.home / "backup-old.db", "");
  const struct {
    Words line;
    Words offered;
  } cases[] = {
      {{cli, "EM.Fol"}, {}},
      {{cli, "EM.Folders.InsertFolder", "NewF"}, {}},
      {{cli, "st"}, {"status"}},
      {{cli, "--j"}, {"--json"}},
      {{cli, "backup", "backup-"}, {"backup-old.db"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell.complete("_orv5_cli", c.line), c.offered) << c.line.back();

  // A port that takes the connection and never answers costs the completion its time-out
  // (one second here), not the shell.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  orv::os::publishPort(runtime / "ORV_LOCAL_CONFIG_SERVER5_MAP", silent.local_endpoint().port());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shell.complete("_orv5_cli", {cli, "EM.Fol"}), Words{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, orv::test::kEventBound);
  EXPECT_FALSE(std::filesystem::exists(shell.cacheDir()));
}

TEST(Completion, PumpAndServerSwitchesAndFileNames) {
  TempDir runtime;
  Shell shell{{}, runtime.path(), 1};
  orv::test::writeFile(shell.home / "shop.json", "{}");
  orv::test::writeFile(shell.home / "shop.log", "");
  const std::string pump = ORV5_DATAPUMP_PATH;
  const struct {
    const char* function;
    Words line;
    Words offered;
  } cases[] = {
      {"_orv5_datapump", {pump, "-co"}, {"-commit"}},
      {"_orv5_datapump", {pump, "--"}, {"--help", "--version"}},
      {"_orv5_datapump", {pump, "-r", "-input", "sh"}, {"shop.json", "shop.log"}},
      {"_orv5_datapump", {pump, "-r", "-o", "shop.l"}, {"shop.log"}},
      {"_orv5_datapump", {pump, "-commit", ""}, {}},
      {"_orv5_srvr", {ORV5_SRVR_PATH, "--p"}, {"--persistent"}},
      {"_orv5_srvr",
       {ORV5_SRVR_PATH, "-"},
       {"--help", "--persistent", "--verbose", "--version", "-orvchild"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell.complete(c.function, c.line), c.offered) << c.line.back();
}

}  // namespace
