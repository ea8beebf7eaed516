// The remote-function layer as a client sees it: JSON-RPC framing, HTTP status codes,
// parameter conversion, bad input of every kind, and Config.SetConnection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "tests/support/configured_server.h"
#include "tests/support/server_process.h"

namespace {

namespace json = boost::json;
using orv::test::ServerProcess;
using orv::test::TempDir;

// These tests send JSON-RPC requests over HTTP and compare status, error code, message and id with
// exact expectations. The fixture's server has no configuration database open, so
// Config.CommitTransaction serves as a probe: its answer "No database lock acquired." shows that a
// call reached the function and that no lock is held. Tests that must see whether a call ran use a
// configured SQLite server and look at the folders it stored. The last test starts its own process
// to follow how the database gets opened.
class Rpc : public testing::Test {
 protected:
  ServerProcess server_;
  // Declared after server_ because its initializer connects to it; members are also destroyed in
  // reverse order, so the client goes before the server.
  std::unique_ptr<orv::client::RpcClient> client_ = server_.connect();

  // For requests that get an answer: a JSON-RPC error still comes with status 200. A lone
  // notification gets 204 and no body, so such requests go through send() directly.
  json::value post(const std::string& body) {
    auto reply = client_->send("POST", "/ORVConfig", body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    return json::parse(reply.body);
  }
  // A call that succeeds yields code 0 and a marker text, so a missing error shows up as a
  // readable mismatch. Exceptions other than RpcError pass through and fail the test.
  std::pair<int, std::string> errorOf(const std::string& method, const json::object& params) {
    try {
      client_->call(method, params);
    } catch (const orv::client::RpcError& e) {
      return {e.code(), e.what()};
    }
    return {0, "<no error>"};
  }
};

TEST_F(Rpc, MalformedRequestsGetTheirErrorCodes) {
  // Text that is not JSON gives -32700 and JSON that is not a valid request gives -32600. For
  // params, an array is a legal form these functions do not take, hence -32602, while a string is
  // no legal form at all and gives -32600.
  struct Case {
    const char* body;
    int code;
  } cases[] = {
      {"{", -32700},
      {"", -32700},
      {"42", -32600},
      {"[]", -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"Config.CommitTransaction"})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"Config.CommitTransaction","params":[1]})", -32602},
      {R"({"jsonrpc":"2.0","id":1,"method":"Config.CommitTransaction","params":"x"})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"Config.CommitTransaction"})", -32600},
  };
  for (const Case& c : cases) {
    json::value answer = post(c.body);
    // This matters for "[]": an empty batch is answered by one error object, not by an array.
    ASSERT_TRUE(answer.is_object()) << c.body;
    EXPECT_EQ(answer.at("error").at("code"), c.code) << c.body;
  }
}

TEST_F(Rpc, NamesIdsBatchesAndNotifications) {
  json::value answer = post(R"({"jsonrpc":"2.0","id":"abc","method":"No.Such.Function"})");
  EXPECT_EQ(answer.at("id"), "abc");
  EXPECT_EQ(answer.at("error").at("code"), -32601);
  EXPECT_EQ(answer.at("error").at("message"), "Function \"No.Such.Function\" not found.");

  // Names match without regard to ASCII case.
  answer = post(R"({"jsonrpc":"2.0","id":2,"method":"config.committransaction"})");
  // The message comes from the function itself, so the lower-case name was found; otherwise it
  // would say that the function was not found.
  EXPECT_EQ(answer.at("error").at("message"), "No database lock acquired.");

  answer = post(R"([{"jsonrpc":"2.0","id":1,"method":"CONFIG.COMMITTRANSACTION"},
                    {"jsonrpc":"2.0","method":"Config.CommitTransaction"},
                    {"jsonrpc":"2.0","id":3,"method":"x.y"}])");
  // Three calls give two answers: the middle one has no id and is a notification. The others keep
  // the order of the request.
  ASSERT_EQ(answer.as_array().size(), 2u);
  EXPECT_EQ(answer.at(0).at("id"), 1);
  EXPECT_EQ(answer.at(1).at("id"), 3);

  // Without a transaction this call fails, as shown above, but a notification's failure is not
  // reported either.
  auto reply = client_->send("POST", "/ORVConfig",
                             R"({"jsonrpc":"2.0","method":"Config.CommitTransaction"})");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
}

