// The change log as clients see it: Config.GetChangeSequence, Config.WaitForChanges
// answered later, what counts as a change, many idle waiters, and on PostgreSQL several
// servers on one database, and a server that outlives a database server restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/change_log.h"
#include "tests/support/configured_server.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv::test::Backend;
using orv::test::BothBackends;
using orv::test::ServerProcess;

constexpr const char* kServer = "{11111111-1111-1111-1111-111111111111}";

json::object waitParams(int64_t since, int64_t timeoutMs) {
  return {{"Since", since}, {"TimeoutMs", timeoutMs}};
}

// "Sequence Area Function" per row.
std::vector<std::string> changeLines(const json::value& ds) {
  std::vector<std::string> out;
  for (const auto& r : ds.at("rows").as_array())
    out.push_back(std::to_string(r.at("Sequence").as_int64()) + " " +
                  std::string(r.at("Area").as_string()) + " " +
                  std::string(r.at("Function").as_string()));
  return out;
}

// A wait on a connection of its own, sent before this returns and answered on another
// thread: the whole answer (a result or an error).
std::future<json::value> waitAnswerAsync(ServerProcess& server, int64_t since, int64_t timeoutMs) {
  auto c = std::make_shared<orv::test::RawConnection>(server.port());
  json::object request{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "Config.WaitForChanges"},
                       {"params", waitParams(since, timeoutMs)}};
  if (!c->send(orv::test::post(json::serialize(request))))
    throw std::runtime_error("the server closed the waiting connection");
  return std::async(std::launch::async, [c, timeoutMs] {
    auto answer = c->read(std::chrono::milliseconds(timeoutMs) + orv::test::kEventBound);
    if (!answer) throw std::runtime_error("no answer to the waiting call");
    return json::parse(answer->body);
  });
}

// Its result.
std::future<json::value> waitAsync(ServerProcess& server, int64_t since, int64_t timeoutMs) {
  return std::async(std::launch::async,
                    [answer = waitAnswerAsync(server, since, timeoutMs)]() mutable {
                      return answer.get().at("result");
                    });
}

// Until the server has read every request sent to it, and so registered the waiting calls
// among them; no answer shows that.
testing::AssertionResult waitersRegistered(const ServerProcess& server) {
  return orv::test::waitUntil([&] { return orv::test::requestsTaken(server.port()); },
                              "the server reading the waiting calls");
}

// How many servers listen for commits on the database `conninfo`.
std::string listeners(const std::string& conninfo) {
  return orv::test::run("psql " + orv::test::shellQuote(conninfo) +
                        " -Atc \"SELECT count(*) FROM pg_stat_activity WHERE datname = "
                        "current_database() AND query LIKE 'LISTEN%'\"")
      .out;
}

class ConfigChanges : public BothBackends {
 protected:
  int64_t sequence() { return call("Config.GetChangeSequence").as_int64(); }
  void insertFolder(const std::string& name) {
    call("EM.Folders.InsertFolder", {{"NewFolderName", name}, {"ParentFolderIDStr", "null"}});
  }
};

