// orv5_cli run as a user would: finding the server, printing results and errors.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/version.h"
#include "os/port_block.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using orv::test::ServerProcess;

struct CliRun {
  int status;
  std::string out;  // standard output and standard error together
};

CliRun cli(const ServerProcess& server, const std::string& args) {
  std::string cmd =
      "XDG_RUNTIME_DIR='" + server.runtimeDir() + "' " ORV5_CLI_PATH " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Cli, CallsPrintsAndFails) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  EXPECT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).out,
      "null\n");
  CliRun insert =
      cli(server, "EM.Folders.InsertFolder 'NewFolderName=Prod Ω' ParentFolderIDStr=null");
  EXPECT_EQ(insert.status, 0);
  EXPECT_EQ(insert.out, "1\n");

  // A configuration transaction spans the calls of one run.
  CliRun batch = cli(server,
                     "Config.StartTransaction + EM.Folders.SaveVisualState ID:=1 "
                     "aTREEATTRIBUTES=open + Config.CommitTransaction");
  EXPECT_EQ(batch.status, 0) << batch.out;

  CliRun load = cli(server, "EM.Folders.LoadFolders");
  EXPECT_EQ(load.status, 0);
  EXPECT_EQ(load.out,
            "FolderID  FolderName  ParentFolder  Pos  TreeAttributes\n"
            "--------  ----------  ------------  ---  --------------\n"
            "1         Prod Ω      NULL          0    open\n"
            "(1 row)\n");

  CliRun bad = cli(server, "EM.Folders.InsertFolder NewFolderName=x ParentFolderIDStr=oops");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Parameter \"ParentFolderIDStr\" must be a number or null, not \"oops\"\n");
  EXPECT_EQ(cli(server, "No.Such").out, "Function \"No.Such\" not found.\n");
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders stray").status, 2);
}

TEST(Cli, CommandsSendTheServerAbsolutePaths) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config, work;
  cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path());
  auto inWork = [&](const std::string& args) {
    return orv::test::run("cd '" + work.path() + "' && XDG_RUNTIME_DIR='" + server.runtimeDir() +
                          "' " ORV5_CLI_PATH " " + args);
  };
  EXPECT_EQ(inWork("export sub/../saved.json").out,
            "Exported the configuration to " + work.path() + "/saved.json\n");
  EXPECT_EQ(inWork("import ./saved.json").out,
            "Imported the configuration from " + work.path() + "/saved.json\n");
  EXPECT_EQ(inWork("backup copy.db").out,
            "Backed up the configuration database to " + work.path() + "/copy.db\n");
  orv::test::CommandResult status = inWork("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("Location:        " + config.path()), std::string::npos) << status.out;
  for (const char* wrong : {"status now", "export", "import a b"})
    EXPECT_EQ(inWork(wrong).status, 2) << wrong;
}

// A port that nothing listens on (it was free a moment ago).
uint16_t freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// The three programs and rpc.discover say one version, the project's; asking a program for
// it needs no server.
TEST(Cli, EveryProgramSaysTheProjectsVersion) {
  const std::string version = orv::common::programVersion();
  const struct {
    const char* command;
    std::string says;
  } programs[] = {
      {ORV5_CLI_PATH " --version", "orv5_cli " + version + "\n"},
      {ORV5_DATAPUMP_PATH " --version", "orv5_datapump " + version + "\n"},
      {ORV5_SRVR_PATH " --version", "orv5_srvr " + version + " (configuration schema "},
  };
  for (const auto& p : programs) {
    orv::test::CommandResult r = orv::test::run(std::string(p.command) + " 2>&1");
    EXPECT_EQ(r.status, 0) << p.command;
    EXPECT_EQ(r.out.substr(0, p.says.size()), p.says) << p.command;
  }
  ServerProcess server({{"--persistent"}, {}, {}, true});
  CliRun discover = cli(server, "--json rpc.discover");
  ASSERT_EQ(discover.status, 0) << discover.out;
  EXPECT_EQ(boost::json::parse(discover.out).at("info").at("version"), version.c_str());
}

TEST(Cli, SaysPlainlyWhenNoServerRuns) {
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> prepare;
    const char* says;
  } cases[] = {
      {"no block", [](const std::string&) {}, "no port block at "},
      {"zero block",
       [](const std::string& dir) {
         orv::os::publishPort(dir + "/ORV_LOCAL_CONFIG_SERVER5_MAP", 1);
         orv::os::clearPort(dir + "/ORV_LOCAL_CONFIG_SERVER5_MAP");
       },
       "the port block is zero"},
      {"nobody listening",
       [](const std::string& dir) {
         orv::os::publishPort(dir + "/ORV_LOCAL_CONFIG_SERVER5_MAP", freePort());
       },
       "nothing listens on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    orv::test::TempDir runtime;
    c.prepare(runtime.path());
    orv::test::CommandResult r = orv::test::run("XDG_RUNTIME_DIR='" + runtime.path() +
                                                "' " ORV5_CLI_PATH " EM.Folders.LoadFolders");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out.rfind("orv5_cli: no running server found (", 0), 0u) << c.what << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
  }
}

