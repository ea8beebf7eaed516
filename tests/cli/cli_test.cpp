// orv5_cli run as a user would: finding the server, printing results and errors.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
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

// Standard input is never a terminal here (cliOnTerminal gives it one).
CliRun cli(const ServerProcess& server, const std::string& args) {
  std::string cmd = "XDG_RUNTIME_DIR='" + server.runtimeDir() + "' " ORV5_CLI_PATH " " + args +
                    " </dev/null 2>&1";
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

  // The server's own refusal, printed as it comes (--force: past orv5_cli's check).
  CliRun bad =
      cli(server, "--force EM.Folders.InsertFolder NewFolderName=x ParentFolderIDStr=oops");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "Parameter \"ParentFolderIDStr\" must be a number or null, not \"oops\"\n");
  EXPECT_EQ(cli(server, "--force No.Such").out, "Function \"No.Such\" not found.\n");
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders stray").status, 2);
}

// Mistakes orv5_cli finds itself, in its arguments or against what the server declares
// (rpc.discover): one line, status 2, and nothing reaches the server.
TEST(Cli, RefusesMistakesBeforeSending) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  ASSERT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).status,
      0);
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"EM.Folders.RenameFolder ID:=1 NewFoldrName=b",
       "EM.Folders.RenameFolder has no parameter NewFoldrName; did you mean NewFolderName?"},
      // The server matches parameter names exactly, function names in any letter case.
      {"em.folders.renamefolder ID:=1 newfoldername=b",
       "EM.Folders.RenameFolder has no parameter newfoldername; did you mean NewFolderName?"},
      {"EM.Folders.RenameFolder ID:=1 Colour=red",
       "EM.Folders.RenameFolder has no parameter Colour; its parameters are NewFolderName or ID"},
      {"EM.Folders.LoadFolders ID:=1", "EM.Folders.LoadFolders takes no parameters, not ID"},
      {"EM.Folders.RenameFoldr ID:=1",
       "the server has no function EM.Folders.RenameFoldr; did you mean EM.Folders.RenameFolder?"},
      {"No.Such", "the server has no function No.Such (orv5_cli --json rpc.discover lists them)"},
      {"EM.Folders.SavePosition ID=x Position:=1",
       "parameter ID of EM.Folders.SavePosition must be an integer, not \"x\""},
      {"EM.Folders.SavePosition ID:=1.5 Position:=1",
       "parameter ID of EM.Folders.SavePosition must be an integer, not 1.5"},
      {"EM.FavCon.SaveConnection IN_BATCH=maybe",
       "parameter IN_BATCH of EM.FavCon.SaveConnection must be a boolean (true, false, 1 or 0), "
       "not \"maybe\""},
      // A text of a declared form (digits or null) is checked against its pattern.
      {"EM.Folders.InsertFolder NewFolderName=x ParentFolderIDStr=oops",
       "parameter ParentFolderIDStr of EM.Folders.InsertFolder must be decimal digits, or null "
       "in any letter case or an integer, not \"oops\""},
      {"EM.Folders.RenameFolder ID:=1 NewFolderName:=[1]",
       "parameter NewFolderName of EM.Folders.RenameFolder must be text, not [1]"},
      // The first bad call of a run stops it before the good one before it is sent.
      {"EM.Folders.InsertFolder NewFolderName=a ParentFolderIDStr=null + EM.Folders.LoadFolder",
       "the server has no function EM.Folders.LoadFolder; did you mean EM.Folders.LoadFolders?"},
      {"EM.Folders.SavePosition ID:=1 Position:={x",
       "Position:= needs JSON after :=; \"{x\" is not JSON (at character 2)"},
      {"EM.Folders.SavePosition ID:=1 Position:=",
       "Position:= needs JSON after :=; \"\" is not JSON (it ends early)"},
      {"--port abc status", "--port needs a number from 1 to 65535, not \"abc\""},
      {"--port 65536 status", "--port needs a number from 1 to 65535, not \"65536\""},
      {"--port", "--port needs a number from 1 to 65535"},
      {"--verbose status", "unknown option --verbose (orv5_cli --help lists them)"},
      {"import --force x.json", "import has no option --force (it takes --dry-run and --yes)"},
      // A required parameter (rpc.discover marks it) is missing, or null, which is absent.
      {"Config.Backup", "Config.Backup needs its parameter FILE (FILE=...)"},
      {"Config.Export FILE:=null", "Config.Export needs its parameter FILE (FILE=...)"},
      // The server reads and writes these files itself.
      {"export -",
       "export takes a file name, not - : the server writes the file itself, so it cannot use "
       "standard output"},
  };
  for (const auto& c : cases) {
    CliRun r = cli(server, c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "orv5_cli: " + std::string(c.says) + "\n") << c.args;
  }
  // What the server takes passes: an integer as text, a name in another letter case.
  EXPECT_EQ(cli(server, "em.folders.insertfolder NewFolderName=a ParentFolderIDStr=null").out,
            "1\n");
  EXPECT_EQ(cli(server, "EM.Folders.SavePosition ID=1 Position:=\"2\"").out, "null\n");
  // --force sends what the server does not declare; the server reads it as absent.
  EXPECT_EQ(cli(server, "--force EM.Folders.RenameFolder ID:=1 NewFolderName=b Colour=red").out,
            "null\n");
  // Nothing refused above reached the server: three changes, the folder as the last made it.
  orv::test::CommandResult status =
      orv::test::run("XDG_RUNTIME_DIR='" + server.runtimeDir() + "' " ORV5_CLI_PATH " status");
  EXPECT_NE(status.out.find("Change sequence: 3\n"), std::string::npos) << status.out;
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders").out,
            "FolderID  FolderName  ParentFolder  Pos  TreeAttributes\n"
            "--------  ----------  ------------  ---  --------------\n"
            "1         b           NULL          2    NULL\n"
            "(1 row)\n");
}

