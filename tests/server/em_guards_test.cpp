// What every enterprise-manager function does before it touches the configuration
// database: the lock (a configuration transaction shuts out loads and own-transaction
// saves; caller's-transaction calls need one), and parameter texts that are checked
// rather than trusted. In every refused case nothing may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/configured_server.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;

// Sends lists of calls that must be refused and proves from a text dump of the configuration
// tables that nothing was changed. seed() first creates entries for one server and keeps their
// numbers, which the call lists then use, so it must run before a list is built. The first two
// tests open a transaction from a second client to show that the lock applies across connections.
// The last one sends malformed or missing parameters and checks which parameter the message names.
constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kS2 = "{22222222-2222-2222-2222-222222222222}";
// Expected when a load or a save with its own transaction arrives while a configuration
// transaction is open.
constexpr const char* kLockHeld = "Cannot acquire a lock when there already is one.";
// Expected when a call that relies on the caller's transaction arrives and none is open.
constexpr const char* kNoLock = "No database lock acquired.";

// snapshot() sees these tables only. A change in any other table goes unnoticed, so a table that
// these functions begin to write has to be added here.
const char* const kTables[] = {"RegisteredServers",
                               "ServerInFolder",
                               "EMFolders",
                               "DatabaseFolders",
                               "RegisteredDatabases",
                               "RegisteredDatabaseOptions",
                               "ServerSideDatabaseOptions",
                               "ConnectionTemplateOptions",
                               "FavFolders",
                               "FavConnectionTemplates",
                               "FavRegisteredDatabases",
                               "FavServerSideDatabases",
                               "BackupProjects",
                               "RestoreProjects"};

class EMGuards : public BothBackends {
 protected:
  // Every server-side row as text, sorted, to compare before and after a refused call.
  std::string snapshot() {
    std::string out;
    for (const char* table : kTables) {
      std::vector<std::string> lines;
      // The table name comes from the fixed list above and is joined into the text, since SQL has
      // no bound parameters for table names. No order is asked for, which is why the lines are
      // sorted afterwards.
      auto rows = server().db().query(std::string("SELECT * FROM ") + table);
      while (rows->next()) {
        std::string line;
        // A NULL is written as "<null>", so a change between NULL and an empty text is not missed.
        for (int i = 0; i < rows->columnCount(); ++i)
          line += (rows->isNull(i) ? std::string("<null>") : std::string(rows->getText(i))) + "|";
        lines.push_back(line);
      }
      std::sort(lines.begin(), lines.end());
      // The heading ties each row to its table, so a row that turned up in another table would
      // change the text.
      out += std::string(table) + ":\n";
      for (const auto& l : lines) out += "  " + l + "\n";
    }
    return out;
  }

  // One of everything for server S1, so that each function below would have work to do.
  void seed() {
    // The server comes first because the connections and projects below refer to it. kS2 is never
    // registered here, so a save that got through for it would add a row.
    call("EM.Servers.SaveServer",
         {{"ID", kS1}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 1}, {"aSERVERALIAS", "one"}});
    // The numbers of folders and of the backup project are kept in members for the call lists.
    // Until seed() has run they are 0 and name nothing.
    emFolder_ =
        call("EM.Folders.InsertFolder", {{"NewFolderName", "f"}, {"ParentFolderIDStr", "null"}})
            .as_int64();
    call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}, {"Database", "db"}});
    call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "side"}});
    call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}});
    conFolder_ =
        call("EM.ConFolders.Insert", {{"NewFolderName", "cf"}, {"ServerID", kS1}}).as_int64();
    favFolder_ = call("EM.FavCon.SaveFolder",
                      {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "ff"}})
                     .as_int64();
    // ItemID 1 is the database saved above, the first of its server. The favourite needs that
    // database and the folder, so it can only be saved after both.
    call("EM.FavCon.SaveConnection",
         {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", favFolder_}});
    backup_ =
        call("EM.Backup.Save", {{"ID", "null"}, {"ServerID", kS1}, {"Database", "db"}}).as_int64();
    call("EM.Restore.Save", {{"ID", "null"}, {"ServerID", kS1}, {"Database", "db"}});
  }

  int64_t emFolder_ = 0, conFolder_ = 0, favFolder_ = 0, backup_ = 0;
};

