// Only the server's own OS user is served: a connection of another user is closed at once
// without an answer and never counts as a client. Needs root to create and become a
// second user (CI runs as root); skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using orv::test::answers;
using orv::test::otherUser;
using orv::test::runAs;
using orv::test::ServerProcess;
using orv::test::shellQuote;

// A Python client that sends one whole call and prints what came back.
std::string foreignCall(uint16_t port, int holdSeconds = 0) {
  std::string script =
      "import socket,time\n"
      "s=socket.create_connection(('127.0.0.1'," +
      std::to_string(port) +
      "))\n"
      "body=b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"Config.CommitTransaction\"}'\n"
      "got=b''\n"
      "try:\n"
      "  s.sendall(b'POST /ORVConfig HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Length: '"
      "+str(len(body)).encode()+b'\\r\\n\\r\\n'+body)\n"
      "  s.settimeout(5)\n"
      "  got=s.recv(65536)\n"
      "except OSError:\n"
      "  pass\n"
      "time.sleep(" +
      std::to_string(holdSeconds) +
      ")\n"
      "print('answer bytes', len(got))\n";
  return "/usr/bin/python3 -c " + shellQuote(script);
}

TEST(PeerCheck, AnotherUsersCallIsClosedUnansweredAndIsNoClient) {
  std::optional<std::string> user = otherUser();
  if (!user) GTEST_SKIP() << "needs root to create and become a second OS user";
  ServerProcess server({{"-orvchild"}, {}, {}, true});  // quits when its last client leaves
  auto own = server.connect();
  EXPECT_TRUE(answers(*own));
  EXPECT_EQ(runAs(*user, foreignCall(server.port())).out, "answer bytes 0\n");
  // Had the foreign connection counted, the own client would not be the last one now, and
  // without it the server would already have quit.
  own->close();
  EXPECT_EQ(server.waitExit(3s), 0);

  ServerProcess fresh({{"-orvchild"}, {}, {}, true});
  EXPECT_EQ(runAs(*user, foreignCall(fresh.port())).out, "answer bytes 0\n");
  // Counted, its disconnect would have been the last client's and ended the server.
  EXPECT_EQ(fresh.waitExit(600ms), std::nullopt);
  auto client = fresh.connect();
  EXPECT_TRUE(answers(*client));
}

TEST(PeerCheck, AnotherUsersConnectionDoesNotStopTheWatchdog) {
  std::optional<std::string> user = otherUser();
  if (!user) GTEST_SKIP() << "needs root to create and become a second OS user";
  ServerProcess server({{}, {}, {}, true});
  // From here, not from before the start-up: a slow start (sanitizers, a loaded machine)
  // only shortens the watchdog's remaining wait, while a server held by the other user's
  // connection would live on for its full 7 s.
  auto start = std::chrono::steady_clock::now();
  // It stays connected for longer than the watchdog waits.
  orv::test::run("/usr/sbin/runuser -u " + *user + " -- /bin/sh -c " +
                 shellQuote(foreignCall(server.port(), 7) + " >/dev/null 2>&1 &"));
  EXPECT_EQ(server.waitExit(8s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6500ms);
}

}  // namespace