// Warnings that leave the call to go out as given.
// Called bare, it shows how to call it in a few lines, not the whole help page.
TEST(Cli, BareShowsAShortUsage) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  CliRun r = cli(server, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.rfind("Usage: orv5_cli", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("orv5_cli --help shows every option and command."), std::string::npos);
  EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 12) << r.out;
}

TEST(Cli, WarnsAndSendsAnyway) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  ASSERT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).status,
      0);
  // The first Config.SetConnection decides, so these are answered null: only the warning
  // is under test.
  for (const char* type : {"embedded", " Embedded", "EMBEDDED\t"}) {
    CliRun r = cli(server, "Config.SetConnection " +
                               orv::test::shellQuote(std::string("CONFIG_TYPE=") + type) +
                               " CONFIG_PATH=" + config.path());
    EXPECT_EQ(r.status, 0) << type;
    EXPECT_EQ(r.out, "orv5_cli: warning: CONFIG_TYPE " +
                         boost::json::serialize(boost::json::value(type)) +
                         " is not exactly EMBEDDED, so the server takes it as not embedded and "
                         "opens the shared PostgreSQL store; sending it as given\nnull\n")
        << type;
  }
  for (const char* type : {"EMBEDDED", "REMOTE", "EMBEDDED2"})
    EXPECT_EQ(cli(server, std::string("Config.SetConnection CONFIG_TYPE=") + type).out, "null\n");
  // ORV5_CONFIG_DSN is the server's: orv5_cli says so once per run and goes on.
  orv::test::CommandResult withDsn =
      orv::test::run("ORV5_CONFIG_DSN='dbname=x' XDG_RUNTIME_DIR='" + server.runtimeDir() +
                     "' " ORV5_CLI_PATH " EM.Folders.LoadFolders + EM.Folders.LoadFolders");
  EXPECT_EQ(withDsn.status, 0);
  EXPECT_EQ(withDsn.out.find("orv5_cli: ORV5_CONFIG_DSN is read by orv5_srvr only (set it where "
                             "the server starts); orv5_cli ignores it\n"),
            0u)
      << withDsn.out;
  EXPECT_EQ(withDsn.out.find("ORV5_CONFIG_DSN", 20), std::string::npos) << "said once";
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