TEST_P(ConfigChanges, TimeoutsReadsAndBadParameters) {
  EXPECT_EQ(sequence(), 0);
  // Reads change nothing.
  call("EM.Folders.LoadFolders");
  call("EM.Servers.LoadServers");
  call("Catalog.LoadItems", {{"ITEM_TYPE", "FOLDER"}, {"ContentType", 1}});
  EXPECT_EQ(sequence(), 0);

  auto start = Clock::now();
  json::value ds = call("Config.WaitForChanges", waitParams(0, 300));
  EXPECT_GE(Clock::now() - start, 290ms);
  EXPECT_TRUE(changeLines(ds).empty());
  EXPECT_TRUE(changeLines(call("Config.WaitForChanges", waitParams(0, 0))).empty());

  for (int64_t bad : {-1, 60'001})
    EXPECT_EQ(error("Config.WaitForChanges", waitParams(0, bad)),
              "TimeoutMs must be from 0 to 60000.");
  // A number this database never handed out: anything may have changed.
  EXPECT_EQ(changeLines(call("Config.WaitForChanges", waitParams(5, 0))),
            std::vector<std::string>{"0 * *"});
}

TEST_P(ConfigChanges, AnotherClientsCommitWakesTheWaiterAndTheRestOfItsBatch) {
  // The wait answers later; the call after it in the batch runs after that.
  orv::test::RawConnection batchClient(server().process().port());
  ASSERT_TRUE(batchClient.send(orv::test::post(R"([
      {"jsonrpc":"2.0","id":1,"method":"Config.WaitForChanges","params":{"Since":0,"TimeoutMs":20000}},
      {"jsonrpc":"2.0","id":2,"method":"Config.GetChangeSequence"}])")));
  ASSERT_TRUE(waitersRegistered(server().process()));
  // Meanwhile this connection is served as usual.
  EXPECT_EQ(sequence(), 0);
  auto committed = Clock::now();
  insertFolder("Prod");
  auto answer = batchClient.read(orv::test::kEventBound);
  ASSERT_TRUE(answer);
  // Woken by the commit, not by its 20 s timeout.
  EXPECT_LT(Clock::now() - committed, 10s);
  json::value batch = json::parse(answer->body);
  EXPECT_EQ(changeLines(batch.at(0).at("result")),
            std::vector<std::string>{"1 EM.Folders EM.Folders.InsertFolder"});
  EXPECT_EQ(batch.at(1).at("result"), 1);

  // A waiter behind the log gets what it missed, oldest first.
  insertFolder("Test");
  EXPECT_EQ(changeLines(call("Config.WaitForChanges", waitParams(0, 1000))),
            (std::vector<std::string>{"1 EM.Folders EM.Folders.InsertFolder",
                                      "2 EM.Folders EM.Folders.InsertFolder"}));
}

TEST_P(ConfigChanges, ConfigurationTransactionsLogTheirCallsOnlyWhenCommitted) {
  auto visualState = [&](const std::string& id) {
    return json::object{{"ID", id}, {"aTREEATTRIBUTES", "expanded"}};
  };
  call("Config.StartTransaction");
  call("EM.Servers.SaveVisualState", visualState(kServer));
  call("Config.RollbackTransaction");
  EXPECT_EQ(sequence(), 0);

  auto waiter = waitAsync(server().process(), 0, 20'000);
  call("Config.StartTransaction");
  call("EM.Servers.SaveVisualState", visualState(kServer));
  error("EM.Servers.SaveVisualState", visualState("not a guid"));  // no trace
  call("NavProject.Folders.SavePosition", {{"ID", 1}, {"Position", 2}});
  call("Config.CommitTransaction");
  const std::vector<std::string> expected{"1 EM.Servers EM.Servers.SaveVisualState",
                                          "2 NavProject.Folders NavProject.Folders.SavePosition"};
  ASSERT_EQ(waiter.wait_for(orv::test::kEventBound), std::future_status::ready);
  // One wake-up for the whole commit: both calls in one answer.
  EXPECT_EQ(changeLines(waiter.get()), expected);
  EXPECT_EQ(sequence(), 2);

  // A waiting call inside its own transaction could only time out: refused like a read.
  call("Config.StartTransaction");
  EXPECT_EQ(error("Config.WaitForChanges", waitParams(2, 1000)),
            "Cannot acquire a lock when there already is one.");
  // Another client's wait while the transaction is open holds nothing and waits for it.
  auto other = waitAsync(server().process(), 2, 20'000);
  ASSERT_TRUE(waitersRegistered(server().process()));
  call("EM.Servers.SaveVisualState", visualState(kServer));
  call("Config.CommitTransaction");
  ASSERT_EQ(other.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_EQ(changeLines(other.get()),
            std::vector<std::string>{"3 EM.Servers EM.Servers.SaveVisualState"});
}

TEST_P(ConfigChanges, TrimmedLogKeepsTheNewestAndTellsOlderWaitersAnythingChanged) {
  server().db().runScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10239) "
      "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt) "
      "SELECT i, 'EM.Folders', 'EM.Folders.InsertFolder', 'x' FROM n");
  if (GetParam() != Backend::SQLite)
    server().db().runScript("SELECT setval('configchangeseq', 10239)");
  insertFolder("Prod");  // number 10240, a trimming one
  EXPECT_EQ(sequence(), 10240);
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM ConfigChangeLog"), 10000);
  EXPECT_EQ(changeLines(call("Config.WaitForChanges", waitParams(239, 0))),
            std::vector<std::string>{"10240 * *"});
  // Just old enough: every change it missed is still there, 1000 at a time.
  std::vector<std::string> lines = changeLines(call("Config.WaitForChanges", waitParams(240, 0)));
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.front(), "241 EM.Folders EM.Folders.InsertFolder");
  EXPECT_EQ(lines.back(), "1240 EM.Folders EM.Folders.InsertFolder");
}

TEST_P(ConfigChanges, HundredIdleWaitersCostNothingAndOneCommitWakesThemAll) {
  using orv::test::RawConnection;
  std::vector<std::unique_ptr<RawConnection>> waiters;
  for (int i = 0; i < 100; ++i) {
    waiters.push_back(std::make_unique<RawConnection>(server().process().port()));
    ASSERT_TRUE(waiters.back()->send(orv::test::post(
        R"({"jsonrpc":"2.0","id":1,"method":"Config.WaitForChanges","params":{"Since":0,"TimeoutMs":30000}})")));
  }
  ASSERT_TRUE(waitersRegistered(server().process()));
  double cpu = server().process().cpuSeconds();
  // Time deliberately let pass: a busy machine only gives the server less CPU, not more.
  std::this_thread::sleep_for(1s);
  // A loop polling for them would take the better part of a second.
  EXPECT_LT(server().process().cpuSeconds() - cpu, 0.1);

  // Another client's calls run meanwhile, as fast as ever.
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) call("EM.Folders.LoadFolders");
  // Not held up behind the waiters (whose timeout is 30 s); the bound leaves room for a
  // busy machine.
  EXPECT_LT(Clock::now() - start, 10s);
  // Closed waiters are dropped; the rest all get the one commit.
  for (int i = 0; i < 10; ++i) waiters[i].reset();
  call("EM.Folders.InsertFolder", {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  for (size_t i = 10; i < waiters.size(); ++i) {
    auto answer = waiters[i]->read(orv::test::kEventBound);
    ASSERT_TRUE(answer) << i;
    EXPECT_NE(answer->body.find("EM.Folders.InsertFolder"), std::string::npos) << answer->body;
  }
}

// A team's store: each change says which OS user committed it, through a server on which
// host. A log an earlier server made gets the columns, its rows with no author.
TEST_P(ConfigChanges, EachChangeSaysWhoCommittedItAndFromWhere) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string user = getpwuid(geteuid())->pw_name;
  auto author = [](const json::value& row) {
    return std::string(row.at("User").as_string()) + "@" + std::string(row.at("Host").as_string());
  };
  insertFolder("Prod");
  EXPECT_EQ(author(call("Config.WaitForChanges", waitParams(0, 0)).at("rows").at(0)),
            user + "@" + host);

  server().db().runScript(
      "ALTER TABLE ConfigChangeLog DROP COLUMN ChangedBy; "
      "ALTER TABLE ConfigChangeLog DROP COLUMN ChangedFrom");
  server().db().begin();
  orv::server::changes::ensureChangeLog(server().db());
  server().db().commit();
  insertFolder("Test");
  const json::value rows = call("Config.WaitForChanges", waitParams(0, 0)).at("rows");
  ASSERT_EQ(rows.as_array().size(), 2u);
  EXPECT_EQ(author(rows.at(0)), "@");
  EXPECT_EQ(author(rows.at(1)), user + "@" + host);
}

// Export and the status functions are reads; an import replaces everything at once and
// is one change of its own.
TEST_P(ConfigChanges, ImportIsOneChangeAndExportNone) {
  insertFolder("Prod");
  orv::test::TempDir dir;
  call("Config.Export", {{"FILE", dir / "config.json"}});
  json::value info = call("Config.GetConnectionInfo");
  EXPECT_EQ(info.at("rows").at(0).at("ChangeSequence"), 1);
  insertFolder("Test");
  call("Config.Import", {{"FILE", dir / "config.json"}});
  EXPECT_EQ(
      changeLines(call("Config.WaitForChanges", waitParams(1, 0))),
      (std::vector<std::string>{"2 EM.Folders EM.Folders.InsertFolder", "3 Config Config.Import"}));
  EXPECT_EQ(call("Config.GetConnectionInfo").at("rows").at(0).at("ChangeSequence"), 3);
}

INSTANTIATE_TEST_SUITE_P(Both, ConfigChanges, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

// A waiting connection is a client like any other: the server started by the IDE quits
// once it closes, and quitting answers a waiter at once.
TEST(ConfigChangesProcess, WaitingConnectionCountsAsAClientUntilItCloses) {
  orv::test::ConfiguredServer s(Backend::SQLite);
  auto waiter = std::make_unique<orv::test::RawConnection>(s.process().port());
  ASSERT_TRUE(waiter->send(orv::test::post(
      R"({"jsonrpc":"2.0","id":1,"method":"Config.WaitForChanges","params":{"Since":0,"TimeoutMs":30000}})")));
  ASSERT_TRUE(waitersRegistered(s.process()));
  s.client().close();
  EXPECT_FALSE(s.process().waitExit(1s));
  waiter.reset();
  EXPECT_EQ(s.process().waitExit(5s), 0);
}

TEST(ConfigChangesProcess, QuittingAnswersTheWaiters) {
  orv::test::ConfiguredServer s(Backend::SQLite);
  orv::test::RawConnection waiter(s.process().port());
  ASSERT_TRUE(waiter.send(orv::test::post(
      R"({"jsonrpc":"2.0","id":1,"method":"Config.WaitForChanges","params":{"Since":0,"TimeoutMs":30000}})")));
  ASSERT_TRUE(waitersRegistered(s.process()));
  kill(s.process().pid(), SIGTERM);
  auto answer = waiter.read(orv::test::kEventBound);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body.find("The server is shutting down."), std::string::npos) << answer->body;
}

}  // namespace

namespace {

// A server on the PostgreSQL database `conninfo`, configured, with its first client.
struct PgServer {
  explicit PgServer(const std::string& conninfo, bool pooled = false)
      : process({{"-orvchild"},
                 {{"ORV5_CONFIG_DSN", conninfo}, {"ORV5_CONFIG_POOLED", pooled ? "1" : ""}},
                 {},
                 true}),
        client(process.connect()) {
    client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  }
  ServerProcess process;
  std::unique_ptr<orv::client::RpcClient> client;
};

TEST(ConfigChangesPostgreSQL, ServersOnOneDatabaseShareOneSequence) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase db;
  PgServer a(db.conninfo()), b(db.conninfo());
  auto& clientA = a.client;
  auto& clientB = b.client;

  // A server listens only while someone waits on it: otherwise every commit on the
  // database would wake it for nothing.
  EXPECT_EQ(listeners(db.conninfo()), "0\n");
  auto waiter = waitAsync(b.process, 0, 20'000);
  ASSERT_TRUE(orv::test::waitUntil([&] { return listeners(db.conninfo()) == "1\n"; },
                                   "the waited-on server listening"));
  auto committed = Clock::now();
  clientA->call("EM.Folders.InsertFolder",
                {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  ASSERT_EQ(waiter.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_LT(Clock::now() - committed, 10s);  // woken by the commit, not its timeout
  EXPECT_EQ(changeLines(waiter.get()),
            std::vector<std::string>{"1 EM.Folders EM.Folders.InsertFolder"});

  // Both commit at once: one gap-free numbering in commit order, seen alike by both.
  auto insertMany = [](ServerProcess& s, const std::string& prefix) {
    auto c = s.connect();
    for (int i = 0; i < 25; ++i)
      c->call("EM.Folders.InsertFolder",
              {{"NewFolderName", prefix + std::to_string(i)}, {"ParentFolderIDStr", "null"}});
  };
  std::thread ta(insertMany, std::ref(a.process), "a");
  std::thread tb(insertMany, std::ref(b.process), "b");
  ta.join();
  tb.join();
  EXPECT_EQ(clientA->call("Config.GetChangeSequence"), 51);
  EXPECT_EQ(clientB->call("Config.GetChangeSequence"), 51);
  json::value all = clientB->call("Config.WaitForChanges", waitParams(0, 0));
  const auto& rows = all.at("rows").as_array();
  ASSERT_EQ(rows.size(), 51u);
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].at("Sequence"), static_cast<int64_t>(i + 1));
}

// Through a pooler in transaction mode nobody can LISTEN: a server with waiters reads the
// newest change number instead, and tells them of another server's commit within about a
// second; when the store refuses, they hear so at once rather than at their timeout.
TEST(ConfigChangesPostgreSQL, ThroughThePoolerServersLearnOfEachOthersCommits) {
  REQUIRE_SERVER(Backend::PostgreSQLPooled);
  orv::test::TempPgDatabase db;
  const std::string pooled = orv::test::pgbouncerConninfo() + " dbname=" + db.name();
  PgServer a(pooled, true), b(pooled, true);
  for (int round = 1; round <= 2; ++round) {
    auto waiter = waitAsync(b.process, round - 1, 30'000);
    ASSERT_TRUE(waitersRegistered(b.process));
    // The second round commits once the looks have slowed to their slowest.
    if (round == 2) std::this_thread::sleep_for(2s);
    auto committed = Clock::now();
    a.client->call("EM.Folders.InsertFolder",
                   {{"NewFolderName", "F" + std::to_string(round)}, {"ParentFolderIDStr", "null"}});
    ASSERT_EQ(waiter.wait_for(orv::test::kEventBound), std::future_status::ready);
    // Within a second and a look, with room for a busy machine; far from the timeout.
    EXPECT_LT(Clock::now() - committed, 5s);
    EXPECT_EQ(
        changeLines(waiter.get()),
        std::vector<std::string>{std::to_string(round) + " EM.Folders EM.Folders.InsertFolder"});
  }
  EXPECT_EQ(listeners(db.conninfo()), "0\n");

  // The database takes no connections any more and drops those it had.
  auto waiter = waitAnswerAsync(b.process, 2, 60'000);
  ASSERT_TRUE(waitersRegistered(b.process));
  auto admin = orv::storage::openPostgres(orv::test::pgAdminConninfo());
  admin->runScript("ALTER DATABASE " + db.name() +
                   " ALLOW_CONNECTIONS false; SELECT pg_terminate_backend(pid) FROM "
                   "pg_stat_activity WHERE datname = '" +
                   db.name() + "'");
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  json::value answer = waiter.get();
  ASSERT_TRUE(answer.as_object().contains("error")) << answer;
  EXPECT_TRUE(b.process.running());
}

// A login role of the cluster, dropped with the object (after the databases it owns).
class TempPgRole {
 public:
  explicit TempPgRole(const std::string& options)
      : name_("orv5_r" + std::to_string(::getpid())),
        admin_(orv::storage::openPostgres(orv::test::pgAdminConninfo())) {
    admin_->runScript("DROP ROLE IF EXISTS " + name_ + "; CREATE ROLE " + name_ + " LOGIN " +
                      options);
  }
  ~TempPgRole() {
    try {
      admin_->runScript("DROP ROLE IF EXISTS " + name_);
    } catch (...) {
    }
  }
  const std::string& name() const { return name_; }
  void alter(const std::string& options) {
    admin_->runScript("ALTER ROLE " + name_ + " " + options);
  }

 private:
  std::string name_;
  std::unique_ptr<orv::storage::Database> admin_;
};

std::string notifications(orv::client::RpcClient& client) {
  json::value info = client.call("Config.GetConnectionInfo");
  const json::value& v = info.at("rows").at(0).at("Notifications");
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// A database that cannot take the listener's connection (here a role allowed one, which
// the store holds): the server reads the store instead, its waiters still learn of another
// server's commit within about a second, and the status says why; once a connection can
// be had it listens again.
TEST(ConfigChangesPostgreSQL, AServerThatCannotListenReadsTheStoreAndSaysWhy) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempPgRole role("CONNECTION LIMIT 1");
  orv::test::TempPgDatabase db;
  orv::storage::openPostgres(orv::test::pgAdminConninfo())
      ->runScript("ALTER DATABASE " + db.name() + " OWNER TO " + role.name());
  PgServer limited(db.conninfo() + " user=" + role.name()), other(db.conninfo());
  EXPECT_EQ(notifications(*limited.client), "listening while clients wait");

  auto waiter = waitAsync(limited.process, 0, 30'000);
  ASSERT_TRUE(waitersRegistered(limited.process));
  std::string state;
  ASSERT_TRUE(orv::test::waitUntil(
      [&] {
        return (state = notifications(*limited.client)).find("cannot listen") != std::string::npos;
      },
      "the listener refused"));
  EXPECT_NE(state.find("too many connections for role"), std::string::npos) << state;
  auto committed = Clock::now();
  other.client->call("EM.Folders.InsertFolder",
                     {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  ASSERT_EQ(waiter.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_LT(Clock::now() - committed, 5s);  // within a second and a look, not at the timeout
  EXPECT_EQ(changeLines(waiter.get()),
            std::vector<std::string>{"1 EM.Folders EM.Folders.InsertFolder"});

  role.alter("CONNECTION LIMIT 2");
  auto next = waitAsync(limited.process, 1, 30'000);
  ASSERT_TRUE(orv::test::waitUntil([&] { return notifications(*limited.client) == "listening"; },
                                   "listening again"));
  EXPECT_EQ(listeners(db.conninfo()), "1\n");
  other.client->call("EM.Folders.InsertFolder",
                     {{"NewFolderName", "Dev"}, {"ParentFolderIDStr", "null"}});
  ASSERT_EQ(next.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_EQ(changeLines(next.get()),
            std::vector<std::string>{"2 EM.Folders EM.Folders.InsertFolder"});
}

// A process stopped for the length of a scope and resumed however the scope ends.
struct Stopped {
  explicit Stopped(pid_t pid) : pid(pid), stopped(pid > 0 && kill(pid, SIGSTOP) == 0) {}
  ~Stopped() {
    if (stopped) kill(pid, SIGCONT);
  }
  pid_t pid;
  bool stopped;
};

// Only the listening connection stops answering (its backend hangs, as behind a dead TCP
// path): the server finds it, reads the store meanwhile, listens on a new connection, and
// a waiter hears of another server's commit long before its timeout.
TEST(ConfigChangesPostgreSQL, AListenerThatStopsAnsweringIsFoundAndReplaced) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase db;
  PgServer a(db.conninfo()), b(db.conninfo());
  auto waiter = waitAsync(b.process, 0, 60'000);
  ASSERT_TRUE(orv::test::waitUntil([&] { return listeners(db.conninfo()) == "1\n"; },
                                   "the waited-on server listening"));
  auto backend = orv::test::run("psql " + orv::test::shellQuote(db.conninfo()) +
                                " -Atc \"SELECT pid FROM pg_stat_activity WHERE datname = "
                                "current_database() AND query LIKE 'LISTEN%'\"");
  Stopped frozen(std::atoi(backend.out.c_str()));
  ASSERT_TRUE(frozen.stopped) << backend.out;
  auto committed = Clock::now();
  a.client->call("EM.Folders.InsertFolder",
                 {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  // The change itself, or the "*" of a listener that was away: either way not the timeout's
  // empty answer.
  ASSERT_EQ(waiter.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_LT(Clock::now() - committed, 30s);
  EXPECT_FALSE(changeLines(waiter.get()).empty());
  auto next = waitAsync(b.process, 1, 60'000);
  ASSERT_TRUE(orv::test::waitUntil([&] { return notifications(*b.client) == "listening"; },
                                   "listening again on a new connection"));
  const std::string log = b.process.stderrText();
  EXPECT_NE(log.find("change notifications: no PostgreSQL connection to listen on (the "
                     "listening connection did not answer a check within 3 s); trying again"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("change notifications: listening on PostgreSQL again"), std::string::npos)
      << log;
  a.client->call("EM.Folders.InsertFolder",
                 {{"NewFolderName", "Dev"}, {"ParentFolderIDStr", "null"}});
  ASSERT_EQ(next.wait_for(orv::test::kEventBound), std::future_status::ready);
  EXPECT_FALSE(changeLines(next.get()).empty());
}

// A cluster of this test alone: restarting the shared one would break the tests beside it.
class PrivateCluster {
 public:
  PrivateCluster() { conninfo_ = started("pg", "ORV5_TEST_PG"); }
  ~PrivateCluster() {
    orv::test::run(env() + " " ORV5_SOURCE_DIR "/scripts/pgbouncer stop");
    orv::test::run(env() + " " ORV5_SOURCE_DIR "/scripts/pg stop");
  }
  const std::string& conninfo() const { return conninfo_; }
  // A pgbouncer of its own in front of it, set up as scripts/pgbouncer sets one up; the
  // connection string of the pooler.
  std::string startPooler() { return started("pgbouncer", "ORV5_TEST_PGBOUNCER"); }
  orv::test::CommandResult restart() { return pgCtl("-m fast restart"); }
  orv::test::CommandResult stop() { return pgCtl("-m fast stop"); }
  // As scripts/pg starts it, on the same port.
  orv::test::CommandResult start() {
    return pgCtl("-o \"-h 127.0.0.1 -p $PGPORT_ -k $PGDIR_ -c fsync=off\" start");
  }

 private:
  std::string env() const {
    return "ORV5_PG_STATE=" + dir_.path() + "/pg.state ORV5_PGBOUNCER_STATE=" + dir_.path() +
           "/pgbouncer.state";
  }
  std::string started(const std::string& script, const std::string& variable) {
    auto r = orv::test::run(env() + " " ORV5_SOURCE_DIR "/scripts/" + script + " start");
    const std::string key = variable + "='";
    size_t at = r.out.find(key);
    if (r.status != 0 || at == std::string::npos)
      throw std::runtime_error("cannot start a private " + script + ": " + r.out);
    at += key.size();
    return r.out.substr(at, r.out.find('\'', at) - at);
  }
  orv::test::CommandResult pgCtl(const std::string& action) {
    // With its log file, or the restarted server would hold our pipe open.
    return orv::test::run(". " + dir_.path() +
                          "/pg.state; as_pg() { if [ \"$(id -u)\" -eq 0 ]; then runuser -u "
                          "postgres -- \"$@\"; else \"$@\"; fi; }; "
                          "as_pg /usr/lib/postgresql/15/bin/pg_ctl -D $PGDIR_/data -l "
                          "$PGDIR_/server.log -w -t 60 " +
                          action + " 2>&1");
  }
  orv::test::TempDir dir_;
  std::string conninfo_;
};

// pgbouncer refuses every client for server_login_retry after one failed login (15 s by
// default): a restart of a fraction of a second, met by a team's steady calls, stopped
// everyone for that long. With the pooler set up as documented it is over in seconds.
TEST(ConfigChangesPostgreSQL, ARestartBehindThePoolerIsOverWithinSeconds) {
  PrivateCluster cluster;
  PgServer server(cluster.startPooler(), true);
  auto call = [](orv::client::RpcClient& client) {
    try {
      client.call("EM.Servers.LoadServers");
      return true;
    } catch (const orv::client::RpcError&) {
      return false;
    }
  };
  ASSERT_TRUE(call(*server.client));
  // Calls all through the restart, so that one meets PostgreSQL down.
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread team([&] {
    auto client = server.process.connect();
    while (!stop) {
      // A failed call answers at once: a short pause keeps the loop from spinning.
      if (!call(*client)) std::this_thread::sleep_for(10ms);
      ++calls;
    }
  });
  ASSERT_TRUE(orv::test::waitUntil([&] { return calls > 10; }, "the team's calls going"));
  auto restarted = cluster.restart();
  auto back = Clock::now();
  EXPECT_EQ(restarted.status, 0) << restarted.out;
  EXPECT_TRUE(orv::test::waitUntil([&] { return call(*server.client); },
                                   "a call going through after the restart"));
  EXPECT_LT(Clock::now() - back, 10s);
  stop = true;
  team.join();
}

// A store that is down for a while: `orv5_cli watch` keeps trying (and says so) and goes on
// when it is back; the status says what is wrong while it is wrong.
TEST(ConfigChangesPostgreSQL, WatchAndStatusSayWhatIsWrongWhileTheStoreIsDown) {
  PrivateCluster cluster;
  PgServer server(cluster.conninfo());
  const std::string cli =
      "env XDG_RUNTIME_DIR='" + server.process.runtimeDir() + "' " ORV5_CLI_PATH " ";
  orv::test::BackgroundCommand watch(cli + "watch");
  ASSERT_TRUE(orv::test::waitUntil([&] { return listeners(cluster.conninfo()) == "1\n"; },
                                   "the watch waiting"));
  ASSERT_EQ(cluster.stop().status, 0);
  ASSERT_TRUE(orv::test::waitUntil(
      [&] { return watch.output().find("; retrying in ") != std::string::npos; },
      "the watch saying it retries"))
      << watch.output();
  auto status = orv::test::run(cli + "status 2>&1");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("Change sequence: not known: the store does not answer\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Store error:     "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(" (failing since "), std::string::npos) << status.out;
  EXPECT_EQ(watch.waitExit(0ms), std::nullopt) << watch.output();

  ASSERT_EQ(cluster.start().status, 0);
  ASSERT_TRUE(orv::test::waitUntil(
      [&] { return watch.output().find("orv5_cli: watching again\n") != std::string::npos; },
      "the watch going on"))
      << watch.output();
  server.client->call("EM.Folders.InsertFolder",
                      {{"NewFolderName", "Back"}, {"ParentFolderIDStr", "null"}});
  EXPECT_TRUE(orv::test::waitUntil(
      [&] {
        return watch.output().find("  EM.Folders  EM.Folders.InsertFolder") != std::string::npos;
      },
      "the watch printing the change"))
      << watch.output();
  status = orv::test::run(cli + "status 2>&1");
  EXPECT_EQ(status.out.find("Store error:"), std::string::npos) << status.out;
}

TEST(ConfigChangesPostgreSQL, ServerSurvivesADatabaseRestartAndSaysAnythingMayHaveChanged) {
  PrivateCluster cluster;
  PgServer server(cluster.conninfo());
  server.client->call("EM.Folders.InsertFolder",
                      {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  auto waiter = waitAsync(server.process, 1, 60'000);
  // Restarted before the server listens, the cluster would break nothing it could notice.
  ASSERT_TRUE(orv::test::waitUntil([&] { return listeners(cluster.conninfo()) == "1\n"; },
                                   "the server listening"));
  auto restarted = cluster.restart();
  ASSERT_EQ(restarted.status, 0) << restarted.out;
  ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
  std::vector<std::string> lines = changeLines(waiter.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" * *"), std::string::npos) << lines[0];
  EXPECT_TRUE(server.process.running());

  // The configuration connection is made again: the first call after the restart works.
  json::value dev = server.client->call("EM.Folders.InsertFolder",
                                        {{"NewFolderName", "Dev"}, {"ParentFolderIDStr", "null"}});

  // A client's transaction that a restart cut off fails at its next call and at its
  // commit, nothing of it stays, and the lock goes with it (while its client is still
  // connected).
  auto other = server.process.connect();
  other->call("Config.StartTransaction");
  other->call("EM.Folders.SaveVisualState", {{"ID", dev}, {"aTREEATTRIBUTES", "lost"}});
  ASSERT_EQ(cluster.restart().status, 0);
  EXPECT_THROW(other->call("EM.Folders.SaveVisualState", {{"ID", dev}, {"aTREEATTRIBUTES", "x"}}),
               orv::client::RpcError);
  EXPECT_THROW(other->call("Config.CommitTransaction"), orv::client::RpcError);
  server.client->call("Config.StartTransaction");
  server.client->call("EM.Folders.SaveVisualState", {{"ID", dev}, {"aTREEATTRIBUTES", "kept"}});
  server.client->call("Config.CommitTransaction");
  json::value loaded = server.client->call("EM.Folders.LoadFolders");
  std::vector<std::string> folders;
  for (const auto& row : orv::test::ConfiguredServer::rows(loaded)) {
    const json::object& r = row.as_object();
    folders.push_back(
        std::string(r.at("FolderName").as_string()) + ":" +
        (r.contains("TreeAttributes") ? std::string(r.at("TreeAttributes").as_string()) : ""));
  }
  std::sort(folders.begin(), folders.end());
  // TreeAttributes is a wide memo: "kept" as base64 of UTF-16LE.
  EXPECT_EQ(folders, (std::vector<std::string>{"Dev:awBlAHAAdAA=", "Prod:"}));
}

}  // namespace
