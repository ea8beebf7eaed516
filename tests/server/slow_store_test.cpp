// A store that is locked, frozen or loses a transaction never stalls the server: the other
// connections are served meanwhile, a call that waits for the store gives up after
// ORV5_STORE_TIMEOUT_MS with a message naming the store and nothing half-applied, a lost
// transaction frees the lock, and SIGTERM still ends the server at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "storage/database.h"
#include "tests/support/pg.h"
#include "tests/support/require.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using orv::test::callError;
using orv::test::ServerProcess;
using orv::test::TempDir;
using orv::test::TempPgDatabase;
using namespace std::chrono_literals;

const json::object kNewFolder{{"NewFolderName", "late"}, {"ParentFolderIDStr", "null"}};

// A persistent server on the embedded store in `dir`, or on `pg`, waiting at most `boundMs`.
std::unique_ptr<ServerProcess> serverOn(const TempDir* dir, const TempPgDatabase* pg,
                                        const std::string& boundMs) {
  ServerProcess::Options options{{"--persistent"}, {{"ORV5_STORE_TIMEOUT_MS", boundMs}}, {}, true};
  if (pg) options.env["ORV5_CONFIG_DSN"] = pg->conninfo();
  auto server = std::make_unique<ServerProcess>(options);
  json::object params{{"CONFIG_TYPE", dir ? "EMBEDDED" : "POSTGRESQL"}};
  if (dir) params["CONFIG_PATH"] = dir->path();
  server->connect()->call("Config.SetConnection", params);
  return server;
}

// The call on a connection of its own, in the background: its error message, or "ok".
std::future<std::string> inBackground(ServerProcess& server, std::string method,
                                      json::object params = {}) {
  return std::async(std::launch::async, [&server, method, params] {
    auto client = server.connect();
    try {
      client->call(method, params);
      return std::string("ok");
    } catch (const orv::client::RpcError& e) {
      return std::string(e.what());
    }
  });
}

size_t folderCount(ServerProcess& server) {
  return server.connect()->call("EM.Folders.LoadFolders").at("rows").as_array().size();
}

// What a waiting write must not hold up, on other connections: calls that need no store,
// and a load (`read`) that the store can answer beside the write.
void servedMeanwhile(ServerProcess& server, std::future<std::string>& waiting,
                     const std::string& read) {
  auto other = server.connect();
  EXPECT_TRUE(other->call("rpc.discover").as_object().contains("methods"));
  EXPECT_TRUE(other->call(read).as_object().contains("rows")) << read;
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready)
      << "the waiting call ended before another connection was served: " << waiting.get();
}

// The backend that serves the server's connection to `pg`, found from another session.
int serverBackend(const TempPgDatabase& pg) {
  auto admin = orv::storage::openPostgres(pg.conninfo());
  return static_cast<int>(
      admin
          ->queryInt("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                     "AND backend_type = 'client backend' AND pid <> pg_backend_pid() "
                     "ORDER BY backend_start DESC LIMIT 1")
          .value_or(0));
}

// A stopped process, resumed whatever the test does.
class Frozen {
 public:
  explicit Frozen(int pid) : pid_(pid) { frozen_ = pid > 0 && ::kill(pid, SIGSTOP) == 0; }
  ~Frozen() {
    if (frozen_) ::kill(pid_, SIGCONT);
  }
  bool frozen() const { return frozen_; }

 private:
  int pid_;
  bool frozen_;
};

TEST(SlowStore, ASQLiteFileLockedByAnotherProcessFailsTheWriteAfterItsBound) {
  TempDir dir;
  auto server = serverOn(&dir, nullptr, "4000");
  // A user's shell or a sync tool holding the write lock.
  auto holder = orv::storage::openSQLite(dir / "orv5config.db");
  holder->begin();
  auto write = inBackground(*server, "EM.Folders.InsertFolder", kNewFolder);
  servedMeanwhile(*server, write, "EM.Folders.LoadFolders");
  const std::string message = write.get();
  EXPECT_NE(message.find("The configuration store (SQLite database \"" + dir.path() +
                         "/orv5config.db\") did not answer within 4 s: another process holds"),
            std::string::npos)
      << message;
  holder->rollback();
  // Nothing of it was kept, and the store works again at once.
  EXPECT_EQ(folderCount(*server), 0u);
  EXPECT_EQ(inBackground(*server, "EM.Folders.InsertFolder", kNewFolder).get(), "ok");
  // A store that answers is closed as usual at the quit, not left to the process's exit.
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  ASSERT_EQ(server->waitExit(orv::test::kEventBound), 0);
  EXPECT_EQ(server->stderrText().find("did not let go"), std::string::npos) << server->stderrText();
}

