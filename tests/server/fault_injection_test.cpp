// The server against a database that fails on demand, on both back ends, behind the
// in-process server. The sweep makes a representative call of every function area with
// its 1st, 2nd, 3rd ... database operation failing (and, in a second round, that one and
// the next, so that the clean-up after a failure fails too) until no fault fires any more.
// After each: the answer is a clean JSON-RPC error or a success; a failed call left
// nothing behind (the whole configuration and its change sequence read as before) and a
// successful one did all of its work; the lock is free; and the same call then works.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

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

constexpr const char* kS1 = "{2F1E0B9A-1111-2222-3333-444455556666}";
constexpr const char* kS2 = "{2F1E0B9A-7777-2222-3333-444455556666}";
constexpr const char* kS3 = "{2F1E0B9A-9999-2222-3333-444455556666}";
constexpr uint64_t kFirst = 1, kSecond = 2;

// Stand-ins in a call's parameters: a new file's path, a document to import, and the
// number of the seed's last change (which an undo takes back).
constexpr const char* kNewFile = "<new file>";
constexpr const char* kDocument = "<document>";
constexpr const char* kSeededChange = "<the seed's last change>";

struct Call {
  std::string method;
  json::object params;
  // The end of a configuration transaction: made also after an earlier call failed,
  // as a client does.
  bool ends = false;
};

// The lines of `got` and `want` that differ (empty when they are the same), so that a
// failure shows the rows that changed rather than two whole documents.
std::string differences(const std::string& got, const std::string& want) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> a = lines(got), b = lines(want);
  std::string out;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<none>", y = i < b.size() ? b[i] : "<none>";
    if (x != y) out += "\n  is:     " + x + "\n  not:    " + y;
  }
  return out;
}