// --json for scripts, wherever it is typed: the status, a dataset's wide memos as their text
// (not the wire's base64 of UTF-16LE), and watch as one JSON object a line.
TEST(Cli, JsonForScripts) {
  using orv::test::waitUntil;
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  ASSERT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).status,
      0);
  CliRun status = cli(server, "status --json");
  ASSERT_EQ(status.status, 0) << status.out;
  EXPECT_EQ(boost::json::parse(status.out).at("rows").at(0).at("ConfigType"), "EMBEDDED");
  ASSERT_EQ(cli(server, "EM.Folders.InsertFolder NewFolderName=a ParentFolderIDStr=null").status,
            0);
  ASSERT_EQ(cli(server,
                "Config.StartTransaction + EM.Folders.SaveVisualState ID:=1 "
                "aTREEATTRIBUTES='open ünï' + Config.CommitTransaction")
                .status,
            0);
  CliRun folders = cli(server, "--json EM.Folders.LoadFolders");
  EXPECT_EQ(boost::json::parse(folders.out).at("rows").at(0).at("TreeAttributes"), "open ünï")
      << folders.out;

  orv::test::BackgroundCommand watch("env XDG_RUNTIME_DIR='" + server.runtimeDir() +
                                     "' " ORV5_CLI_PATH " watch --json");
  // Its first wait begins unseen: a folder a second until one shows.
  int made = 0;
  auto lastMade = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  ASSERT_TRUE(waitUntil(
      [&] {
        if (watch.output().find("\"Function\":\"EM.Folders.InsertFolder\"") != std::string::npos)
          return true;
        if (std::chrono::steady_clock::now() - lastMade > std::chrono::seconds(1)) {
          lastMade = std::chrono::steady_clock::now();
          cli(server, "EM.Folders.InsertFolder NewFolderName=w" + std::to_string(++made) +
                          " ParentFolderIDStr=null");
        }
        return false;
      },
      "watch --json printing a folder insert"));
  const std::string out = watch.output();
  const boost::json::value line = boost::json::parse(out.substr(0, out.find('\n')));
  EXPECT_EQ(line.at("Area"), "EM.Folders");
  EXPECT_TRUE(line.at("Sequence").is_number());
}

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

namespace {

// orv5_cli with a terminal of its own as standard input and output: once it has written
// `prompt`, `answer` is typed. What it wrote comes back with the terminal's line ends.
CliRun cliOnTerminal(const ServerProcess& server, const std::string& args,
                     const std::string& prompt, const std::string& answer) {
  std::string cmd = "XDG_RUNTIME_DIR='" + server.runtimeDir() + "' exec " ORV5_CLI_PATH " " + args;
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string out;
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + orv::test::kEventBound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    std::array<char, 4096> buf;
    ssize_t n = read(terminal, buf.data(), buf.size());
    if (n <= 0) break;  // the program has ended and its terminal with it
    out.append(buf.data(), static_cast<size_t>(n));
    if (!answered && out.find(prompt) != std::string::npos) {
      std::string typed = answer + "\n";
      answered = write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
  }
  close(terminal);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The status answers while a client holds a configuration transaction, without the
// change sequence, which needs the lock.
TEST(Cli, StatusAnswersDuringATransaction) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path());
  auto holder = server.connect();
  holder->call("Config.StartTransaction");
  CliRun status = cli(server, "status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("Location:        " + config.path() + "/orv5config.db\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Clients:         2\n"
                            "Change sequence: not known while a client holds the "
                            "configuration lock\n"),
            std::string::npos)
      << status.out;
}

