// The server process: the port block, the single instance, the watchdog, client counting
// and the quit. Each test has its own runtime directory, so they run beside others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/text_codecs.h"
#include "os/instance_lock.h"
#include "os/port_block.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using orv::test::answers;
using orv::test::ServerProcess;
using orv::test::TempDir;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kZeroBlock(256, '\0');

ServerProcess::Options options(std::vector<std::string> args, std::string runtimeDir = {}) {
  return {std::move(args), {}, std::move(runtimeDir), true};
}

TEST(ServerProcess, SecondInstanceFailsAndLeavesThePortBlockAlone) {
  ServerProcess first(options({"-orvchild"}));
  std::string block = orv::test::readPortBlock(first.runtimeDir());
  ServerProcess second({{"-orvchild"}, {}, first.runtimeDir(), false});
  EXPECT_EQ(second.waitExit(5s), 1);
  // The fixed text, then which server runs and what to do.
  EXPECT_EQ(second.stderrText(),
            "The operating system raised error 11 while creating the embedded config server "
            "mutex during server start, message:\n\rResource temporarily unavailable\n"
            "Another orv5_srvr (pid " +
                std::to_string(first.pid()) + ") already serves this user (runtime directory " +
                first.runtimeDir() + "): use it (orv5_cli status), or stop it first (kill " +
                std::to_string(first.pid()) + ").\n");
  EXPECT_EQ(orv::test::readPortBlock(first.runtimeDir()), block);
  auto client = first.connect();
  EXPECT_TRUE(answers(*client));
}

// A typo must not start a server that does something else (a --persistant one would quit
// after 5 s): refused with status 2 before anything starts, naming the closest option.
TEST(ServerProcess, UnknownOptionsAreRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--persistant"}, "unknown option \"--persistant\"; did you mean \"--persistent\"?"},
      {{"--verbos", "-orvchild"}, "unknown option \"--verbos\"; did you mean \"--verbose\"?"},
      {{"-V"}, "unknown option \"-V\""},
  };
  for (const Case& c : cases) {
    ServerProcess server({c.args, {}, {}, false});
    EXPECT_EQ(server.waitExit(orv::test::kEventBound), 2) << c.says;
    EXPECT_NE(server.stderrText().find(c.says), std::string::npos) << server.stderrText();
    // Nothing started: no lock taken, no port published.
    EXPECT_NE(access((server.runtimeDir() + "/ORV_LOCAL_CONFIG_SERVER5_MAP").c_str(), F_OK), 0)
        << c.says;
  }
}

TEST(ServerProcess, WatchdogQuitsAfterFiveSecondsWithoutClients) {
  auto start = std::chrono::steady_clock::now();
  ServerProcess server(options({}));
  // The upper bound counts from the published port, so that a slow start-up (sanitizers,
  // a loaded machine) does not count against the watchdog, which runs from before it.
  auto ready = std::chrono::steady_clock::now();
  EXPECT_EQ(server.waitExit(8s), 0);
  auto end = std::chrono::steady_clock::now();
  EXPECT_GE(end - start, 5000ms + 250ms);
  EXPECT_LT(end - ready, 6500ms);
}

TEST(ServerProcess, WatchdogCountsOnlyTheSwitchAtTheVeryEnd) {
  struct Case {
    std::vector<std::string> args;
    bool watchdog;
  } cases[] = {
      {{"-ORVCHILD"}, false},
      {{"--persistent", "-OrvChild"}, false},
      {{"-orvchild", ""}, true},  // a trailing blank: the line no longer ends with it
      {{"-orvchild", "x"}, true},
  };
  for (const Case& c : cases) {
    ServerProcess server(options(c.args));
    if (c.watchdog) {
      EXPECT_EQ(server.waitExit(8s), 0) << c.args.back();
    } else {
      EXPECT_EQ(server.waitExit(5600ms), std::nullopt) << c.args.back() << server.stderrText();
    }
  }
}