// The answer's id is the request's id as written; ids JSON cannot carry back faithfully
// are refused with a null id, and nothing runs for them.
TEST_F(Rpc, IdsComeBackAsWritten) {
  struct Case {
    const char* id;
    const char* echoed;  // nullptr: -32600 with a null id
  } cases[] = {
      {"7", "7"},
      {"1.5", "1.5"},
      {"-0", "-0"},
      {"-0.0", "-0.0"},
      {"1e3", "1e3"},
      {"1E+3", "1E+3"},
      {"0.1000", "0.1000"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"\"x\\u00e9\"", "\"x\u00e9\""},
      {"null", "null"},
      {"1e400", nullptr},
      {"-1e400", nullptr},
      {"true", nullptr},
      {"false", nullptr},
      {"{}", nullptr},
      {"[1]", nullptr},
  };
  for (const Case& c : cases) {
    // The id is spliced in as raw text, since building the request with the JSON library could
    // rewrite a number such as 1E+3 before it is sent.
    std::string body =
        std::string(R"({"jsonrpc":"2.0","method":"Config.CommitTransaction","id":)") + c.id + "}";
    auto reply = client_->send("POST", "/ORVConfig", body);
    ASSERT_EQ(reply.status, 200) << c.id;
    json::value answer = json::parse(reply.body);  // always valid JSON
    if (c.echoed) {
      // The raw body is searched because parsing would lose the spelling, for instance the zeros
      // of 0.1000. The comma ends the match, so an id of 1 could not pass for 1.5.
      EXPECT_NE(reply.body.find(std::string("\"id\":") + c.echoed + ","), std::string::npos)
          << c.id << " -> " << reply.body;
      // This is the code of a commit without a lock, so the call did run.
      EXPECT_EQ(answer.at("error").at("code"), -32000) << reply.body;
    } else {
      EXPECT_TRUE(answer.at("id").is_null()) << reply.body;
      EXPECT_EQ(answer.at("error").at("code"), -32600) << reply.body;
    }
  }

  // In a batch each element keeps its own text; a duplicate key counts as its last value,
  // as it does for the call itself; an escaped key is the same key.
  auto reply = client_->send("POST", "/ORVConfig", R"([
      {"jsonrpc":"2.0","method":"x","id":2.50},
      {"jsonrpc":"2.0","method":"x","params":{"id":1.0},"id":-0},
      7,
      {"jsonrpc":"2.0","method":"x","id":1.0,"id":3.0},
      {"jsonrpc":"2.0","method":"x","id":1.0,"id":"s"},
      {"jsonrpc":"2.0","method":"x","\u0069d":4.0},
      {"jsonrpc":"2.0","method":"x","id":1e999}])");
  std::vector<std::string> ids;
  // Each id runs from just after the five characters of "id": to the next comma, so "id":2.50,
  // gives 2.50. This works only while no id contains a comma.
  for (size_t at = reply.body.find("\"id\":"); at != std::string::npos;
       at = reply.body.find("\"id\":", at + 1))
    ids.push_back(reply.body.substr(at + 5, reply.body.find(',', at) - at - 5));
  // Seven elements give seven answers. The bare 7 and the 1e999 get null, the id inside params is
  // ignored, and of 1.0 and 3.0 the later one counts.
  EXPECT_EQ(ids, (std::vector<std::string>{"2.50", "-0", "null", "3.0", "\"s\"", "4.0", "null"}))
      << reply.body;
}

// A refused id stops the call before it runs, alone or in a batch.
TEST(Ids, ARefusedIdRunsNothing) {
  // A configured server is needed here, because only an open database can show whether the insert
  // ran.
  orv::test::ConfiguredServer server(orv::test::Backend::SQLite);
  // A fragment without braces, to be placed between the version and the id under test.
  const std::string insert =
      R"("method":"EM.Folders.InsertFolder","params":{"NewFolderName":"f","ParentFolderIDStr":"null"})";
  for (const char* id : {"1e400", "true", "[]"}) {
    auto reply = server.client().send(
        "POST", "/ORVConfig",
        std::string(R"([{"jsonrpc":"2.0",)") + insert + R"(,"id":)" + id + "}]");
    json::value answer = json::parse(reply.body);
    EXPECT_EQ(answer.at(0).at("error").at("code"), -32600) << reply.body;
  }
  // Checked once after all three ids: a single insert that ran would leave a row.
  EXPECT_TRUE(orv::test::ConfiguredServer::rows(server.call("EM.Folders.LoadFolders")).empty());
}

