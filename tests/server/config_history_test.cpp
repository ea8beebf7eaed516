// The configuration's history as clients see it: Config.GetHistory, Config.GetChangeRows
// and Config.Undo on both stores, a deleted tree put back whole, refusals that change
// nothing, an import undone, and servers sharing one PostgreSQL store.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv::test::BothBackends;

// The number is zero-padded to eight digits, so serverId(3) is
// {00000003-1111-1111-1111-111111111111}. Tests can name a server by its index again later,
// without keeping the id from when it was saved.
std::string serverId(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "{%08d-1111-1111-1111-111111111111}", i);
  return id;
}

// Fixture for tests that run once per store. The tests take text snapshots with loads(), make
// changes, undo them and compare snapshots, so ids, parents and field values must all match, not
// just row counts.
class ConfigHistory : public BothBackends {
 protected:
  // Number of the latest change. Tests read it before acting and count on from it, which works
  // only while each changing call adds exactly one.
  int64_t sequence() { return call("Config.GetChangeSequence").as_int64(); }
  // Returns the number of the new change that the undo itself records, which can be passed to
  // undo() again as a redo.
  int64_t undo(int64_t change) { return call("Config.Undo", {{"Sequence", change}}).as_int64(); }
  // Rows come newest first, so index 0 is the latest change.
  json::array history(int64_t limit = 100) {
    return rows(call("Config.GetHistory", {{"Limit", limit}}));
  }

  // A load's answer with its rows in one order: rows a function does not sort come back in
  // whatever order the store keeps them.
  std::string load(const std::string& f, const json::object& params = {}) {
    // The answer is held in a named value, since a temporary inside the for header could be gone
    // before the first pass.
    json::value ds = call(f, params);
    std::vector<std::string> lines;
    for (const auto& r : rows(ds)) lines.push_back(json::serialize(r));
    std::sort(lines.begin(), lines.end());
    // The function's name heads its rows, so a failed comparison of two snapshots shows which load
    // differs.
    std::string out = f + ":";
    for (const auto& l : lines) out += "\n  " + l;
    return out + "\n";
  }

  // Every load function's answer, as the IDE would show the configuration.
  std::string loads() {
    std::string out;
    for (const char* f :
         {"EM.Servers.LoadServers", "EM.Folders.LoadFolders", "EM.Con.DBRegLoadItems",
          "EM.Con.ServerDBLoadItems", "EM.Con.TemplateLoadItems", "EM.ConFolders.LoadFolders",
          "EM.FavCon.LoadFolders", "EM.FavCon.LoadConnections", "EM.Backup.LoadItems",
          "EM.Restore.LoadItems"})
      out += load(f);
    // Ids stay in projects_ after their servers are deleted, so a later snapshot still asks for
    // those projects. Before buildTree() the list is empty and this adds nothing.
    for (int64_t p : projects_) {
      out += load("NavProject.Load", {{"ID", p}});
      out += load("NavProject.Folders.LoadFolders", {{"ProjectID", p}});
    }
    return out;
  }

  // Folder "Production" with a subfolder, three servers filed in them, each with a
  // database (with its project and a project folder), a server-side database, a template, a
  // connection folder, a favourite and a backup project.
  void buildTree() {
    // The string "null" as the parent puts the folder at the top level.
    top_ = call("EM.Folders.InsertFolder",
                {{"NewFolderName", "Production"}, {"ParentFolderIDStr", "null"}})
               .as_int64();
    sub_ = call("EM.Folders.InsertFolder",
                {{"NewFolderName", "EU"}, {"ParentFolderIDStr", std::to_string(top_)}})
               .as_int64();
    const int64_t fav =
        call("EM.FavCon.SaveFolder",
             {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "Mine"}})
            .as_int64();
    // Server 1 is filed in the top folder, servers 2 and 3 in the subfolder, so both levels hold
    // registrations.
    for (int i = 1; i <= 3; ++i) {
      const std::string id = serverId(i);
      call("EM.Servers.SaveServer", {{"ID", id},
                                     {"FolderIDStr", std::to_string(i == 1 ? top_ : sub_)},
                                     {"aSERVERTYPE", 1},
                                     {"aSERVERALIAS", "db" + std::to_string(i)},
                                     {"aHOST", "host" + std::to_string(i)}});
      // The new database's id is kept because the favourite and the project below refer to it.
      const int64_t database =
          call("EM.Con.RegDBSave",
               {{"IDStr", "null"}, {"ServerID", id}, {"Database", "sales"}, {"DisplayName", "S"}})
              .as_int64();
      call("EM.Con.ServerDBSave", {{"ServerID", id}, {"DatabaseName", "side"}});
      call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", id}});
      call("EM.ConFolders.Insert", {{"NewFolderName", "cf"}, {"ServerID", id}});
      call("EM.FavCon.SaveConnection",
           {{"ItemType", "REGDB"}, {"ServerID", id}, {"ItemID", database}, {"FolderID", fav}});
      call("EM.Backup.Save", {{"ID", "null"}, {"ServerID", id}, {"Database", "sales"}});
      const int64_t project =
          call("NavProject.CreateNew",
               {{"ITEM_TYPE", "REGDB"}, {"ServerID", id}, {"RegDBID", database}})
              .as_int64();
      projects_.push_back(project);
      call("NavProject.Folders.SaveFolder", {{"ID", "null"},
                                             {"ProjectID", project},
                                             {"ParentFolder", "null"},
                                             {"Position", 0},
                                             {"FolderName", "tables"}});
    }
  }

  int64_t top_ = 0, sub_ = 0;
  // Filled by buildTree() and read by loads(), as project data can only be loaded by project id.
  std::vector<int64_t> projects_;
};