// The in-process server over a FaultyDatabase on one back end, and its calls.
class InProcessServer : public testing::Test {
 protected:
  void open(Backend backend) {
    std::unique_ptr<orv::storage::Database> db;
    orv::server::ConnectionInfo info;
    if (backend == Backend::SQLite) {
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
  }

  std::string newFile() { return dir_ / ("f" + std::to_string(++files_)); }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void must(const std::string& method, json::object params = {}) {
    const std::string error = call(kSecond, method, std::move(params));
    ASSERT_EQ(error, "") << method;
  }
  // The call's error message; empty when it succeeded. A failure must be a well-formed
  // JSON-RPC error answering the request.
  std::string call(uint64_t connection, const std::string& method, json::object params = {}) {
    const int64_t id = ++requests_;
    json::object request{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto answer = endpoint_->handle(json::serialize(request), orv::rpc::Caller{connection});
    if (!answer) {
      ADD_FAILURE() << method << ": no answer";
      return "no answer";
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(*answer, ec);
    if (ec || !parsed.is_object()) {
      ADD_FAILURE() << method << ": not a JSON-RPC answer: " << *answer;
      return "not an answer";
    }
    const json::object& reply = parsed.as_object();
    const json::value* version = reply.if_contains("jsonrpc");
    const json::value* answered = reply.if_contains("id");
    EXPECT_TRUE(version && *version == "2.0" && answered && *answered == id) << *answer;
    if (const json::value* e = reply.if_contains("error")) {
      EXPECT_FALSE(reply.contains("result")) << *answer;
      const json::object* error = e->if_object();
      const json::value* code = error ? error->if_contains("code") : nullptr;
      const json::value* message = error ? error->if_contains("message") : nullptr;
      if (!code || !code->is_int64() || !message || !message->is_string() ||
          message->as_string().empty()) {
        ADD_FAILURE() << method << ": not a JSON-RPC error: " << *answer;
        return "not an error";
      }
      return std::string(message->as_string());
    }
    EXPECT_TRUE(reply.contains("result")) << *answer;
    last_ = reply.contains("result") ? reply.at("result") : json::value(nullptr);
    return "";
  }

 protected:
  orv::test::TempDir dir_;
  std::optional<orv::test::TempPgDatabase> pgDb_;
  boost::asio::io_context io_;
  orv::server::Server server_{io_, /*orvChild=*/true};
  const orv::rpc::JsonRpcEndpoint* endpoint_ = nullptr;
  std::shared_ptr<FaultyDatabase::Faults> faults_;
  json::value last_;
  int64_t requests_ = 0;
  int files_ = 0;
};

// A representative call of a function area (or a configuration transaction around one).
struct Case {
  const char* name;
  std::vector<Call> calls;
};

Call inTransactionEnd(const char* end) {
  return {end, {}, true};
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"EmServerSave",
       {{"EM.Servers.SaveServer",
         {{"ID", kS3}, {"FolderIDStr", "1"}, {"aSERVERTYPE", 3}, {"aSERVERALIAS", "new"}}}}},
      {"EmServerDelete", {{"EM.Servers.DeleteServer", {{"ID", kS1}}}}},
      {"EmFolderDelete", {{"EM.Folders.DeleteFolder", {{"ID", 2}}}}},
      {"EmFolderMove", {{"EM.Folders.MoveFolder", {{"ID", 1}, {"ParentFolderIDStr", "3"}}}}},
      {"EmConnectionSave",
       {{"EM.Con.RegDBSave",
         {{"IDStr", "null"}, {"ServerID", kS2}, {"Database", "more"}, {"Username", "u"}}}}},
      {"EmConnectionDelete",
       {{"EM.Con.DeleteItem", {{"ITEM_TYPE", "ALL_DB_OPTIONS"}, {"ServerID", kS1}}}}},
      {"EmConnectionFolderDelete", {{"EM.ConFolders.DeleteFolder", {{"ID", 1}}}}},
      {"EmFavouriteSave",
       {{"EM.FavCon.SaveConnection",
         {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 2}, {"FolderID", 1}, {"Pos", 3}}}}},
      {"EmFavouriteFolderDelete", {{"EM.FavCon.DeleteFolder", {{"ID", 2}}}}},
      {"EmBackupProjectSave",
       {{"EM.Backup.Save",
         {{"ID", "null"}, {"ServerID", kS2}, {"Database", "d"}, {"ProjectData", "x"}}}}},
      {"NavProjectCreate",
       {{"NavProject.CreateNew",
         {{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kS1}, {"DBName", "reporting"}}}}},
      {"NavFolderDelete",
       {{"NavProject.Folders.DeleteFolder", {{"FolderID", 1}, {"ProjectID", 1}}}}},
      {"NavObjectSave",
       {{"NavProject.Objects.SaveObject",
         {{"IDStr", "null"},
          {"ProjectID", 1},
          {"ObjectType", 4},
          {"FolderIDStr", "1"},
          {"OldFolderIDStr", "null"},
          {"aObjectSchema", "s"},
          {"aObjectName", "t"}}}}},
      {"NavNoteSave",
       {{"NavProject.Notes.SaveNote",
         {{"IDStr", "null"},
          {"ProjectID", 1},
          {"FolderIDStr", "2"},
          {"aNotesName", "n"},
          {"aNotesText", "t"}}}}},
      {"NavTodoSave",
       {{"NavProject.Todo.SaveItem", {{"ProjectID", 1}, {"ItemText", "more"}, {"Priority", 1}}}}},
      {"NavHistorySave",
       {{"NavProject.SQLHistory.SaveItem",
         {{"ProjectID", 1}, {"Position", 2}, {"ItemText", "select 2"}}}}},
      {"CatalogItemSave",
       {{"Catalog.SaveItem",
         {{"ContentType", 1}, {"FolderID", 1}, {"ItemName", "i"}, {"ItemText", "t"}}}}},
      {"CodeTemplateSave", {{"CodeTemplate.Save", {{"ServerType", 2}, {"CodeTemplates", "c"}}}}},
      {"LoadServers", {{"EM.Servers.LoadServers", {}}}},
      {"LoadProject", {{"NavProject.Load", {{"ID", 1}}}}},
      // In a configuration transaction, one call each: a failed one leaves no trace in
      // what the transaction commits.
      {"TransactionServerState",
       {{"Config.StartTransaction", {}},
        {"EM.Servers.SaveVisualState", {{"ID", kS1}, {"aTREEATTRIBUTES", "changed"}}},
        inTransactionEnd("Config.CommitTransaction")}},
      {"TransactionObjectPosition",
       {{"Config.StartTransaction", {}},
        {"NavProject.Objects.SavePosition", {{"ID", 1}, {"FolderID", 2}, {"Position", 5}}},
        inTransactionEnd("Config.CommitTransaction")}},
      {"TransactionRolledBack",
       {{"Config.StartTransaction", {}},
        {"EM.Folders.SaveVisualState", {{"ID", 1}, {"aTREEATTRIBUTES", "open"}}},
        inTransactionEnd("Config.RollbackTransaction")}},
      {"Export", {{"Config.Export", {{"FILE", kNewFile}}}}},
      {"Import", {{"Config.Import", {{"FILE", kDocument}}}}},
      {"Undo", {{"Config.Undo", {{"Sequence", kSeededChange}}}}},
  };
  return all;
}