TEST(Batches, HoldAtMostAThousandCalls) {
  orv::test::ConfiguredServer server(orv::test::Backend::SQLite);
  // Ids count from 0 and a comma precedes every call but the first, so batchOf(2) holds the ids 0
  // and 1.
  auto batchOf = [](size_t calls) {
    std::string body = "[";
    for (size_t i = 0; i < calls; ++i)
      body += std::string(i ? "," : "") +
              R"({"jsonrpc":"2.0","method":"EM.Folders.InsertFolder","params":)" +
              R"({"NewFolderName":"f","ParentFolderIDStr":"null"},"id":)" + std::to_string(i) + "}";
    return body + "]";
  };
  // Queries the server anew on each use, so it can be compared before and after a batch.
  auto folders = [&] {
    return orv::test::ConfiguredServer::rows(server.call("EM.Folders.LoadFolders")).size();
  };
  // One call too many and the whole batch is refused: none of it runs.
  auto reply = server.client().send("POST", "/ORVConfig", batchOf(1001));
  json::value answer = json::parse(reply.body);
  // The refusal is one error with a null id, not an array of 1001 errors.
  ASSERT_TRUE(answer.is_object()) << reply.body.substr(0, 200);
  EXPECT_TRUE(answer.at("id").is_null());
  EXPECT_EQ(answer.at("error").at("code"), -32600);
  EXPECT_EQ(answer.at("error").at("message"), "Invalid Request: a batch holds at most 1000 calls");
  EXPECT_EQ(folders(), 0u);

  reply = server.client().send("POST", "/ORVConfig", batchOf(1000));
  answer = json::parse(reply.body);
  ASSERT_TRUE(answer.is_array());
  EXPECT_EQ(answer.as_array().size(), 1000u);
  // Every call in a batch at the limit runs, although all the folders have the same name and
  // parent.
  EXPECT_EQ(folders(), 1000u);
}

TEST_F(Rpc, ParameterConversionAndCheckedTexts) {
  // A value that cannot become the parameter's type gives -32602, before the function's own
  // checks. A text that converts but fails such a check gives -32000, as does a closed database. A
  // missing ID counts as an empty text and fails the GUID check.
  struct Case {
    const char* method;
    json::object params;
    int code;
    const char* message;
  } cases[] = {
      {"EM.Folders.RenameFolder", {{"ID", "abc"}}, -32602, "Can not convert \"abc\" to Integer"},
      {"EM.Folders.RenameFolder", {{"ID", 1.5}}, -32602, "Can not convert 1.5 to Integer"},
      {"EM.Folders.RenameFolder",
       {{"ID", 1}, {"NewFolderName", json::array{}}},
       -32602,
       "Can not convert [] to String"},
      {"EM.Servers.DeleteServer",
       {{"ID", "robert'); drop table x;--"}},
       -32000,
       "Parameter \"ID\" is not a valid GUID: \"robert'); drop table x;--\""},
      {"EM.Servers.DeleteServer", {}, -32000, "Parameter \"ID\" is not a valid GUID: \"\""},
      {"EM.Folders.InsertFolder",
       {{"NewFolderName", "x"}, {"ParentFolderIDStr", ""}},
       -32000,
       "Parameter \"ParentFolderIDStr\" must be a number or null, not \"\""},
      {"EM.Folders.InsertFolder",
       {{"NewFolderName", "x"}, {"ParentFolderIDStr", "1 or 1=1"}},
       -32000,
       "Parameter \"ParentFolderIDStr\" must be a number or null, not \"1 or 1=1\""},
      // Well-formed input reaches the storage layer, which is not open yet.
      {"EM.Folders.InsertFolder",
       {{"NewFolderName", "x"}, {"ParentFolderIDStr", "NULL"}},
       -32000,
       "The configuration database is not open; call Config.SetConnection first."},
      {"EM.Servers.LoadServers",
       {},
       -32000,
       "The configuration database is not open; call Config.SetConnection first."},
  };
  for (const Case& c : cases) {
    auto [code, message] = errorOf(c.method, c.params);
    EXPECT_EQ(code, c.code) << c.method << " " << json::serialize(c.params);
    EXPECT_EQ(message, c.message) << c.method << " " << json::serialize(c.params);
  }
  // None of those left the lock taken.
  EXPECT_EQ(errorOf("Config.CommitTransaction", {}).second, "No database lock acquired.");
}