// Change numbers here are relative to built: +1 to +3 delete servers 1 to 3, +4 the subfolder, +5
// the top folder, +6 to +10 are the undos, and the redo follows.
TEST_P(ConfigHistory, ADeletedTreeComesBackWithItsIdsAndGoesAgainOnRedo) {
  buildTree();
  const std::string before = loads();
  const int64_t built = sequence();

  // Contents go before their folders. Deleting a folder that still has registrations filed in it
  // would change their rows too, as the test with 200 of them shows.
  for (int i = 1; i <= 3; ++i) call("EM.Servers.DeleteServer", {{"ID", serverId(i)}});
  call("EM.Folders.DeleteFolder", {{"ID", sub_}});
  call("EM.Folders.DeleteFolder", {{"ID", top_}});
  const std::string deleted = loads();
  // Without this difference, the comparisons with before and deleted further down would prove
  // nothing.
  ASSERT_NE(deleted, before);
  // Fatal on failure, because the numbers used below, such as built + 3 for server 3, depend on
  // one change per call.
  ASSERT_EQ(sequence(), built + 5);

  json::array h = history(5);
  EXPECT_EQ(h.at(0).at("Summary"), "deleted folder \"Production\"");
  EXPECT_EQ(h.at(1).at("Summary"), "deleted folder \"EU\"");
  const std::string third(h.at(2).at("Summary").as_string());
  // rfind with position 0 tests only for a prefix, leaving the rest of the summary free.
  EXPECT_EQ(third.rfind("deleted registration \"db3\"", 0), 0u) << third;
  EXPECT_NE(third.find("1 database"), std::string::npos) << third;
  EXPECT_EQ(h.at(2).at("Function"), "EM.Servers.DeleteServer");
  EXPECT_EQ(h.at(2).at("Area"), "EM.Servers");
  // A lower bound, not an exact count: the deletion takes the server's database, template,
  // folders, favourite and other belongings along with its own row.
  EXPECT_GT(h.at(2).at("Rows").as_int64(), 5);
  // A null cell is left out of its row.
  EXPECT_FALSE(h.at(2).as_object().contains("Undoes"));
  // Absent because nothing has undone this change yet; the same column is checked again after the
  // undos.
  EXPECT_FALSE(h.at(2).as_object().contains("UndoneBy"));

  // The server's own row, before and after, as the change left it.
  bool sawServer = false;
  const json::value changeRows = call("Config.GetChangeRows", {{"Sequence", built + 3}});
  for (const auto& r : rows(changeRows)) {
    if (r.at("Table") != "RegisteredServers") continue;
    // The loop skips rows of other tables, so without this flag an answer lacking the server's row
    // would pass unchecked.
    sawServer = true;
    EXPECT_EQ(r.at("Action"), "delete");
    EXPECT_EQ(r.at("Key").as_string(), serverId(3));
    EXPECT_FALSE(r.as_object().contains("After"));
    // Before is a memo whose text is itself JSON, an object keyed by column name, so it needs a
    // second parse.
    json::value row = json::parse(orv::test::memoText(r.at("Before")));
    EXPECT_EQ(row.at("ServerAlias"), "db3");
    EXPECT_EQ(row.at("Host"), "host3");
  }
  EXPECT_TRUE(sawServer);

  // Undone newest first, each a change of its own.
  std::vector<int64_t> undos;
  // Newest first restores the top folder before the subfolder, and both before the servers filed
  // in them.
  for (int64_t c = built + 5; c > built; --c) undos.push_back(undo(c));
  EXPECT_EQ(loads(), before);
  // The first undo, of built + 5, is change built + 6; the fifth, of built + 1, is built + 10.
  for (size_t i = 0; i < undos.size(); ++i) EXPECT_EQ(undos[i], built + 6 + int64_t(i));
  h = history(1);
  EXPECT_EQ(h.at(0).at("Function"), "Config.Undo");
  EXPECT_EQ(h.at(0).at("Area"), "Config");
  // The last undo made was that of the oldest deletion, server 1.
  EXPECT_EQ(h.at(0).at("Undoes"), built + 1);
  EXPECT_EQ(std::string(h.at(0).at("Summary").as_string()).rfind("undid change ", 0), 0u);
  // Before includes the number given: the single row expected is built + 5 itself, whose UndoneBy
  // is the first undo, built + 6.
  json::value page = call("Config.GetHistory", {{"Before", built + 5}, {"Limit", 1}});
  EXPECT_EQ(rows(page).at(0).at("UndoneBy"), undos.front());

  // Redo: the undos undone, newest first, delete it all again.
  for (auto it = undos.rbegin(); it != undos.rend(); ++it) undo(*it);
  // Undoing the undos from the last backwards repeats the deletions in their first order: server
  // 1, 2, 3, subfolder, top folder.
  EXPECT_EQ(loads(), deleted);
}

