// The HTTP layer under abuse by a program of the same user: malformed and oversized
// requests get an answer, stalled requests and unread answers are dropped, connections
// and buffered answers are capped. The limits are shortened through the server's
// test-only environment variables (docs/security.md).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/configured_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using orv::test::post;
using orv::test::RawConnection;
using orv::test::ServerProcess;

ServerProcess server(std::map<std::string, std::string> env = {}) {
  return ServerProcess({{"--persistent"}, std::move(env), {}, true});
}

// A call whose answer is as long as its method name: "Function "<name>" not found."
std::string bigCall(size_t bytes) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(bytes, 'x') + R"("})";
}
// Far more than the socket buffers of both ends hold (with kSmallWindow at the client).
constexpr size_t kBigAnswer = 32u << 20;
constexpr int kSmallWindow = 256 << 10;
constexpr size_t kAnswerFrame = 85;  // the error answer's bytes around the name
const std::string kSmallCall = R"({"jsonrpc":"2.0","id":2,"method":"No.Such"})";

bool answersSmallCall(RawConnection& c, std::chrono::milliseconds within) {
  if (!c.send(post(kSmallCall))) return false;
  auto a = c.read(within);
  return a && a->status == 200 && a->body.find("No.Such") != std::string::npos;
}

TEST(HttpLimits, MalformedAndOversizedRequestsGetAnAnswerAndTheConnectionEnds) {
  ServerProcess s = server();
  const std::string longName(20 << 10, 'a');
  // A transfer coding besides chunked-last leaves the body's end unknown, whatever the
  // Content-Length says.
  auto coded = [](std::string_view coding) {
    return "POST /ORVConfig HTTP/1.1\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\nContent-Length: " + std::to_string(kSmallCall.size()) + "\r\n\r\n" + kSmallCall;
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad header field", "POST /ORVConfig HTTP/1.1\r\nBad Field: x\r\n\r\n", 400},
      {"bad Content-Length", "POST /ORVConfig HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"bad chunk", "POST /ORVConfig HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"long request line", "POST /ORVConfig?" + longName + " HTTP/1.1\r\n\r\n", 431},
      {"long header field", "POST /ORVConfig HTTP/1.1\r\nX-A: " + longName + "\r\n\r\n", 431},
      {"declared body over 64 MiB",
       "POST /ORVConfig HTTP/1.1\r\nContent-Length: " + std::to_string((64 << 20) + 1) + "\r\n\r\n",
       413},
      {"chunked body over 64 MiB",
       "POST /ORVConfig HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", 413},
      {"identity coding with a length", coded("identity"), 400},
      {"unknown coding with a length", coded("xchunked"), 400},
      {"chunked not the last coding", coded("chunked, identity"), 400},
      {"unknown coding alone", "POST /ORVConfig HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    RawConnection conn(s.port());
    conn.send(c.request);
    auto a = conn.read(3s);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    EXPECT_NE(a->head.find("Content-Type: text/plain"), std::string::npos) << c.what;
    EXPECT_TRUE(conn.closedWithin(3s)) << c.what;
  }
  RawConnection after(s.port());
  EXPECT_TRUE(answersSmallCall(after, 3s));
  // Chunked as the only coding is served.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", kSmallCall.size());
  after.send("POST /ORVConfig HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
             "\r\n" + kSmallCall + "\r\n0\r\n\r\n");
  auto chunked = after.read(3s);
  ASSERT_TRUE(chunked);
  EXPECT_NE(chunked->body.find("No.Such"), std::string::npos);
}

TEST(HttpLimits, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  ServerProcess s = server();
  RawConnection c(s.port());
  c.send("POST /ORVConfig HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(kSmallCall.size()) + "\r\n\r\n");
  auto interim = c.read(3s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send(kSmallCall);
  auto final = c.read(3s);
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 200);
  // Refused before the body is asked for: no interim answer, only the refusal.
  RawConnection big(s.port());
  big.send(
      "POST /ORVConfig HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 99999999999\r\n\r\n");
  auto refused = big.read(3s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
}

TEST(HttpLimits, ARequestMustArriveWholeInTimeButIdleConnectionsStay) {
  ServerProcess s = server({{"ORV5_SRVR_REQUEST_TIMEOUT_MS", "400"}});
  RawConnection idle(s.port());
  RawConnection headerOnly(s.port());
  RawConnection partBody(s.port());
  headerOnly.send("POST /ORVConfig HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  partBody.send(post(kSmallCall).substr(0, 100));
  // A slow client is cut off however it trickles: one byte every 100 ms.
  RawConnection trickle(s.port());
  std::string req = post(kSmallCall);
  auto start = std::chrono::steady_clock::now();
  size_t i = 0;
  while (i < req.size() && trickle.send(req.substr(i, 1)) &&
         std::chrono::steady_clock::now() - start < 1500ms) {
    ++i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(i, 10u);
  EXPECT_TRUE(headerOnly.closedWithin(1s));
  EXPECT_TRUE(partBody.closedWithin(1s));
  // The clock starts with the first byte: a connection that sent nothing is kept.
  EXPECT_FALSE(idle.closedWithin(100ms));
  EXPECT_TRUE(answersSmallCall(idle, 2s));
}

// Pooling clients keep an idle connection only when the answer says they may; so does
// an HTTP/1.0 client that did not ask for it.
TEST(HttpLimits, EveryServedAnswerKeepsTheConnection) {
  ServerProcess s = server();
  for (std::string request : {post(kSmallCall), post(kSmallCall, "Connection: close\r\n"),
                              std::string("GET /elsewhere HTTP/1.0\r\n\r\n")}) {
    RawConnection c(s.port());
    ASSERT_TRUE(c.send(request));
    auto a = c.read(2s);
    ASSERT_TRUE(a) << request;
    EXPECT_NE(a->head.find("Connection: keep-alive\r\n"), std::string::npos) << a->head;
    EXPECT_NE(a->head.find("Keep-Alive: timeout=3600\r\n"), std::string::npos) << a->head;
    EXPECT_TRUE(answersSmallCall(c, 2s)) << request;
  }
}

TEST(HttpLimits, AClientThatReadsNothingOfItsAnswerIsDropped) {
  ServerProcess s = server({{"ORV5_SRVR_WRITE_TIMEOUT_MS", "500"}});
  const size_t answer = kBigAnswer + kAnswerFrame;
  RawConnection stalled(s.port(), kSmallWindow);
  stalled.send(post(bigCall(kBigAnswer)));
  ASSERT_TRUE(stalled.readable(20s));  // the answer has begun
  // Time deliberately let pass without reading, three times the write limit.
  std::this_thread::sleep_for(1500ms);
  size_t received = 0;
  EXPECT_TRUE(stalled.closedWithin(5s, &received));
  EXPECT_LT(received, answer);
  // A reader that pauses for less than the limit each time is served to the end, however
  // long the whole answer takes: pauses a tenth of the limit (room for a busy machine),
  // the whole answer longer than the limit.
  ServerProcess patient = server({{"ORV5_SRVR_WRITE_TIMEOUT_MS", "3000"}});
  RawConnection slow(patient.port(), kSmallWindow);
  slow.send(post(bigCall(kBigAnswer)));
  size_t total = 0;
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  while (!closed && total < answer && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(300ms);
    size_t n = 0;
    closed = slow.closedWithin(100ms, &n, 2u << 20);
    total += n;
  }
  EXPECT_FALSE(closed);
  EXPECT_GT(total, answer);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpLimits, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerProcess s = server({{"ORV5_SRVR_MAX_CONNECTIONS", "3"}});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(s.port()));
  for (auto& c : held) EXPECT_TRUE(answersSmallCall(*c, 2s));
  RawConnection fourth(s.port());
  fourth.send(post(kSmallCall));
  size_t received = 1;
  EXPECT_TRUE(fourth.closedWithin(2s, &received));
  EXPECT_EQ(received, 0u);
  held.pop_back();
  // Once the server has seen the close, the freed place takes a new connection.
  EXPECT_TRUE(orv::test::waitUntil(
      [&] {
        RawConnection again(s.port());
        return answersSmallCall(again, 2s);
      },
      "a freed place taking a new connection"));
}

TEST(HttpLimits, PastTheBodyBudgetABodyWaitsForTheOthers) {
  ServerProcess s = server({{"ORV5_SRVR_BODY_BUDGET", "100000"}});
  // The first body may always come in, however large; it holds the budget while it trickles.
  std::string padded = kSmallCall + std::string(150000, ' ');
  RawConnection first(s.port());
  std::string req = post(padded);
  first.send(req.substr(0, req.size() - 10));
  ASSERT_TRUE(orv::test::waitUntil([&] { return orv::test::requestsTaken(s.port()); },
                                   "the server reading the first body"));
  RawConnection second(s.port());
  second.send(post(kSmallCall, "Expect: 100-continue\r\n"));
  EXPECT_FALSE(second.read(500ms)) << "a body was let in past the budget";
  first.send(req.substr(req.size() - 10));
  auto a = first.read(3s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  auto interim = second.read(3s);  // its turn: now it is asked for its body
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto b = second.read(3s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
}

TEST(HttpLimits, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
#ifdef ORV5_SANITIZED_PROGRAMS
  // The sanitizer runtime probes memory through a pipe when it checks a vtable; out of
  // descriptors, that probe fails and it reports an error where there is none.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs descriptors of its own";
#endif
  ServerProcess::Options o{{"--persistent"}, {}, {}, true};
  o.maxDescriptors = 40;
  ServerProcess s(o);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 80; ++i) conns.push_back(std::make_unique<RawConnection>(s.port()));
  // Time deliberately let pass: the server's CPU over a second shows whether it spins.
  std::this_thread::sleep_for(300ms);
  double before = s.cpuSeconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(s.cpuSeconds() - before, 0.2);
  // The connections left waiting in the backlog are served once descriptors free up.
  conns.erase(conns.begin(), conns.begin() + 60);
  for (auto& c : conns) EXPECT_TRUE(answersSmallCall(*c, 3s));
}

// A batch of `n` copies of one call.
std::string batchOf(size_t n, std::string_view call) {
  std::string body = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += call;
  }
  return body + "]";
}

// Clients that never read their answers spend the answer budget; every other client is
// still answered at once, and the hogs' later answers stay within a small share.
TEST(HttpLimits, UnreadAnswersOfSomeClientsDoNotHoldUpTheOthers) {
  ServerProcess s = server({{"ORV5_SRVR_ANSWER_BUDGET", "1000000"}});
  const std::string discover = batchOf(1000, R"({"jsonrpc":"2.0","id":1,"method":"rpc.discover"})");
  std::vector<std::unique_ptr<RawConnection>> hogs;
  for (int i = 0; i < 2; ++i) {
    hogs.push_back(std::make_unique<RawConnection>(s.port(), kSmallWindow));
    hogs.back()->send(post(discover));
    ASSERT_TRUE(hogs.back()->readable(20s));  // its answer is built and on its way
  }
  RawConnection other(s.port());
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(answersSmallCall(other, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // A large answer asked for while the budget is spent is cut to the share, not held up.
  RawConnection large(s.port());
  large.send(post(discover));
  auto a = large.read(10s);
  ASSERT_TRUE(a);
  EXPECT_LT(a->body.size(), (2u << 20));
  EXPECT_NE(
      a->body.find(R"("code":-32002,"message":"The answer to this request would exceed 1 MiB)"),
      std::string::npos);
  EXPECT_NE(a->body.find("this call was not run"), std::string::npos);
  // The hogs get their whole (capped) answers when they read at last.
  for (auto& h : hogs) {
    auto big = h->read(20s);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200);
  }
}

// One small request whose batch asks for the same large answer again and again: the
// answer stops at its cap, the calls past it say why and do not run (the one that would
// cross it is known by the size of the same call's answer just before), and the server
// lives on.
TEST(HttpLimits, ABatchAnswerStopsAtItsCap) {
  orv::test::ConfiguredServer s(orv::test::Backend::SQLite);
  s.call("EM.Servers.SaveServer", {{"ID", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}"},
                                   {"FolderIDStr", "NULL"},
                                   {"aSERVERALIAS", "big"},
                                   {"aADDATTRIBUTES", std::string(5'000'000, 'a')}});
  RawConnection c(s.process().port());
  c.send(post(batchOf(300, R"({"jsonrpc":"2.0","id":1,"method":"EM.Servers.LoadServers"})")));
  auto a = c.read(120s);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200);
  EXPECT_LT(a->body.size(), (64u << 20) + 300 * 200);
  boost::json::array answers = boost::json::parse(a->body).as_array();
  ASSERT_EQ(answers.size(), 300u);
  size_t results = 0;
  while (results < answers.size() && answers[results].as_object().contains("result")) ++results;
  ASSERT_GT(results, 0u);
  ASSERT_LT(results, 300u);
  auto message = [&](size_t i) {
    const auto& e = answers[i].at("error");
    EXPECT_EQ(e.at("code"), -32002);
    return std::string(e.at("message").as_string());
  };
  const std::string crossing = message(results);
  EXPECT_TRUE(
      crossing.starts_with("The answer to this request would exceed 64 MiB (this call "
                           "answered "))
      << crossing;
  EXPECT_TRUE(
      crossing.ends_with(" a moment ago): this call was not run. Ask for less in one "
                         "request."))
      << crossing;
  for (size_t i = results + 1; i < answers.size(); ++i)
    ASSERT_EQ(message(i), "The answer to this request reached 64 MiB: this call was not run.");
  EXPECT_EQ(s.call("EM.Servers.LoadServers").at("rows").as_array().size(), 1u);
}

}  // namespace
