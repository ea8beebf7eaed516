// No web page reaches the server: a request with an Origin header, or a Host other than
// the loopback names, gets 403 and nothing runs, whatever the content type.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/raw_http.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using orv::test::RawConnection;
using orv::test::ServerProcess;

const std::string kInsert =
    R"({"jsonrpc":"2.0","id":1,"method":"EM.Folders.InsertFolder","params":{"NewFolderName":"Planted","ParentFolderIDStr":"null"}})";

// A request as a browser sends it: a "simple" text/plain POST needs no preflight.
std::string request(const std::string& headers, const std::string& body = kInsert) {
  return "POST /ORVConfig HTTP/1.1\r\n" + headers +
         "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST(BrowserRequests, OriginOrForeignHostIsRefusedAndNothingRuns) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  orv::test::TempDir config;
  auto client = server.connect();
  client->call("Config.SetConnection",
               {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", config.path()}});
  const char* refused[] = {
      "Host: 127.0.0.1\r\nOrigin: http://evil.example\r\n",
      "Host: localhost:48749\r\nOrigin: null\r\n",
      "Origin: http://127.0.0.1:48749\r\n",  // even our own name as origin: a page sent it
      "Host: evil.example\r\n",
      "Host: evil.example:48749\r\n",  // DNS rebinding keeps the attacker's name
      "Host: 127.0.0.1.evil.example\r\n",
      "Host: localhost.\r\n",
      "Host: [::1]x\r\n",
      "Host: 127.0.0.1:80x\r\n",
      "Host: \r\n",
      "Host: 127.0.0.1\r\nHost: evil.example\r\n",
  };
  for (const char* headers : refused) {
    RawConnection c(server.port());
    c.send(request(headers));
    auto a = c.read(3s);
    ASSERT_TRUE(a) << headers;
    EXPECT_EQ(a->status, 403) << headers;
    EXPECT_NE(a->head.find("Content-Type: text/plain"), std::string::npos) << headers;
    EXPECT_LT(a->body.size(), 100u);
  }
  // Nothing ran: the first folder inserted now still gets the first ID.
  EXPECT_EQ(client->call("EM.Folders.InsertFolder",
                         {{"NewFolderName", "Own"}, {"ParentFolderIDStr", "null"}}),
            boost::json::value(1));
}

TEST(BrowserRequests, LoopbackNamesAnyPortAndNoHostAreServed) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"No.Such"})";
  const char* served[] = {"Host: 127.0.0.1\r\n",
                          "Host: 127.0.0.1:48749\r\n",
                          "Host: localhost\r\n",
                          "Host: LocalHost:1\r\n",
                          "Host: [::1]\r\n",
                          "Host: [::1]:65535\r\n",
                          ""};
  for (const char* headers : served) {
    RawConnection c(server.port());
    c.send(request(headers, call));
    auto a = c.read(3s);
    ASSERT_TRUE(a) << headers;
    EXPECT_EQ(a->status, 200) << headers;
  }
}

}  // namespace