TEST_F(Rpc, HttpLevelRefusals) {
  // The right path with the wrong method gives 405; the right method on an unknown path gives 404.
  EXPECT_EQ(client_->send("GET", "/ORVConfig", "").status, 405);
  EXPECT_EQ(client_->send("POST", "/elsewhere", "{}").status, 404);
  EXPECT_EQ(errorOf("Config.CommitTransaction", {}).second, "No database lock acquired.");

  // A body over 64 MiB is refused as soon as its length is announced.
  {
    // A bare socket, because the test sends only the headers and never the body they announce.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), server_.port()});
    // 64 << 20 is 67108864, so the announced length is 67108865, one byte over the limit.
    std::string head = "POST /ORVConfig HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string((64u << 20) + 1) + "\r\n\r\n";
    boost::asio::write(s, boost::asio::buffer(head));
    // Zeroed and read one byte short of its size, so the text stays terminated when a failure
    // prints it.
    char buf[64] = {};
    size_t n = s.read_some(boost::asio::buffer(buf, sizeof buf - 1));
    // rfind with position 0 tests for a prefix; the rest of the status line does not matter.
    EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 413", 0), 0u) << buf;
  }

  // A client that sends half a request and vanishes harms nobody else.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::address_v4::loopback(), server_.port()});
    // Announces 100 bytes but sends four; the socket closes at the end of this block with the
    // request unfinished.
    std::string half = "POST /ORVConfig HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"js";
    boost::asio::write(s, boost::asio::buffer(half));
  }
  // The fixture's client still gets its usual answer after both broken connections.
  EXPECT_EQ(errorOf("Config.CommitTransaction", {}).second, "No database lock acquired.");
  EXPECT_TRUE(server_.running());
}

TEST(SetConnection, FirstSuccessDecidesAndFailuresLeaveNothingOpen) {
  // The remote database is pointed at a local port where none is expected, with a two-second
  // timeout, so selecting it fails soon and reaches no real database.
  ServerProcess server(
      {{"-orvchild"}, {{"ORV5_CONFIG_DSN", "host=127.0.0.1 port=1 connect_timeout=2"}}, {}, true});
  auto client = server.connect();
  TempDir first, second;
  auto fails = [&](const json::object& params) {
    try {
      client->call("Config.SetConnection", params);
    } catch (const orv::client::RpcError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  // Only this refusal has its text checked; for the next two it is enough that they fail.
  EXPECT_EQ(fails({{"CONFIG_TYPE", "EMBEDDED"}}),
            "No CONFIG_PATH given: name the directory of the configuration database.");
  EXPECT_NE(fails({{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", first.path() + "/missing"}}),
            "<no error>");
  // Small letters select the remote database, which is not reachable here.
  EXPECT_NE(fails({{"CONFIG_TYPE", "embedded"}, {"CONFIG_PATH", first.path()}}), "<no error>");
  // Naming this directory in a call that selects the remote database must not create the embedded
  // file there.
  EXPECT_FALSE(std::filesystem::exists(first.path() + "/orv5config.db"));

  // The earlier failures do not block a later valid call, and success is answered with null.
  EXPECT_TRUE(client
                  ->call("Config.SetConnection",
                         {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", first.path()}})
                  .is_null());
  EXPECT_TRUE(std::filesystem::exists(first.path() + "/orv5config.db"));
  // The open database belongs to the whole server, not to a connection: a second client naming
  // another directory is told it succeeded, but no file appears there.
  auto other = server.connect();
  EXPECT_TRUE(other
                  ->call("Config.SetConnection",
                         {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", second.path()}})
                  .is_null());
  EXPECT_FALSE(std::filesystem::exists(second.path() + "/orv5config.db"));
  // The second client works in the database the first one opened, and its folder is the first
  // there, hence the ID 1.
  EXPECT_EQ(other->call("EM.Folders.InsertFolder",
                        {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}}),
            1);
}

}  // namespace
