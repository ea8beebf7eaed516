// Many clients at once: the server's memory follows what it sends, not what is asked of
// it, and every connection gets its turn, so that one more client is answered at once
// whatever the others have queued.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/configured_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using orv::test::post;
using orv::test::RawConnection;

constexpr int kSmallWindow = 256 << 10;  // the crowd's receive buffers: answers stay unread
const std::string kSmallCall = R"({"jsonrpc":"2.0","id":2,"method":"No.Such"})";
const std::string kLoadServers = R"({"jsonrpc":"2.0","id":1,"method":"EM.Servers.LoadServers"})";

// The server process's peak resident memory (VmHWM), in bytes.
size_t peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  return 0;
}

// `count` servers whose further settings are `chars` long each.
void registerServers(orv::test::ConfiguredServer& s, int count, size_t chars) {
  for (int i = 0; i < count; ++i)
    s.call("EM.Servers.SaveServer",
           {{"ID", "{6F9619FF-8B86-D011-B42D-00C04FC964F" + std::to_string(i % 10) + "}"},
            {"FolderIDStr", "NULL"},
            {"aSERVERALIAS", "big" + std::to_string(i)},
            {"aADDATTRIBUTES", std::string(chars, 'a')}});
}

std::string batchOf(size_t n, std::string_view call) {
  std::string body = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) body += ',';
    body += call;
  }
  return body + "]";
}

// 200 clients ask at once for the same 13 MB answer and do not read it yet. What the
// answer budget lets through is sent; the rest is refused without encoding answers the
// budget would drop, so memory stays small, and another client is answered meanwhile.
TEST(Crowds, ManyLargeAnswersAtOnceStayWithinTheBudgetAndOthersAreServed) {
  orv::test::ConfiguredServer s(orv::test::Backend::SQLite);
  registerServers(s, 3, 1'600'000);
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 200; ++i)
    crowd.push_back(std::make_unique<RawConnection>(s.process().port(), kSmallWindow));
  for (auto& c : crowd) ASSERT_TRUE(c->send(post(kLoadServers)));
  RawConnection other(s.process().port());
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.send(post(kSmallCall)));
  auto small = other.read(30s);
  ASSERT_TRUE(small);
  EXPECT_NE(small->body.find("No.Such"), std::string::npos);
  // The crowd's requests were sent first; answering them in order took seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A call of the store comes after the crowd's: once it is answered, every answer of the
  // crowd has been built or refused.
  // The calls whose answers cannot fit are taken back before they run, so this one does not
  // wait for them either.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.send(post(R"({"jsonrpc":"2.0","id":3,"method":"Config.GetChangeSequence"})")));
  auto sequence = other.read(60s);
  ASSERT_TRUE(sequence);
  EXPECT_NE(sequence->body.find(R"("result")"), std::string::npos) << sequence->body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const size_t peak = peakResident(s.process().pid());
  RecordProperty("peak_rss_mib", std::to_string(peak >> 20));
#ifndef ORV5_SANITIZED_PROGRAMS  // the sanitizers' shadow memory and quarantine count too
  EXPECT_LT(peak, 256u << 20);
#endif
  size_t full = 0, refused = 0;
  for (auto& c : crowd) {
    auto a = c->read(60s);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
    if (a->body.size() > (12u << 20))
      ++full;
    else if (a->body.find(R"("code":-32002)") != std::string::npos)
      ++refused;
  }
  EXPECT_GT(full, 0u);
  EXPECT_EQ(full + refused, crowd.size());
}

// One client's long batch, and more requests pipelined behind it, do not hold up another
// client: its call is answered while the batch still runs, call by call in turns.
TEST(Crowds, AnotherClientIsServedBetweenTheCallsOfALongBatch) {
  orv::test::ConfiguredServer s(orv::test::Backend::SQLite);
  registerServers(s, 10, 2'000);  // about 55 KB an answer: 1,000 of them fit one request
  const std::string batch = post(batchOf(1000, kLoadServers));
  RawConnection busy(s.process().port());
  ASSERT_TRUE(busy.send(batch));
  ASSERT_TRUE(orv::test::waitUntil([&] { return orv::test::requestsTaken(s.process().port()); },
                                   "the batch taken in"));
  RawConnection other(s.process().port());
  ASSERT_TRUE(other.send(post(kSmallCall)));
  ASSERT_TRUE(busy.send(batch));  // pipelined: sent before the first one is answered
  auto small = other.read(30s);
  ASSERT_TRUE(small);
  EXPECT_NE(small->body.find("No.Such"), std::string::npos);
  EXPECT_FALSE(busy.readable(0ms)) << "the small call waited for the whole batch";
  for (int i = 0; i < 2; ++i) {
    auto a = busy.read(60s);
    ASSERT_TRUE(a);
    auto answers = boost::json::parse(a->body).as_array();
    ASSERT_EQ(answers.size(), 1000u);
    EXPECT_TRUE(answers.back().as_object().contains("result"));
  }
}

}  // namespace