TEST_P(ConfigHistory, RefusalsNameTheRowInTheWayAndChangeNothing) {
  // The first change in the store, so it is number 1, which the refusals below name literally.
  const int64_t folder =
      call("EM.Folders.InsertFolder", {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}})
          .as_int64();
  call("EM.Folders.RenameFolder", {{"ID", folder}, {"NewFolderName", "Live"}});
  // This is 2. The rename makes the row differ from what change 1 left, and that alone blocks
  // undoing change 1.
  const int64_t renamed = sequence();

  const std::string key = std::to_string(folder);
  EXPECT_EQ(error("Config.Undo", {{"Sequence", 1}}),
            "Cannot undo change 1: the row of EMFolders with key " + key +
                " has changed since. Nothing was changed.");
  // A folder filed under it since is in the way of taking it away.
  call("EM.Folders.InsertFolder", {{"NewFolderName", "Sub"}, {"ParentFolderIDStr", key}});
  // Takes the rename back, so the row again matches what change 1 left and only the subfolder
  // stands in the way.
  undo(renamed);
  const std::string withSub = loads();
  const std::string refused = error("Config.Undo", {{"Sequence", 1}});
  EXPECT_EQ(refused.rfind("Cannot undo change 1: ", 0), 0u) << refused;
  // Compared in lower case because PostgreSQL folds unquoted table names to lower case, while
  // SQLite keeps them as written.
  EXPECT_NE(orv::common::ascii::lower(refused).find("emfolders"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Nothing was changed."), std::string::npos) << refused;
  EXPECT_EQ(loads(), withSub);
  // Four changes so far: insert, rename, insert and the undo of the rename. The refused undos must
  // not have used a number.
  const int64_t now = sequence();

  // A number above the newest gets the same answer as one already trimmed.
  EXPECT_EQ(error("Config.Undo", {{"Sequence", 999}}),
            "Change 999 is not kept (it is older than the history, or was never made).");
  EXPECT_EQ(error("Config.GetChangeRows", {{"Sequence", 999}}),
            "Change 999 is not kept (it is older than the history, or was never made).");
  // Zero is refused as an argument, with a different message from a number that is merely not
  // kept.
  EXPECT_EQ(error("Config.Undo", {{"Sequence", 0}}),
            "Sequence must be a change number, 1 or more.");
  // The two values just outside the allowed range, one at each end.
  for (int64_t bad : {0, 1001})
    EXPECT_EQ(error("Config.GetHistory", {{"Limit", bad}}), "Limit must be from 1 to 1000.");

  // Another client's configuration transaction holds the store.
  auto other = server().connect();
  other->call("Config.StartTransaction");
  // The lock must be the reason for this refusal, so the number given is the latest change, which
  // no later change can block.
  EXPECT_EQ(error("Config.Undo", {{"Sequence", now}}),
            "Cannot acquire a lock when there already is one.");
  other->call("Config.RollbackTransaction");
  EXPECT_EQ(sequence(), now);
  EXPECT_EQ(loads(), withSub);
}

// The calls of one configuration transaction are changes of their own, each with its rows.
TEST_P(ConfigHistory, EachCallOfATransactionKeepsItsOwnRows) {
  // The three calls in the transaction touch three different rows: top folder, server 1,
  // subfolder. They become changes last - 2, last - 1 and last.
  buildTree();
  const std::string before = loads();
  call("Config.StartTransaction");
  call("EM.Folders.SaveVisualState", {{"ID", top_}, {"aTREEATTRIBUTES", "open"}});
  call("EM.Servers.SaveVisualState", {{"ID", serverId(1)}, {"aTREEATTRIBUTES", "closed"}});
  call("EM.Folders.SaveVisualState", {{"ID", sub_}, {"aTREEATTRIBUTES", "open"}});
  call("Config.CommitTransaction");
  const int64_t last = sequence();
  for (int64_t c = last - 2; c <= last; ++c) {
    json::array r = rows(call("Config.GetChangeRows", {{"Sequence", c}}));
    // Fatal on failure, since the lines below read row 0.
    ASSERT_EQ(r.size(), 1u) << c;
    EXPECT_EQ(r.at(0).at("Table"), c == last - 1 ? "RegisteredServers" : "EMFolders");
    EXPECT_EQ(r.at(0).at("Action"), "update");
  }
  // The middle change is undone first, then the last, then the first. Newest-first order is not
  // needed when the changes share no row.
  undo(last - 1);
  undo(last);
  undo(last - 2);
  EXPECT_EQ(loads(), before);
}

TEST_P(ConfigHistory, AnImportIsUndoneWhole) {
  buildTree();
  orv::test::TempDir dir;
  call("Config.Export", {{"FILE", dir / "config.json"}});
  const std::string exported = loads();
  // One deletion and one addition, so the import has to bring rows back as well as remove one, and
  // its undo has to do the reverse of both.
  call("EM.Servers.DeleteServer", {{"ID", serverId(1)}});
  call("EM.Folders.InsertFolder", {{"NewFolderName", "Test"}, {"ParentFolderIDStr", "null"}});
  const std::string changed = loads();
  call("Config.Import", {{"FILE", dir / "config.json"}});
  const int64_t imported = sequence();
  ASSERT_EQ(loads(), exported);
  json::array h = history(1);
  EXPECT_EQ(h.at(0).at("Function"), "Config.Import");
  const std::string summary(h.at(0).at("Summary").as_string());
  EXPECT_EQ(summary.rfind("replaced the configuration: ", 0), 0u) << summary;
  undo(imported);
  EXPECT_EQ(loads(), changed);
  // The undo was recorded as imported + 1; undoing it applies the import again.
  undo(imported + 1);
  EXPECT_EQ(loads(), exported);
}

// 200 registrations filed in a folder that is deleted: the undo files them back.
TEST_P(ConfigHistory, UndoOfAFolderOfTwoHundredRegistrationsIsQuick) {
  const int64_t folder =
      call("EM.Folders.InsertFolder", {{"NewFolderName", "Big"}, {"ParentFolderIDStr", "null"}})
          .as_int64();
  for (int i = 1; i <= 200; ++i)
    call("EM.Servers.SaveServer", {{"ID", serverId(i)},
                                   {"FolderIDStr", std::to_string(folder)},
                                   {"aSERVERTYPE", 1},
                                   {"aSERVERALIAS", "s" + std::to_string(i)}});
  const std::string before = loads();
  call("EM.Folders.DeleteFolder", {{"ID", folder}});
  // The folder's own row plus the 200 registrations that were filed in it.
  EXPECT_EQ(history(1).at(0).at("Rows"), 201);
  auto start = Clock::now();
  undo(sequence());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(loads(), before);
  std::printf("undo of a folder with 200 registrations: %lld ms\n",
              static_cast<long long>(took.count()));
  // The target is 200 ms; the bound leaves room for a busy machine.
  EXPECT_LT(took, 2s);
}

// The rows go with their change when the log trims it; on PostgreSQL also the rows a
// server before this one left unnumbered.
TEST_P(ConfigHistory, RowsAreTrimmedWithTheirChange) {
  // Change 1, a genuine change with one row, which the trimming must remove.
  call("EM.Folders.InsertFolder", {{"NewFolderName", "Old"}, {"ParentFolderIDStr", "null"}});
  auto& db = server().db();
  const bool lite = GetParam() == orv::test::Backend::SQLite;
  // Imitates an unnumbered row by giving it a negative sequence.
  if (!lite)
    db.runScript(
        "INSERT INTO ConfigChangeRows (Sequence, TableName, Action, RowKey) "
        "VALUES (-12345, 'EMFolders', 'insert', '99')");
  // Fills the log with entries 2 to 10239 directly, sparing some ten thousand calls. They get no
  // rows in ConfigChangeRows.
  db.runScript(
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10239) "
      "INSERT INTO ConfigChangeLog (Sequence, Area, FunctionName, ChangedAt) "
      "SELECT i, 'EM.Folders', 'EM.Folders.InsertFolder', 'x' FROM n");
  // PostgreSQL numbers changes from a sequence that the direct insert did not advance. After
  // setval to 10239 the next value is 10240.
  if (!lite) db.runScript("SELECT setval('configchangeseq', 10239)");
  call("EM.Folders.InsertFolder", {{"NewFolderName", "New"}, {"ParentFolderIDStr", "null"}});
  ASSERT_EQ(sequence(), 10240);  // a trimming number: 240 and below go
  // Only the row of change 10240 is left: those of change 1 and, on PostgreSQL, of -12345 are
  // gone, and the filler entries never had one.
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM ConfigChangeRows"), 1);
  const std::string gone =
      "Change 1 is not kept (it is older than the history, or was never made).";
  EXPECT_EQ(error("Config.Undo", {{"Sequence", 1}}), gone);
  EXPECT_EQ(error("Config.GetChangeRows", {{"Sequence", 1}}), gone);
  EXPECT_EQ(rows(call("Config.GetChangeRows", {{"Sequence", 10240}})).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, ConfigHistory, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

// Two servers on one store: one undoes the other's change, and the first hears of it.
TEST(ConfigHistoryPostgreSQL, AnUndoOnOneServerWakesTheOther) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  // Declared before the servers, so it is destroyed after them and the database outlasts their use
  // of it.
  orv::test::TempPgDatabase db;
  // Connects a client and switches that server to the shared store; both servers must do this
  // before the first change.
  auto start = [&](orv::test::ServerProcess& p) {
    auto c = p.connect();
    c->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
    return c;
  };
  orv::test::ServerProcess a({{"-orvchild"}, {{"ORV5_CONFIG_DSN", db.conninfo()}}, {}, true});
  orv::test::ServerProcess b({{"-orvchild"}, {{"ORV5_CONFIG_DSN", db.conninfo()}}, {}, true});
  auto clientA = start(a), clientB = start(b);
  clientA->call("EM.Folders.InsertFolder",
                {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}});
  // A connection of its own, because the waiting call occupies it until an answer comes.
  auto waiter = a.connect();
  // Since is 1, so change 2 answers the call whether the wait begins before or after the undo, and
  // the test does not depend on timing. TimeoutMs also limits how long the future's destructor can
  // block if an assertion fails first.
  auto woken = std::async(std::launch::async, [&] {
    return waiter->call("Config.WaitForChanges", {{"Since", 1}, {"TimeoutMs", 20'000}});
  });
  EXPECT_EQ(clientB->call("Config.Undo", {{"Sequence", 1}}), 2);
  ASSERT_EQ(woken.wait_for(orv::test::kEventBound), std::future_status::ready);
  const json::value changes = woken.get();
  ASSERT_EQ(changes.at("rows").as_array().size(), 1u);
  EXPECT_EQ(changes.at("rows").at(0).at("Function"), "Config.Undo");
  EXPECT_EQ(changes.at("rows").at(0).at("Sequence"), 2);
  // Server a must read the folder as gone, not just report that a change happened.
  EXPECT_EQ(clientA->call("EM.Folders.LoadFolders").at("rows").as_array().size(), 0u);
  const json::value h = clientA->call("Config.GetHistory");
  // Index 0 is the undo, change 2; index 1 is the insert it undid.
  EXPECT_EQ(h.at("rows").at(1).at("UndoneBy"), 2);
}

}  // namespace