class FaultSweep : public InProcessServer,
                   public testing::WithParamInterface<std::tuple<Backend, int>> {
 protected:
  FaultSweep() { REQUIRE_SERVER(std::get<0>(GetParam())); }
  Backend backend() const { return std::get<0>(GetParam()); }
  const Case& sweptCase() const { return cases().at(std::get<1>(GetParam())); }

  void SetUp() override {
    open(backend());
    ASSERT_NO_FATAL_FAILURE(seed());
    seededChange_ =
        faults_->inner->queryInt("SELECT MAX(Sequence) FROM ConfigChangeLog").value_or(0);
    seedDocument_ = newFile();
    must("Config.Export", {{"FILE", seedDocument_}});
    seedText_ = read(seedDocument_);
    {
      auto rows = faults_->inner->query(
          backend() == Backend::SQLite
              ? "SELECT name, seq FROM sqlite_sequence WHERE lower(name) <> 'configchangelog'"
              : "SELECT format('%I.%I', schemaname, sequencename), last_value FROM pg_sequences "
                "WHERE schemaname = current_schema() AND sequencename NOT LIKE 'configchange%'");
      while (rows->next())
        counters_.emplace_back(rows->getText(0),
                               rows->isNull(1) ? std::optional<int64_t>() : rows->getInt(1));
    }
    // What Config.Import reads: another configuration.
    ASSERT_NO_FATAL_FAILURE(must("EM.Servers.SaveServer", {{"ID", kS3}, {"FolderIDStr", "0"}}));
    ASSERT_NO_FATAL_FAILURE(must("EM.Servers.DeleteServer", {{"ID", kS1}}));
    document_ = newFile();
    must("Config.Export", {{"FILE", document_}});
  }

  // A configuration with rows in most tables, so that deletes and procedures have work.
  void seed() {
    must("EM.Folders.InsertFolder", {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
    must("EM.Folders.InsertFolder", {{"NewFolderName", "Team"}, {"ParentFolderIDStr", "1"}});
    must("EM.Folders.InsertFolder", {{"NewFolderName", "Other"}, {"ParentFolderIDStr", "null"}});
    must("EM.Servers.SaveServer",
         {{"ID", kS1}, {"FolderIDStr", "2"}, {"aSERVERTYPE", 1}, {"aSERVERALIAS", "one"}});
    must("EM.Servers.SaveServer",
         {{"ID", kS2}, {"FolderIDStr", "null"}, {"aSERVERTYPE", 2}, {"aSERVERALIAS", "two"}});
    must("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}, {"Database", "orders"}});
    must("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}, {"Database", "archive"}});
    must("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "reporting"}});
    must("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS2}, {"Username", "bob"}});
    must("EM.ConFolders.Insert", {{"NewFolderName", "Sales"}, {"ServerID", kS1}});
    must("EM.ConFolders.AddConnection",
         {{"ITEM_TYPE", "REGDB"}, {"FolderIDStr", "1"}, {"ServerID", kS1}, {"ConnectionID", 1}});
    must("EM.FavCon.SaveFolder",
         {{"IDStr", "null"}, {"ParentFolderIDStr", "null"}, {"NewFolderName", "Daily"}});
    must("EM.FavCon.SaveFolder",
         {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "Inner"}});
    must("EM.FavCon.SaveConnection",
         {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", 2}, {"Pos", 0}});
    must("EM.FavCon.SaveConnection", {{"ItemType", "CONTEMPLATE"},
                                      {"ServerID", kS2},
                                      {"ItemID", 1},
                                      {"FolderID", 1},
                                      {"Pos", 1}});
    must("EM.Backup.Save",
         {{"ID", "null"}, {"ServerID", kS1}, {"Database", "orders"}, {"ProjectData", "p"}});
    must("EM.Restore.Save", {{"ID", "null"}, {"ServerID", kS1}, {"ProjectData", "r"}});
    must("NavProject.CreateNew", {{"ITEM_TYPE", "REGDB"}, {"ServerID", kS1}, {"RegDBID", 1}});
    must("NavProject.Folders.SaveFolder",
         {{"ID", "null"}, {"ProjectID", 1}, {"ParentFolder", "null"}, {"FolderName", "Tables"}});
    must("NavProject.Folders.SaveFolder",
         {{"ID", "null"}, {"ProjectID", 1}, {"ParentFolder", "1"}, {"FolderName", "Old"}});
    must("NavProject.Objects.SaveObject", {{"IDStr", "null"},
                                           {"ProjectID", 1},
                                           {"ObjectType", 4},
                                           {"FolderIDStr", "2"},
                                           {"OldFolderIDStr", "null"},
                                           {"aObjectSchema", "public"},
                                           {"aObjectName", "orders"}});
    must("NavProject.Notes.SaveNote", {{"IDStr", "null"},
                                       {"ProjectID", 1},
                                       {"FolderIDStr", "2"},
                                       {"aNotesName", "Todo"},
                                       {"aNotesText", "text"}});
    must("NavProject.Reports.SaveReport", {{"IDStr", "null"},
                                           {"ProjectID", 1},
                                           {"FolderIDStr", "1"},
                                           {"aReportName", "Monthly"},
                                           {"aReportData", "<r/>"}});
    must("NavProject.SQLHistory.SaveItem",
         {{"ProjectID", 1}, {"Position", 1}, {"ItemText", "select 1"}});
    must("NavProject.Todo.SaveItem", {{"ProjectID", 1}, {"ItemText", "index"}, {"Priority", 2}});
    must("Catalog.SaveGroup", {{"ContentType", 1}, {"FolderName", "Snippets"}});
    must("Catalog.SaveItem",
         {{"ContentType", 1}, {"FolderID", 1}, {"ItemName", "count"}, {"ItemText", "select"}});
    must("CodeTemplate.Save", {{"ServerType", 1}, {"CodeTemplates", "templates"}});
  }

  // Back to the seeded configuration, key generators included (an import never moves
  // them back), so that every run of the case starts alike and hands out the same keys.
  void restore() {
    must("Config.Import", {{"FILE", seedDocument_}});
    auto& db = *faults_->inner;
    if (backend() == Backend::SQLite) {
      db.execute("DELETE FROM sqlite_sequence WHERE lower(name) <> 'configchangelog'");
      for (const auto& [name, seq] : counters_)
        db.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (:n, :s)",
                   {{"n", name}, {"s", *seq}});
      return;
    }
    for (const auto& [name, last] : counters_) {
      auto rows = last ? db.query("SELECT setval(:n, :v, true)", {{"n", name}, {"v", *last}})
                       : db.query("SELECT setval(:n, 1, false)", {{"n", name}});
      while (rows->next()) {
      }
    }
  }
  // The whole configuration as Config.Export writes it.
  std::string snapshot() {
    const std::string file = newFile();
    if (call(kSecond, "Config.Export", {{"FILE", file}}) != "") return "<no export>";
    std::string text = read(file);
    std::filesystem::remove(file);
    return text;
  }
  int64_t changeSequence() {
    if (call(kSecond, "Config.GetChangeSequence") != "" || !last_.is_int64()) return -1;
    return last_.as_int64();
  }
  // Runs the case's calls on the first client: all of them until one fails, then only
  // the end of its transaction. The failures' messages, one per failed call.
  std::vector<std::string> run(const Case& c) {
    std::vector<std::string> failures;
    for (const Call& each : c.calls) {
      if (!failures.empty() && !each.ends) continue;
      json::object params = each.params;
      std::string created;
      for (auto& [key, value] : params) {
        if (value == kNewFile) value = created = newFile();
        if (value == kDocument) value = document_;
        if (value == kSeededChange) value = seededChange_;
      }
      std::string error = call(kFirst, each.method, params);
      if (!created.empty()) {
        EXPECT_EQ(std::filesystem::exists(created), error.empty())
            << each.method << " made its file only when it succeeded: " << error;
      }
      if (error.empty()) continue;
      failures.push_back(each.method + ": " + error);
    }
    return failures;
  }
  // Another client can take the lock and end its transaction.
  void expectLockFree() {
    EXPECT_EQ(call(kSecond, "Config.StartTransaction"), "") << "the lock is still held";
    EXPECT_EQ(call(kSecond, "Config.RollbackTransaction"), "");
  }

  // The sweep: the nth operation fails, and the `more` after it.
  void sweep(int more) {
    const Case& c = sweptCase();
    restore();
    const std::vector<std::string> clean = run(c);
    ASSERT_TRUE(clean.empty()) << "without faults: " << clean.front();
    const std::string after = snapshot();
    for (int nth = 1;; ++nth) {
      ASSERT_LT(nth, 1000) << "faults still fire";
      SCOPED_TRACE("operation " + std::to_string(nth) + (more ? " and the next" : "") + " failing");
      ASSERT_NO_FATAL_FAILURE(restore());
      const std::string before = snapshot();
      ASSERT_EQ(differences(before, seedText_), "") << "the seeded configuration is not back";
      const int64_t sequence = changeSequence();
      faults_->failAny(nth, more);
      const std::vector<std::string> failures = run(c);
      const int fired = faults_->fired;
      faults_->clear();
      if (fired == 0) {
        EXPECT_TRUE(failures.empty()) << failures.front();
        EXPECT_EQ(differences(snapshot(), after), "");
        break;
      }
      expectLockFree();
      if (failures.empty()) {
        EXPECT_EQ(differences(snapshot(), after), "")
            << "the calls succeeded with part of their work";
      } else {
        SCOPED_TRACE(failures.front());
        EXPECT_EQ(differences(snapshot(), before), "") << "a failed call left part of its work";
        EXPECT_EQ(changeSequence(), sequence) << "a failed call recorded a change";
      }
      // The same calls then work, and do all of it.
      ASSERT_NO_FATAL_FAILURE(restore());
      const std::vector<std::string> again = run(c);
      EXPECT_TRUE(again.empty()) << "afterwards: " << again.front();
      EXPECT_EQ(differences(snapshot(), after), "") << "afterwards";
      if (HasFailure()) break;  // the first step that goes wrong says it best
    }
  }

  std::string seedDocument_, seedText_, document_;
  // Its rows, put back by every restore, are as it left them: an undo of it always works.
  int64_t seededChange_ = 0;
  // The configuration's key generators as seeded: SQLite's counters, PostgreSQL's
  // sequences (none: never used). The change log's goes on: its numbers are never reused.
  std::vector<std::pair<std::string, std::optional<int64_t>>> counters_;
};

// A configuration transaction whose end fails, or whose transaction vanished as with a
// lost connection: the lock is freed and the transaction's work is gone.
class FaultInjection : public InProcessServer, public testing::WithParamInterface<Backend> {
 protected:
  FaultInjection() { REQUIRE_SERVER(GetParam()); }
  void SetUp() override {
    open(GetParam());
    ASSERT_NO_FATAL_FAILURE(must("EM.Servers.SaveServer",
                                 {{"ID", kS1}, {"FolderIDStr", "0"}, {"aTREEATTRIBUTES", "a"}}));
    original_ = attributes();
  }
  json::value attributes() {
    EXPECT_EQ(call(kSecond, "EM.Servers.LoadServers"), "");
    return last_.at("rows").at(0).at("TreeAttributes");
  }
  json::value original_;
};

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
    ASSERT_EQ(
        call(kFirst, "EM.Servers.SaveVisualState", {{"ID", kS1}, {"aTREEATTRIBUTES", "changed"}}),
        "");
    c.fault(*faults_);
    std::string error = call(kFirst, c.end);
    EXPECT_NE(error, "");
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(attributes(), original_);
    EXPECT_EQ(call(kSecond, "Config.StartTransaction"), "") << "the lock is still held";
    EXPECT_EQ(call(kSecond, "Config.RollbackTransaction"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Both, FaultInjection, testing::ValuesIn(orv::test::kBackends),
                         orv::test::backendName);

TEST_P(FaultSweep, OneFailingOperation) {
  sweep(0);
}
TEST_P(FaultSweep, AFailingOperationAndTheCleanUpAfterIt) {
  sweep(1);
}

INSTANTIATE_TEST_SUITE_P(Areas, FaultSweep,
                         testing::Combine(testing::ValuesIn(orv::test::kBackends),
                                          testing::Range(0, static_cast<int>(cases().size()))),
                         [](const testing::TestParamInfo<std::tuple<Backend, int>>& info) {
                           return std::string(cases().at(std::get<1>(info.param)).name) +
                                  (std::get<0>(info.param) == Backend::SQLite ? "_SQLite"
                                                                              : "_PostgreSQL");
                         });

}  // namespace