TEST(Cli, RefusesAListenerOfAnotherUser) {
  std::optional<std::string> user = orv::test::otherUser();
  if (!user) GTEST_SKIP() << "needs root to create and become a second OS user";
  // What a killed server leaves behind: its block names a port that another user now holds.
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "s.settimeout(4)\n"
      "try:\n"
      "  c,_=s.accept(); print('got', len(c.recv(65536)))\n"
      "except socket.timeout:\n"
      "  print('no connection')\n";
  std::string cmd =
      "/usr/sbin/runuser -u " + *user + " -- /usr/bin/python3 -c " + orv::test::shellQuote(script);
  FILE* listener = popen(cmd.c_str(), "r");
  ASSERT_TRUE(listener);
  char line[64] = {};
  ASSERT_TRUE(fgets(line, sizeof line, listener));
  std::string port = std::to_string(std::atoi(line));
  orv::test::TempDir runtime;
  orv::os::publishPort(runtime.path() + "/ORV_LOCAL_CONFIG_SERVER5_MAP",
                       static_cast<uint16_t>(std::stoi(port)));
  for (std::string args : {std::string(), "--port " + port}) {
    orv::test::CommandResult r =
        orv::test::run("XDG_RUNTIME_DIR='" + runtime.path() + "' " ORV5_CLI_PATH " " + args +
                       " Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=/tmp");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out.rfind("orv5_cli: refused: the program listening on 127.0.0.1:" + port +
                              " belongs to user " + *user,
                          0),
              0u)
        << r.out;
  }
  std::string rest;
  while (fgets(line, sizeof line, listener)) rest += line;
  pclose(listener);
  EXPECT_EQ(rest, "no connection\n");
}

}  // namespace

namespace {

TEST(Cli, WatchPrintsEachChangeAndComesBackWithTheServer) {
  using orv::test::waitUntil;
  orv::test::TempDir config, runtimeDir;
  const std::string setConnection =
      "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path();
  const std::string runtime = runtimeDir.path();
  auto server =
      std::make_unique<ServerProcess>(ServerProcess::Options{{"--persistent"}, {}, runtime, true});
  ASSERT_EQ(cli(*server, setConnection).status, 0);
  orv::test::BackgroundCommand watch("env XDG_RUNTIME_DIR='" + runtime +
                                     "' " ORV5_CLI_PATH " watch");
  // Each line names who committed the change.
  const std::string by = std::string("  by ") + getpwuid(geteuid())->pw_name + "@";
  auto shows = [&](int sequence, const std::string& function) {
    return watch.output().find("  " + std::to_string(sequence) + "  EM.Folders  " + function +
                               by) != std::string::npos;
  };
  // The watch starts from the number it finds, so a change made before its first wait is
  // not printed, and nothing outside shows when that wait begins: a change is made every
  // second until one is printed; from then on every change must be.
  int made = 0;
  auto lastMade = std::chrono::steady_clock::now();
  auto insertFolder = [&] {
    ++made;
    lastMade = std::chrono::steady_clock::now();
    EXPECT_EQ(cli(*server, "EM.Folders.InsertFolder NewFolderName=F" + std::to_string(made) +
                               " ParentFolderIDStr=null")
                  .out,
              std::to_string(made) + "\n");
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        if (made > 0 && shows(made, "EM.Folders.InsertFolder")) return true;
        if (made == 0 || std::chrono::steady_clock::now() - lastMade > std::chrono::seconds(1))
          insertFolder();
        return false;
      },
      "the watch printing a folder insert"))
      << watch.output();
  insertFolder();
  ASSERT_TRUE(waitUntil([&] { return shows(made, "EM.Folders.InsertFolder"); },
                        "the watch printing the next insert"))
      << watch.output();
  // A new server in the same place, on the same database: the watch finds it again.
  kill(server->pid(), SIGTERM);  // a clean quit zeroes the port block
  EXPECT_EQ(server->waitExit(orv::test::kEventBound), 0);
  server.reset();
  ServerProcess again({{"--persistent"}, {}, runtime, true});
  ASSERT_EQ(cli(again, setConnection).status, 0);
  ASSERT_TRUE(waitUntil(
      [&] { return watch.output().find("orv5_cli: watching again\n") != std::string::npos; },
      "the watch reconnecting"))
      << watch.output();
  EXPECT_EQ(cli(again,
                "Config.StartTransaction + EM.Folders.SaveVisualState ID:=1 "
                "aTREEATTRIBUTES=open + Config.CommitTransaction")
                .status,
            0);
  EXPECT_TRUE(waitUntil([&] { return shows(made + 1, "EM.Folders.SaveVisualState"); },
                        "the watch printing the change made on the new server"))
      << watch.output();
  // The watch runs until interrupted, as by the user's Ctrl-C.
  watch.signal(SIGINT);
  EXPECT_TRUE(watch.waitExit(orv::test::kEventBound));
}

}  // namespace