TEST(SlowStore, APostgreSQLLockHeldByAnotherSessionFailsTheWriteAfterItsBound) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempPgDatabase pg;
  auto server = serverOn(nullptr, &pg, "3000");
  auto holder = orv::storage::openPostgres(pg.conninfo());
  holder->begin();
  holder->execute("LOCK TABLE emfolders IN ACCESS EXCLUSIVE MODE");
  auto write = inBackground(*server, "EM.Folders.InsertFolder", kNewFolder);
  // Only the folders are locked: the registrations read on.
  servedMeanwhile(*server, write, "EM.Servers.LoadServers");
  const std::string message = write.get();
  EXPECT_NE(message.find("did not answer within 3 s: another session holds a lock"),
            std::string::npos)
      << message;
  holder->rollback();
  EXPECT_EQ(folderCount(*server), 0u);
}

TEST(SlowStore, AFrozenPostgreSQLFailsTheCallAndTheServerGoesOn) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempPgDatabase pg;
  auto server = serverOn(nullptr, &pg, "2000");
  {
    Frozen frozen(serverBackend(pg));
    ASSERT_TRUE(frozen.frozen());
    auto write = inBackground(*server, "EM.Folders.InsertFolder", kNewFolder);
    // A short wait answers on time, with no rows, although the store does not answer.
    auto wait = server->connect()->call("Config.WaitForChanges", {{"TimeoutMs", 500}});
    EXPECT_TRUE(wait.at("rows").as_array().empty());
    servedMeanwhile(*server, write, "EM.Folders.LoadFolders");
    // The status answers too, without the store.
    auto info = server->connect()->call("Config.GetConnectionInfo");
    EXPECT_EQ(info.at("rows").as_array()[0].at("ConfigType"), "POSTGRESQL");
    const std::string message = write.get();
    // Either the write waited on the frozen store itself, or behind the wait's look at it.
    EXPECT_NE(message.find("The configuration store (PostgreSQL host=127.0.0.1 port="),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("did not answer within 2 s"), std::string::npos) << message;
  }
  // Resumed: the next call works on a new connection, and the failed one left nothing.
  EXPECT_EQ(folderCount(*server), 0u);
  EXPECT_EQ(inBackground(*server, "EM.Folders.InsertFolder", kNewFolder).get(), "ok");
}

TEST(SlowStore, SigtermEndsTheServerWhileACallWaitsOnAFrozenStore) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempPgDatabase pg;
  // A bound longer than the test's patience: the store's bound cannot be what ends it.
  auto server = serverOn(nullptr, &pg, "60000");
  Frozen frozen(serverBackend(pg));
  ASSERT_TRUE(frozen.frozen());
  auto write = inBackground(*server, "EM.Folders.InsertFolder", kNewFolder);
  servedMeanwhile(*server, write, "EM.Folders.LoadFolders");
  ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
  auto status = server->waitExit(4s);
  ASSERT_TRUE(status.has_value()) << "still running 4 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(orv::test::readPortBlock(server->runtimeDir()), std::string(256, '\0'));
  write.wait();
}

// The store ended the session of a configuration transaction (a restart, an operator's
// pg_terminate_backend): the others get the lock at once, and its owner hears of it.
TEST(SlowStore, ALostTransactionFreesTheLockAndItsOwnerIsTold) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempPgDatabase pg;
  auto server = serverOn(nullptr, &pg, "5000");
  auto owner = server->connect();
  owner->call("EM.Folders.InsertFolder",
              {{"NewFolderName", "kept"}, {"ParentFolderIDStr", "null"}});
  owner->call("Config.StartTransaction");
  owner->call("EM.Folders.SaveVisualState", {{"ID", 1}, {"aTREEATTRIBUTES", "lost"}});
  const int backend = serverBackend(pg);
  ASSERT_GT(backend, 0);
  auto admin = orv::storage::openPostgres(pg.conninfo());
  admin->query("SELECT pg_terminate_backend(" + std::to_string(backend) + ")")->next();
  // The backend's end reaches the server's socket a moment later: the first look may
  // still find the transaction there.
  ASSERT_TRUE(orv::test::waitUntil(
      [&] { return inBackground(*server, "EM.Folders.InsertFolder", kNewFolder).get() == "ok"; },
      "another client's write after the transaction's backend ended"));
  const std::string told =
      callError(*owner, "EM.Folders.SaveVisualState", {{"ID", 1}, {"aTREEATTRIBUTES", "again"}});
  EXPECT_NE(told.find("The configuration transaction was lost"), std::string::npos) << told;
  // Told once: its connection goes on like any other.
  EXPECT_EQ(owner->call("EM.Folders.LoadFolders").at("rows").as_array().size(), 2u);
}

}  // namespace