// One prepared call, so that a test can send the same list several times and name the method when
// a check fails.
struct Call {
  const char* method;
  json::object params;
};

// Covers loads as well as saves and deletes, since an open transaction must keep all of these out.
TEST_P(EMGuards, AConfigurationTransactionShutsOutLoadsAndOwnTransactionCalls) {
  seed();
  // The parameters are copied when the list is built, so the numbers from seed() must be known by
  // now.
  const std::vector<Call> calls = {
      {"EM.Servers.LoadServers", {}},
      {"EM.Servers.SaveServer", {{"ID", kS2}, {"FolderIDStr", "0"}}},
      {"EM.Servers.DeleteServer", {{"ID", kS1}}},
      {"EM.Servers.SavePosition", {{"ID", kS1}, {"Position", 4}}},
      {"EM.Servers.SaveToFolder", {{"ID", kS1}, {"FolderID", emFolder_}}},
      {"EM.Folders.LoadFolders", {}},
      {"EM.Folders.InsertFolder", {{"NewFolderName", "g"}, {"ParentFolderIDStr", "null"}}},
      {"EM.Folders.RenameFolder", {{"ID", emFolder_}, {"NewFolderName", "h"}}},
      {"EM.Folders.MoveFolder", {{"ID", emFolder_}, {"ParentFolderIDStr", "0"}}},
      {"EM.Folders.DeleteFolder", {{"ID", emFolder_}}},
      {"EM.Folders.SavePosition", {{"ID", emFolder_}, {"Position", 4}}},
      {"EM.Con.DBRegLoadItems", {}},
      {"EM.Con.ServerDBLoadItems", {}},
      {"EM.Con.TemplateLoadItems", {}},
      {"EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}}},
      {"EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "other"}}},
      {"EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}}},
      {"EM.Con.DeleteItem", {{"ITEM_TYPE", "ALL_DB_OPTIONS"}, {"ServerID", kS1}}},
      {"EM.ConFolders.LoadFolders", {}},
      {"EM.ConFolders.Insert", {{"NewFolderName", "x"}, {"ServerID", kS1}}},
      {"EM.ConFolders.RenameFolder", {{"ID", conFolder_}, {"NewFolderName", "y"}}},
      {"EM.ConFolders.DeleteFolder", {{"ID", conFolder_}}},
      {"EM.ConFolders.AddConnection",
       {{"ITEM_TYPE", "REGDB"}, {"FolderIDStr", "null"}, {"ServerID", kS1}, {"ConnectionID", 1}}},
      {"EM.FavCon.LoadFolders", {}},
      {"EM.FavCon.LoadConnections", {}},
      {"EM.FavCon.SaveFolder",
       {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "z"}}},
      {"EM.FavCon.SaveConnection",
       {{"ItemType", "SERVERDB"}, {"ServerID", kS1}, {"ItemID", "side"}, {"FolderID", 1}}},
      {"EM.FavCon.DeleteConnection", {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}}},
      {"EM.FavCon.DeleteFolder", {{"ID", favFolder_}}},
      {"EM.Backup.LoadItems", {}},
      {"EM.Backup.Save", {{"ID", "null"}, {"ServerID", kS1}}},
      {"EM.Backup.Delete", {{"ID", backup_}}},
      {"EM.Restore.LoadItems", {}},
      {"EM.Restore.Save", {{"ID", "null"}, {"ServerID", kS1}}},
      {"EM.Restore.Delete", {{"ID", backup_}}},
  };
  // Taken before the transaction begins and compared after it has ended, so neither dump depends
  // on what can be read while it is open.
  const std::string before = snapshot();

  // The transaction belongs to a second client: the lock is the server's, not a client's.
  auto other = server().connect();
  other->call("Config.StartTransaction");
  // The fixture's own client sends these calls while the other one holds the transaction.
  // Comparing with the exact text makes sure the lock is the reason and not, for instance, a
  // parameter.
  for (const Call& c : calls) EXPECT_EQ(error(c.method, c.params), kLockHeld) << c.method;
  // Committing is the stricter check. Anything a refused call had written inside the transaction
  // would now become permanent and show in the snapshot, while a rollback would hide it.
  other->call("Config.CommitTransaction");
  EXPECT_EQ(snapshot(), before);

  // Once the transaction is over, the same calls run.
  call("EM.Servers.LoadServers");
  // This deletes the seeded registered database, so the snapshot must differ. That also shows that
  // snapshot() does notice a change.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "ALL_DB_OPTIONS"}, {"ServerID", kS1}});
  EXPECT_NE(snapshot(), before);
}

// Follows one batch through three situations: no transaction, a transaction rolled back and a
// transaction committed.
TEST_P(EMGuards, CallersTransactionCallsJoinTheOpenTransactionAndVanishOnRollback) {
  seed();
  // The two SaveVisualState calls need the caller's transaction by themselves. SaveConnection does
  // so only with IN_BATCH, which is accepted as the JSON value true and as the text "true".
  const std::vector<Call> batch = {
      {"EM.Servers.SaveVisualState", {{"ID", kS1}, {"aTREEATTRIBUTES", "expanded"}}},
      {"EM.Folders.SaveVisualState", {{"ID", emFolder_}, {"aTREEATTRIBUTES", "collapsed"}}},
      {"EM.FavCon.SaveConnection",
       {{"ItemType", "CONTEMPLATE"},
        {"ServerID", kS1},
        {"ItemID", 1},
        {"FolderID", favFolder_},
        {"IN_BATCH", true}}},
      {"EM.FavCon.SaveConnection",
       {{"ItemType", "serverdb"},
        {"ServerID", kS1},
        {"ItemID", "side"},
        {"FolderID", favFolder_},
        {"Pos", 2},
        {"IN_BATCH", "true"}}},
  };
  const std::string before = snapshot();
  // Without a transaction the calls must not fall back to saving on their own, so the snapshot
  // stays the same.
  for (const Call& c : batch) EXPECT_EQ(error(c.method, c.params), kNoLock) << c.method;
  EXPECT_EQ(snapshot(), before);

  // Calls of two clients gather in one transaction; a rollback takes all of them back.
  auto other = server().connect();
  other->call("Config.StartTransaction");
  // The other client opened the transaction, yet the calls of this one join it.
  for (const Call& c : batch) call(c.method, c.params);
  // A failing call (no such template) leaves the transaction open and the others intact.
  EXPECT_NE(error("EM.FavCon.SaveConnection", {{"ItemType", "CONTEMPLATE"},
                                               {"ServerID", kS1},
                                               {"ItemID", 99},
                                               {"FolderID", favFolder_},
                                               {"IN_BATCH", true}}),
            "");
  // The load is still shut out, which proves that the failed call before it did not end the
  // transaction.
  EXPECT_EQ(error("EM.FavCon.LoadConnections"), kLockHeld);
  other->call("Config.RollbackTransaction");
  // Nothing of the four calls may remain, although each of them succeeded.
  EXPECT_EQ(snapshot(), before);

  // The same batch committed: all of it is there.
  call("Config.StartTransaction");
  for (const Call& c : batch) call(c.method, c.params);
  // Database 42 does not exist. The failure comes after the batch and before the commit, so it
  // must not cost the work already done.
  EXPECT_NE(error("EM.FavCon.SaveConnection", {{"ItemType", "REGDB"},
                                               {"ServerID", kS1},
                                               {"ItemID", 42},
                                               {"FolderID", favFolder_},
                                               {"IN_BATCH", true}}),
            "");
  call("Config.CommitTransaction");
  auto& db = server().db();
  // queryInt gives an optional, and an empty one equals no number, so a missing row fails the
  // check without being dereferenced.
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM FavConnectionTemplates"), 1);
  // Position 2 was sent with IN_BATCH as text, so that form has been saved as well.
  EXPECT_EQ(db.queryInt("SELECT Pos FROM FavServerSideDatabases WHERE DatabaseName = 'side'"), 2);
  // The one row is the favourite from seed(); the refused call for database 42 added none.
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM FavRegisteredDatabases"), 1);
  EXPECT_TRUE(db.exists("SELECT 1 FROM RegisteredServers WHERE TreeAttributes = 'expanded'"));
  EXPECT_TRUE(db.exists("SELECT 1 FROM EMFolders WHERE TreeAttributes = 'collapsed'"));
}

// Checks the parameter texts themselves, with no transaction open, so the lock cannot be the
// reason for a refusal.
TEST_P(EMGuards, BadGuidAndNumberTextsAreRefusedNamingTheParameter) {
  seed();
  struct Case {
    const char* method;
    json::object params;
    const char* parameter;  // the name the message must carry
  };
  // A number must be plain digits or, where a new or absent entry is allowed, "null"; "-1", "1.0"
  // and an empty text are refused. "0; DELETE FROM EMFolders" starts with a valid number, so
  // reading only the leading digits would let it through. "{zzzzzzzz-...}" has the shape of a GUID
  // but not its hexadecimal digits. A parameter that is left out, such as ID in EM.Backup.Save, is
  // refused in the same way.
  const std::vector<Case> cases = {
      {"EM.Servers.SaveServer", {{"ID", "not-a-guid"}, {"FolderIDStr", "0"}}, "ID"},
      {"EM.Servers.SaveServer", {{"ID", kS2}, {"FolderIDStr", ""}}, "FolderIDStr"},
      {"EM.Servers.SaveServer",
       {{"ID", kS2}, {"FolderIDStr", "0; DELETE FROM EMFolders"}},
       "FolderIDStr"},
      {"EM.Servers.DeleteServer", {{"ID", "' OR 1=1 --"}}, "ID"},
      {"EM.Servers.SavePosition", {{"ID", ""}, {"Position", 1}}, "ID"},
      {"EM.Folders.InsertFolder", {{"NewFolderName", "x"}}, "ParentFolderIDStr"},
      {"EM.Folders.MoveFolder",
       {{"ID", 1}, {"ParentFolderIDStr", "1 OR 1=1"}},
       "ParentFolderIDStr"},
      {"EM.Con.RegDBSave", {{"IDStr", ""}, {"ServerID", kS1}}, "IDStr"},
      {"EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", "{1111}"}}, "ServerID"},
      {"EM.Con.TemplateSave", {{"IDStr", "-1"}, {"ServerID", kS1}}, "IDStr"},
      {"EM.Con.ServerDBSave", {{"DatabaseName", "x"}}, "ServerID"},
      {"EM.Con.DeleteItem", {{"ITEM_TYPE", "ALL_DB_OPTIONS"}, {"ServerID", "x"}}, "ServerID"},
      {"EM.ConFolders.Insert", {{"NewFolderName", "x"}, {"ServerID", "g"}}, "ServerID"},
      {"EM.ConFolders.AddConnection",
       {{"ITEM_TYPE", "TEMPLATE"}, {"FolderIDStr", ""}, {"ServerID", kS1}, {"ConnectionID", 1}},
       "FolderIDStr"},
      {"EM.FavCon.SaveFolder", {{"IDStr", "one"}, {"ParentFolderIDStr", "1"}}, "IDStr"},
      {"EM.FavCon.SaveFolder",
       {{"IDStr", "null"}, {"ParentFolderIDStr", "1.0"}},
       "ParentFolderIDStr"},
      {"EM.FavCon.SaveConnection",
       {{"ItemType", "REGDB"}, {"ServerID", ""}, {"ItemID", 1}},
       "ServerID"},
      {"EM.FavCon.DeleteConnection", {{"ItemType", "x"}, {"ServerID", "x"}}, "ServerID"},
      {"EM.Backup.Save", {{"ServerID", kS1}}, "ID"},
      {"EM.Restore.Save",
       {{"ID", "null"}, {"ServerID", "{zzzzzzzz-1111-1111-1111-111111111111}"}},
       "ServerID"},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    std::string message = error(c.method, c.params);
    // The closing quote is part of the search, so a message about "IDStr" does not pass for "ID".
    // The rest of the wording is left open, and the whole message is printed on failure.
    EXPECT_NE(message.find(std::string("Parameter \"") + c.parameter + "\""), std::string::npos)
        << c.method << ": " << message;
  }
  // One comparison after the loop covers all cases: a single row written or deleted by any of them
  // would show here.
  EXPECT_EQ(snapshot(), before);
}

// Every refusal and its message must be the same on each backend, so the whole suite runs once per
// entry of kAllBackends.
INSTANTIATE_TEST_SUITE_P(Both, EMGuards, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