TEST(ServerProcess, AClientBeforeTheWatchdogKeepsTheServerUp) {
  auto start = std::chrono::steady_clock::now();
  ServerProcess server(options({}));
  auto ready = std::chrono::steady_clock::now();
  // Time deliberately let pass: the client comes late in the watchdog's five seconds, which
  // run from before `start`, leaving 1.5 s for a busy machine to connect.
  std::this_thread::sleep_until(start + 3500ms);
  auto client = server.connect();
  // Still up well past the watchdog, which ran from before the port was published.
  auto pastWatchdog = ready + 6s - std::chrono::steady_clock::now();
  EXPECT_EQ(server.waitExit(std::chrono::duration_cast<std::chrono::milliseconds>(pastWatchdog)),
            std::nullopt);
  EXPECT_TRUE(answers(*client));
  client->close();
  EXPECT_EQ(server.waitExit(3s), 0);
}

TEST(ServerProcess, QuitsWhenTheLastOfTwoClientsDisconnects) {
  ServerProcess server(options({"-orvchild"}));
  auto a = server.connect();
  auto b = server.connect();
  EXPECT_TRUE(answers(*a));
  a->close();
  EXPECT_EQ(server.waitExit(600ms), std::nullopt);
  EXPECT_TRUE(answers(*b));
  auto closed = std::chrono::steady_clock::now();
  b->close();
  // The quit zeroes the block as it frees the lock. Waiting for that keeps the new server's
  // start-up from mistaking the old port, which it may take over once free, for stale.
  ASSERT_TRUE(orv::test::waitUntil(
      [&] { return orv::test::readPortBlock(server.runtimeDir()) == kZeroBlock; },
      "the quitting server zeroing the port block"));
  // The lock goes at once: a new server starts while the old one still tears down. Only
  // provable when the new one was up well within the old one's quit delay, which a loaded
  // machine (sanitizers, parallel tests) does not always manage.
  ServerProcess next(options({"-orvchild"}, server.runtimeDir()));
  if (std::chrono::steady_clock::now() - closed < 200ms) {
    EXPECT_TRUE(server.running());
  }
  EXPECT_EQ(server.waitExit(3s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 250ms);
  EXPECT_TRUE(next.running());
  // The old server zeroed the block before it let the new one in, never after.
  std::string digits = std::to_string(next.port());
  EXPECT_EQ(orv::test::readPortBlock(next.runtimeDir()),
            orv::common::codec::encodeUtf16le(digits) + std::string(256 - 2 * digits.size(), '\0'));
}

TEST(ServerProcess, EveryQuitPathZeroesThePortBlock) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int signal;  // 0: the quit comes from the clients or the watchdog
  } cases[] = {
      {"last client", {"-orvchild"}, 0},      {"watchdog", {}, 0},
      {"SIGTERM", {"--persistent"}, SIGTERM}, {"SIGINT", {"--persistent"}, SIGINT},
      {"SIGHUP", {"--persistent"}, SIGHUP},
  };
  for (const Case& c : cases) {
    ServerProcess server(options(c.args));
    ASSERT_NE(orv::test::readPortBlock(server.runtimeDir()), kZeroBlock);
    if (c.signal) {
      kill(server.pid(), c.signal);
    } else if (!c.args.empty()) {
      auto client = server.connect();
      EXPECT_TRUE(answers(*client));
    }
    EXPECT_EQ(server.waitExit(8s), 0) << c.what;
    EXPECT_EQ(orv::test::readPortBlock(server.runtimeDir()), kZeroBlock) << c.what;
  }
}