// A store that could not be opened: the status says why, not only that none is open, and
// no longer once one is.
TEST(Cli, StatusSaysWhyNoStoreIsOpen) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  const std::string missing = config.path() + "/missing";
  EXPECT_EQ(cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + missing).status,
            1);
  CliRun status = cli(server, "status");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("Configuration:   none open yet (Config.SetConnection opens one)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Store error:     not opened: The configuration directory \"" +
                            missing + "\" does not exist or is not a directory. (failing since "),
            std::string::npos)
      << status.out;
  EXPECT_EQ(
      cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path()).status,
      0);
  status = cli(server, "status");
  EXPECT_EQ(status.out.find("Store error:"), std::string::npos) << status.out;
}

// import replaces a store that holds anything only when told to: --yes, or a yes on the
// terminal; --dry-run shows what it would replace and changes nothing.
TEST(Cli, ImportAsksBeforeReplacingAStore) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config, work;
  cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path());
  const std::string store = config.path() + "/orv5config.db";
  const std::string fresh = work.path() + "/fresh.json", full = work.path() + "/full.json";
  ASSERT_EQ(cli(server, "export " + fresh).status, 0);
  // A new store has nothing to lose: no question asked.
  EXPECT_EQ(cli(server, "import " + fresh).out, "Imported the configuration from " + fresh + "\n");

  cli(server, "EM.Folders.InsertFolder NewFolderName=Kept ParentFolderIDStr=null");
  cli(server, "EM.Folders.InsertFolder NewFolderName=Also ParentFolderIDStr=1");
  ASSERT_EQ(cli(server, "export " + full).status, 0);
  const std::string folders =
      "FolderID  FolderName  ParentFolder  Pos  TreeAttributes\n"
      "--------  ----------  ------------  ---  --------------\n"
      "1         Kept        NULL          0    NULL\n"
      "2         Also        1             0    NULL\n"
      "(2 rows)\n";

  CliRun dryRun = cli(server, "import --dry-run " + fresh);
  EXPECT_EQ(dryRun.status, 0);
  EXPECT_EQ(dryRun.out, "Importing " + fresh + " would replace the configuration of " + store +
                            " (rows in the store \u2192 rows in the file):\n"
                            "  EMFolders   3 \u2192 1\n"
                            "  FavFolders  1 \u2192 1\n"
                            "Nothing was changed (dry run).\n");
  CliRun refused = cli(server, "import " + fresh);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "orv5_cli: import would replace the configuration of " + store +
                             " (4 rows in 2 tables); without a terminal to confirm on, add --yes "
                             "(--dry-run shows what it would replace)\n");
  const std::string question =
      "Replace the configuration of " + store + " (4 rows in 2 tables)? [y/N] ";
  for (const char* no : {"n", "", "yep"}) {
    CliRun declined = cliOnTerminal(server, "import " + fresh, question, no);
    EXPECT_EQ(declined.status, 1) << no << declined.out;
    EXPECT_NE(declined.out.find("orv5_cli: nothing was imported"), std::string::npos)
        << declined.out;
  }
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders").out, folders);

  CliRun confirmed = cliOnTerminal(server, "import " + fresh, question, " Y");
  EXPECT_EQ(confirmed.status, 0) << confirmed.out;
  EXPECT_NE(confirmed.out.find("Imported the configuration from " + fresh), std::string::npos)
      << confirmed.out;
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders").out,
            "FolderID  FolderName  ParentFolder  Pos  TreeAttributes\n"
            "--------  ----------  ------------  ---  --------------\n"
            "(0 rows)\n");
  EXPECT_EQ(cli(server, "import --yes " + full).out,
            "Imported the configuration from " + full + "\n");
  EXPECT_EQ(cli(server, "EM.Folders.LoadFolders").out, folders);
  // The export it counted from is gone again.
  for (const auto& e : std::filesystem::directory_iterator(server.runtimeDir()))
    EXPECT_NE(e.path().filename().string().rfind("orv5_cli", 0), 0u) << e.path();
}

}  // namespace

