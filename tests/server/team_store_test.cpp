// A PostgreSQL store shared by a team: a server holds its connection only while it has
// work, and opens it again for the next call, directly and through the pooler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/database.h"
#include "tests/support/configured_server.h"
#include "tests/support/pg.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 300ms;

// A server on `db`, configured, closing its connection after kIdle without work.
struct IdleServer {
  IdleServer(const orv::test::TempPgDatabase& db, bool pooled)
      : process(options(db, pooled)), client(process.connect()) {
    client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  }
  static orv::test::ServerProcess::Options options(const orv::test::TempPgDatabase& db,
                                                   bool pooled) {
    orv::test::ServerProcess::Options o{{"-orvchild"}, {}, {}, true};
    o.env["ORV5_CONFIG_IDLE_MS"] = std::to_string(kIdle.count());
    o.env["ORV5_CONFIG_DSN"] =
        pooled ? orv::test::pgbouncerConninfo() + " dbname=" + db.name() : db.conninfo();
    if (pooled) o.env["ORV5_CONFIG_POOLED"] = "1";
    return o;
  }
  orv::test::ServerProcess process;
  std::unique_ptr<orv::client::RpcClient> client;
};

// Sessions on the database `name` other than the asking one: the server's, when direct.
int64_t sessions(orv::storage::Database& admin, const std::string& name) {
  return admin
      .queryInt(
          "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = :db AND pid <> pg_backend_pid()",
          {{"db", name}})
      .value_or(-1);
}

json::object folder(const std::string& name) {
  return {{"NewFolderName", name}, {"ParentFolderIDStr", "null"}};
}

TEST(TeamStore, ConnectionOnlyWhileThereIsWorkAndNeverUnderTheLock) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase db;
  auto admin = orv::storage::openPostgres(orv::test::pgAdminConninfo());
  IdleServer server(db, false);
  auto& client = *server.client;
  ASSERT_TRUE(orv::test::waitUntil([&] { return sessions(*admin, db.name()) == 0; },
                                   "the idle server closing its connection"));

  // The next call opens it again and works.
  json::value id = client.call("EM.Folders.InsertFolder", folder("Prod"));
  EXPECT_EQ(sessions(*admin, db.name()), 1);
  ASSERT_TRUE(orv::test::waitUntil([&] { return sessions(*admin, db.name()) == 0; },
                                   "the connection closed again"));

  // A configuration transaction keeps it across calls however long it is idle.
  client.call("Config.StartTransaction");
  client.call("EM.Folders.SaveVisualState", {{"ID", id}, {"aTREEATTRIBUTES", "a"}});
  // Time deliberately let pass: several idle periods with the lock held.
  std::this_thread::sleep_for(kIdle * 4);
  EXPECT_EQ(sessions(*admin, db.name()), 1);
  client.call("EM.Folders.SaveVisualState", {{"ID", id}, {"aTREEATTRIBUTES", "b"}});
  client.call("Config.CommitTransaction");
  EXPECT_GT(client.call("Config.GetChangeSequence").as_int64(), 1);
  ASSERT_TRUE(orv::test::waitUntil([&] { return sessions(*admin, db.name()) == 0; },
                                   "the connection closed after the commit"));
  // TreeAttributes is a wide memo: "b" as base64 of UTF-16LE.
  json::value loaded = client.call("EM.Folders.LoadFolders");
  const auto& rows = orv::test::ConfiguredServer::rows(loaded);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("TreeAttributes"), "YgA=");
}

// What opening the connection again costs a call, directly and through the pooler: the
// median of a call after an idle close against one on an open connection. A measurement,
// not a check (docs/operations.md has the figures): run it with
// --gtest_also_run_disabled_tests --gtest_filter='*ReconnectCost*'.
TEST(TeamStore, DISABLED_ReconnectCost) {
  REQUIRE_SERVER(orv::test::Backend::PostgreSQLPooled);
  for (bool pooled : {false, true}) {
    orv::test::TempPgDatabase db;
    IdleServer server(db, pooled);
    auto& client = *server.client;
    auto timed = [&] {
      auto start = Clock::now();
      client.call("Config.GetChangeSequence");
      return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> warm, cold;
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(kIdle * 2);
      cold.push_back(timed());
      warm.push_back(timed());
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("%s: a call on an open connection %.2f ms, after an idle close %.2f ms\n",
                pooled ? "through pgbouncer" : "direct", median(warm), median(cold));
  }
}

}  // namespace

// A database that takes the connection but never answers it (a PostgreSQL too busy to
// start a backend looks the same): the call that needs the store fails after the connect
// timeout instead of holding the server, and its other clients are answered meanwhile.
TEST(TeamStore, AStoreThatNeverAnswersFailsTheCallInsteadOfHoldingTheServer) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener, 16), 0);  // the kernel completes the handshake; nobody reads
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  orv::test::ServerProcess::Options o{{"-orvchild"}, {}, {}, true};
  o.env["ORV5_CONFIG_DSN"] =
      "host=127.0.0.1 port=" + std::to_string(ntohs(at.sin_port)) + " user=u dbname=d";
  orv::test::ServerProcess server(o);
  auto client = server.connect();
  auto started = Clock::now();
  try {
    client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
    ADD_FAILURE() << "a store that never answers was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
  }
  // The 5 s timeout, with room for a busy machine; libpq's default would wait for ever.
  EXPECT_LT(Clock::now() - started, 60s);
  EXPECT_TRUE(server.connect()->call("Config.GetConnectionInfo").is_object());
  ::close(listener);
}
