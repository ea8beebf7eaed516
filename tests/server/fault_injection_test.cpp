// Every way the configuration lock is released after a failure, on both back ends: a real
// database with injected faults behind the in-process server. After each, another client's
// change must go through (the lock is free) and nothing of the failed work may be visible.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <functional>

#include "server/server.h"
#include "server/sql/upgrade.h"
#include "tests/support/configured_server.h"
#include "tests/support/faulty_database.h"
#include "tests/support/files.h"
#include "tests/support/pg.h"

namespace {

namespace json = boost::json;
using orv::test::Backend;
using orv::test::FaultyDatabase;
using Op = FaultyDatabase::Op;

constexpr const char* kOwner = "{2F1E0B9A-1111-2222-3333-444455556666}";
constexpr const char* kOther = "{2F1E0B9A-7777-2222-3333-444455556666}";
constexpr uint64_t kFirst = 1, kSecond = 2;

class FaultInjection : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(GetParam());
    std::unique_ptr<orv::storage::Database> db;
    orv::server::ConnectionInfo info;
    if (GetParam() == Backend::SQLite) {
      db = orv::storage::openSQLite(dir_ / "orv5config.db");
      info.configType = "EMBEDDED";
    } else {
      pgDb_.emplace();
      db = orv::storage::openPostgres(pgDb_->conninfo());
      info.configType = "POSTGRESQL";
    }
    orv::server::schema::upgradeConfigSchema(*db);
    auto faulty = std::make_unique<FaultyDatabase>(std::move(db));
    faults_ = faulty->faults();
    endpoint_ = &server_.serveInProcess(std::move(faulty), info);
    ASSERT_EQ(call(kFirst, "EM.Servers.SaveServer", saveServer(kOwner, "original")), "");
    original_ = ownerAttributes();
  }

  static json::object saveServer(const char* id, const char* attributes) {
    return {
        {"ID", id}, {"FolderIDStr", "0"}, {"aSERVERALIAS", "s"}, {"aTREEATTRIBUTES", attributes}};
  }
  // The call's error message; empty when it succeeded.
  std::string call(uint64_t connection, const std::string& method, json::object params = {}) {
    json::object request{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    auto answer = endpoint_->handle(json::serialize(request), orv::rpc::Caller{connection});
    if (!answer) return "no answer";
    json::object reply = json::parse(*answer).as_object();
    if (auto* e = reply.if_contains("error")) return json::value_to<std::string>(e->at("message"));
    last_ = reply["result"];
    return "";
  }
  // The lock is free: another client's change goes through and is there to see.
  void expectLockFree() {
    EXPECT_EQ(call(kSecond, "EM.Servers.SaveServer", saveServer(kOther, "other")), "");
    EXPECT_EQ(call(kSecond, "Config.StartTransaction"), "");
    EXPECT_EQ(call(kSecond, "Config.RollbackTransaction"), "");
  }
  // The first server's tree attributes as another client reads them.
  json::value ownerAttributes() {
    EXPECT_EQ(call(kSecond, "EM.Servers.LoadServers"), "");
    for (const json::value& row : last_.at("rows").as_array())
      if (row.at("ServerID") == kOwner) return row.at("TreeAttributes");
    ADD_FAILURE() << "no such server";
    return nullptr;
  }
  // Nothing of the failed work is visible: the first server keeps its attributes.
  void expectOriginal() { EXPECT_EQ(ownerAttributes(), original_); }

  orv::test::TempDir dir_;
  std::optional<orv::test::TempPgDatabase> pgDb_;
  boost::asio::io_context io_;
  orv::server::Server server_{io_, /*orvChild=*/true};
  const orv::rpc::JsonRpcEndpoint* endpoint_ = nullptr;
  std::shared_ptr<FaultyDatabase::Faults> faults_;
  json::value last_;
  json::value original_;
};

// A call in a transaction of its own whose begin, statement, commit or rollback fails.
struct OwnCase {
  const char* name;
  std::vector<std::pair<Op, int>> faults;
};

TEST_P(FaultInjection, AFailedCallOfItsOwnFreesTheLock) {
  const OwnCase cases[] = {
      {"begin", {{Op::Begin, 1}}},
      {"statement", {{Op::Statement, 1}}},
      {"commit", {{Op::Commit, 1}}},
      {"statement, then its rollback", {{Op::Statement, 1}, {Op::Rollback, 1}}},
      {"commit, then its rollback", {{Op::Commit, 1}, {Op::Rollback, 1}}},
  };
  for (const OwnCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [op, nth] : c.faults) faults_->fail(op, nth);
    EXPECT_NE(call(kFirst, "EM.Servers.SaveServer", saveServer(kOwner, "changed")), "");
    expectOriginal();
    expectLockFree();
  }
}

TEST_P(FaultInjection, AConfigurationTransactionThatFailsToEndFreesTheLock) {
  struct Case {
    const char* name;
    const char* end;
    std::function<void(FaultyDatabase::Faults&)> fault;
    std::string error;  // the answer's words, when they are the server's own
  };
  const Case cases[] = {
      {"failed commit", "Config.CommitTransaction",
       [](FaultyDatabase::Faults& f) { f.fail(Op::Commit); }, ""},
      {"failed rollback", "Config.RollbackTransaction",
       [](FaultyDatabase::Faults& f) { f.fail(Op::Rollback); }, ""},
      {"vanished before its commit", "Config.CommitTransaction",
       [](FaultyDatabase::Faults& f) { f.vanish(); },
       "Database not in a transaction, can't commit transaction. "
       "(EmbeddedServer\\dmCommandHandler, line 216)"},
      {"vanished before its rollback", "Config.RollbackTransaction",
       [](FaultyDatabase::Faults& f) { f.vanish(); },
       "Database not in a transaction, can't rollback transaction. "
       "(EmbeddedServer\\dmCommandHandler, line 1177)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call(kFirst, "Config.StartTransaction"), "");
    ASSERT_EQ(call(kFirst, "EM.Servers.SaveVisualState",
                   {{"ID", kOwner}, {"aTREEATTRIBUTES", "changed"}}),
              "");
    c.fault(*faults_);
    std::string error = call(kFirst, c.end);
    EXPECT_NE(error, "");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    expectOriginal();
    expectLockFree();
  }
}

TEST_P(FaultInjection, AFailingImportFreesTheLockAndChangesNothing) {
  const std::string document = dir_ / "config.json";
  ASSERT_EQ(call(kFirst, "Config.Export", {{"FILE", document}}), "");
  ASSERT_EQ(call(kFirst, "EM.Servers.SaveServer", saveServer(kOwner, "changed")), "");
  const json::value changed = ownerAttributes();
  // Its tenth statement fails, well into replacing the configuration; then its commit.
  faults_->fail(Op::Statement, 10);
  std::string error = call(kFirst, "Config.Import", {{"FILE", document}});
  EXPECT_NE(error.find("Nothing was changed."), std::string::npos) << error;
  faults_->fail(Op::Commit);
  EXPECT_NE(call(kFirst, "Config.Import", {{"FILE", document}}), "");
  EXPECT_EQ(ownerAttributes(), changed);
  expectLockFree();
}

INSTANTIATE_TEST_SUITE_P(Both, FaultInjection, testing::ValuesIn(orv::test::kBackends),
                         orv::test::backendName);

}  // namespace