namespace {

// history lists the changes for a person; undo says what it puts back and asks first on a
// terminal, --yes in scripts.
TEST(Cli, HistoryListsChangesAndUndoAsksFirst) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  cli(server, "Config.SetConnection CONFIG_TYPE=EMBEDDED CONFIG_PATH=" + config.path());
  cli(server, "EM.Folders.InsertFolder NewFolderName=Prod ParentFolderIDStr=null");
  cli(server, "EM.Folders.RenameFolder ID:=1 NewFolderName=Live");

  CliRun listed = cli(server, "history");
  EXPECT_EQ(listed.status, 0) << listed.out;
  const std::vector<std::string> expected = {
      "#  Time (UTC)",
      "Function",
      "Rows  Summary",
      "2  ",
      "EM.Folders.RenameFolder  1     changed folder \"Live\"",
      "1  ",
      "EM.Folders.InsertFolder  1     added folder \"Prod\"",
      "(2 changes)\n"};
  size_t at = 0;
  for (const std::string& part : expected) {
    at = listed.out.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " in\n" << listed.out;
  }
  CliRun one = cli(server, "--json history 1");
  EXPECT_EQ(boost::json::parse(one.out).at("rows").as_array().size(), 1u) << one.out;

  const std::string question = "Undo change 2 (changed folder \"Live\", by ";
  CliRun refused = cli(server, "undo 2");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.out.find("orv5_cli: undo would put back change 2 (changed folder \"Live\""),
            std::string::npos)
      << refused.out;
  EXPECT_NE(refused.out.find("without a terminal to confirm on, add --yes"), std::string::npos);
  CliRun declined = cliOnTerminal(server, "undo 2", question, "n");
  EXPECT_EQ(declined.status, 1) << declined.out;
  EXPECT_NE(declined.out.find("orv5_cli: nothing was undone"), std::string::npos);
  EXPECT_NE(cli(server, "EM.Folders.LoadFolders").out.find("Live"), std::string::npos);

  CliRun undone = cliOnTerminal(server, "undo 2", question, "yes");
  EXPECT_EQ(undone.status, 0) << undone.out;
  EXPECT_NE(undone.out.find("puts back 1 row as it was before it."), std::string::npos)
      << undone.out;
  EXPECT_NE(undone.out.find("Undone: change 3 puts change 2 back (orv5_cli undo 3 redoes it)."),
            std::string::npos)
      << undone.out;
  EXPECT_NE(cli(server, "EM.Folders.LoadFolders").out.find("Prod"), std::string::npos);
  EXPECT_NE(cli(server, "history").out.find("[undone by 3]"), std::string::npos);

  EXPECT_EQ(cli(server, "--json undo --yes 3").out, "4\n");
  CliRun conflict = cli(server, "undo --yes 1");
  EXPECT_EQ(conflict.status, 1);
  EXPECT_NE(conflict.out.find("Cannot undo change 1: the row of EMFolders with key 1 has changed "
                              "since. Nothing was changed."),
            std::string::npos)
      << conflict.out;
  for (const auto& [args, message] : std::vector<std::pair<std::string, std::string>>{
           {"undo", "undo takes one operand: the number of a change (orv5_cli history lists them)"},
           {"undo x", "undo takes one operand"},
           {"undo --now 1", "undo has no option --now (it takes --yes)"},
           {"history 0", "history lists 1 to 1000 changes, not \"0\""},
           {"history 1 2", "history takes at most one operand"}}) {
    CliRun bad = cli(server, args);
    EXPECT_EQ(bad.status, 2) << args;
    EXPECT_NE(bad.out.find(message), std::string::npos) << args << ": " << bad.out;
  }
  EXPECT_NE(cli(server, "undo --yes 99").out.find("orv5_cli: change 99 is not kept"),
            std::string::npos);
}

}  // namespace