// A logout removes the runtime directory under a running server: without its lock a second
// server would start on the same session.
TEST(ServerProcess, PutsBackTheLockAndBlockOfARemovedRuntimeDirectory) {
  ServerProcess server(options({"--persistent"}));
  const std::string block = orv::test::readPortBlock(server.runtimeDir());
  std::filesystem::remove_all(server.runtimeDir());
  ASSERT_TRUE(orv::test::waitUntil(
      [&] {
        return std::filesystem::exists(server.runtimeDir() + "/ORV_LOCAL_CONFIG_SERVER5_MAP") &&
               orv::test::readPortBlock(server.runtimeDir()) == block;
      },
      "the port block put back"));
  ServerProcess second({{"-orvchild"}, {}, server.runtimeDir(), false});
  EXPECT_EQ(second.waitExit(orv::test::kEventBound), 1);
  auto client = server.connect();
  EXPECT_TRUE(answers(*client));
  client->close();
  kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.waitExit(orv::test::kEventBound), 0);
  EXPECT_EQ(orv::test::readPortBlock(server.runtimeDir()), kZeroBlock);
}

// The directory was made anew and another server already holds its lock: this one quits, and
// leaves the other's block as it is.
TEST(ServerProcess, QuitsAndLeavesTheBlockAloneWhenAnotherServerTookTheRuntimeDirectory) {
  TempDir other;
  orv::os::InstanceLock theirs;
  ASSERT_EQ(theirs.acquire(other / "ORV_LOCAL_CONFIG_SERVER5"), 0);
  orv::os::publishPort(other / "ORV_LOCAL_CONFIG_SERVER5_MAP", 4242);
  const std::string theirBlock = orv::test::readPortBlock(other.path());
  ServerProcess server(options({"--persistent"}));
  // In one step, so that the server never sees the directory missing and makes it again.
  ASSERT_EQ(renameat2(AT_FDCWD, other.path().c_str(), AT_FDCWD, server.runtimeDir().c_str(),
                      RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  EXPECT_EQ(server.waitExit(orv::test::kEventBound), 0);
  EXPECT_EQ(orv::test::readPortBlock(server.runtimeDir()), theirBlock);
}

TEST(ServerProcess, SigpipeIsIgnored) {
  ServerProcess server(options({"--persistent"}));
  kill(server.pid(), SIGPIPE);
  EXPECT_EQ(server.waitExit(300ms), std::nullopt);
  auto client = server.connect();
  EXPECT_TRUE(answers(*client));
}

TEST(ServerProcess, RefusesCallsOnceQuitting) {
  // The window between the quit's first step and the listener's close is 250 ms; widened
  // here so that a busy machine still gets the call in before the listener goes.
  ServerProcess::Options o = options({"-orvchild"});
  o.env["ORV5_SRVR_QUIT_DELAY_MS"] = "3000";
  ServerProcess server(o);
  auto a = server.connect();
  auto b = server.connect();
  b->close();
  EXPECT_TRUE(answers(*a));
  auto c = server.connect();
  // Two clients keep the server up: quit through a signal instead.
  kill(server.pid(), SIGTERM);
  // Zeroing the block is the quit's first step, once it refuses new calls.
  ASSERT_TRUE(orv::test::waitUntil(
      [&] { return orv::test::readPortBlock(server.runtimeDir()) == kZeroBlock; },
      "the server starting to quit"));
  try {
    c->call("Config.StartTransaction");
    FAIL() << "call accepted after the quit";
  } catch (const orv::client::RpcError& e) {
    EXPECT_EQ(e.code(), -32001);
    EXPECT_STREQ(e.what(), "The server is shutting down.");
  }
  EXPECT_EQ(server.waitExit(orv::test::kEventBound), 0);
}

TEST(ServerProcess, RefusesAnUnsafeRuntimeDirectory) {
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  // XDG_RUNTIME_DIR open to others is passed over for /tmp/orv5-<uid>; that one must be
  // private too, which this test does not disturb. Only check that the server did not
  // publish into the unsafe directory.
  ServerProcess server({{"-orvchild"}, {{"XDG_RUNTIME_DIR", dir.path()}}, dir.path(), false});
  // Time deliberately let pass to show that something does not happen: a busy machine can
  // only make this weaker, never fail it.
  std::this_thread::sleep_for(300ms);
  struct stat st {};
  EXPECT_NE(stat((dir.path() + "/ORV_LOCAL_CONFIG_SERVER5_MAP").c_str(), &st), 0);
}

}  // namespace
