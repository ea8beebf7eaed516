// Registered servers and the EM folder tree they are filed in, and what deleting a
// server takes along with it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "rpc/value.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;
using orv::test::fieldTypes;
using orv::test::memo;

// Drives the server registry and its folder tree through the server's own calls and checks the
// results by loading them back, going to the database directly where no call shows a row or can
// produce the state needed. The first two tests build up state step by step, so a later check
// often depends on the folder, position or attributes left by an earlier call. The last one fills
// the same set of rows for two servers, deletes one server and counts what is left for both.
constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kS2 = "{22222222-2222-2222-2222-222222222222}";

class EMServers : public BothBackends {
 protected:
  // Loads the whole list afresh on each call, so the row shows what is stored at that moment. For
  // an unknown ID the test is marked failed but goes on with an empty object, on which a following
  // at() throws.
  json::object serverRow(const std::string& id) {
    json::value all = call("EM.Servers.LoadServers");
    for (const auto& r : rows(all))
      if (r.at("ServerID") == id.c_str()) return r.as_object();
    ADD_FAILURE() << "no server " << id;
    return {};
  }
};

TEST_P(EMServers, SaveLoadAndFileServers) {
  json::value empty = call("EM.Servers.LoadServers");
  // The field types are described even when there are no rows, and their order counts too.
  EXPECT_EQ(fieldTypes(empty), (std::vector<int64_t>{35, 4, 24, 24, 24, 1, 39, 39, 42, 4}));
  EXPECT_TRUE(rows(empty).empty());

  int64_t prod =
      call("EM.Folders.InsertFolder", {{"NewFolderName", "Prod"}, {"ParentFolderIDStr", "null"}})
          .as_int64();
  // A GUID in small letters without braces is stored in the canonical form.
  call("EM.Servers.SaveServer", {{"ID", "11111111-1111-1111-1111-111111111111"},
                                 {"FolderIDStr", std::to_string(prod)},
                                 {"aSERVERTYPE", 7},
                                 {"aSERVERALIAS", "O'Neil's box"},
                                 {"aHOST", "db.example"},
                                 {"aUSERNAME", "sa"},
                                 {"aPASSWORD", "p'w"},
                                 {"aADDATTRIBUTES", "a=1\r\nb='2'"},
                                 {"aTREEATTRIBUTES", "open"}});
  // Saved second but with type 3 against 7, so the sorted list has to put it first. Only the alias
  // is given; the other attributes are left out.
  call("EM.Servers.SaveServer",
       {{"ID", kS2}, {"FolderIDStr", "NULL"}, {"aSERVERTYPE", 3}, {"aSERVERALIAS", "two"}});

  json::value all = call("EM.Servers.LoadServers");
  // An assertion that stops the test, because the rows are indexed right below.
  ASSERT_EQ(rows(all).size(), 2u);
  EXPECT_EQ(rows(all)[0].at("ServerID"), kS2);  // sorted by server type
  // A null folder arrives as absent keys.
  EXPECT_FALSE(rows(all)[0].as_object().contains("FolderID"));
  json::object s1 = rows(all)[1].as_object();
  EXPECT_EQ(s1.at("ServerID"), kS1);
  EXPECT_EQ(s1.at("ServerType"), 7);
  EXPECT_EQ(s1.at("ServerAlias"), "O'Neil's box");
  EXPECT_EQ(s1.at("Password"), "p'w");
  // The two attribute texts are compared in the form memo() gives them, while alias and password
  // come back as plain text.
  EXPECT_EQ(s1.at("AddAttributes"), memo("a=1\r\nb='2'").c_str());
  EXPECT_EQ(s1.at("TreeAttributes"), memo("open").c_str());
  EXPECT_EQ(s1.at("FolderID"), prod);
  EXPECT_EQ(s1.at("Pos"), 0);

  // Saving again updates the row and re-files the server without its position.
  call("EM.Servers.SavePosition", {{"Position", 5}, {"ID", kS1}});
  // Proves that 5 was stored; without this the 0 expected after the next save could simply be the
  // old value.
  EXPECT_EQ(serverRow(kS1).at("Pos"), 5);
  call("EM.Servers.SaveServer",
       {{"ID", kS1}, {"FolderIDStr", 0}, {"aSERVERTYPE", 7}, {"aSERVERALIAS", "renamed"}});
  s1 = serverRow(kS1);
  EXPECT_EQ(s1.at("ServerAlias"), "renamed");
  // Folder 0 arrives as a value, unlike the null folder above, whose key is absent.
  EXPECT_EQ(s1.at("FolderID"), 0);
  EXPECT_EQ(s1.at("Pos"), 0);
  // One row for each server: the server with the null folder has one as well, and a second save
  // that inserted instead of replacing would make it 3.
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM ServerInFolder"), 2);

  // SaveToFolder moves a server and resets its position, or files one that has no row.
  call("EM.Servers.SavePosition", {{"Position", 9}, {"ID", kS1}});
  call("EM.Servers.SaveToFolder", {{"ID", kS1}, {"FolderID", prod}});
  EXPECT_EQ(serverRow(kS1).at("Pos"), 0);
  EXPECT_EQ(serverRow(kS1).at("FolderID"), prod);
  // Removes the filing row behind the server's back to get a server that is filed nowhere. It must
  // still be loaded, only without a position.
  server().db().execute("DELETE FROM ServerInFolder WHERE ServerID = :id", {{"id", kS2}});
  EXPECT_FALSE(serverRow(kS2).contains("Pos"));
  call("EM.Servers.SaveToFolder", {{"ID", kS2}, {"FolderID", prod}});
  EXPECT_EQ(serverRow(kS2).at("FolderID"), prod);

  // A folder that does not exist is refused and nothing changes.
  EXPECT_NE(error("EM.Servers.SaveToFolder", {{"ID", kS2}, {"FolderID", 999}}), "");
  // Saving touches both the server and its filing, so folder and alias are both checked
  // afterwards: neither part may survive the refusal.
  EXPECT_NE(error("EM.Servers.SaveServer", {{"ID", kS2}, {"FolderIDStr", "999"}}), "");
  EXPECT_EQ(serverRow(kS2).at("FolderID"), prod);
  EXPECT_EQ(serverRow(kS2).at("ServerAlias"), "two");
}

TEST_P(EMServers, FolderTreeOrderRenameMoveAndDelete) {
  auto insert = [&](const std::string& name, const std::string& parent) {
    return call("EM.Folders.InsertFolder", {{"NewFolderName", name}, {"ParentFolderIDStr", parent}})
        .as_int64();
  };
  int64_t a = insert("A", "null");
  int64_t b = insert("B's", std::to_string(a));
  int64_t c = insert("C", "0");
  EXPECT_NE(a, b);
  // A parent that does not exist is named (not the schema's raw refusal), nothing made.
  EXPECT_EQ(
      error("EM.Folders.InsertFolder", {{"NewFolderName", "X"}, {"ParentFolderIDStr", "999"}}),
      "There is no EM folder 999 to create the new folder in (ParentFolderIDStr).");
  call("EM.Folders.SavePosition", {{"Position", 2}, {"ID", a}});
  call("EM.Folders.SavePosition", {{"Position", 1}, {"ID", c}});

  // Sorted by position over the whole tree: parents interleave; folder 0 never shows.
  json::value folders = call("EM.Folders.LoadFolders");
  EXPECT_EQ(fieldTypes(folders), (std::vector<int64_t>{14, 24, 42, 4, 39}));
  ASSERT_EQ(rows(folders).size(), 3u);
  EXPECT_EQ(rows(folders)[0].at("FolderID"), b);
  EXPECT_EQ(rows(folders)[0].at("FolderName"), "B's");
  EXPECT_EQ(rows(folders)[0].at("ParentFolder"), a);
  EXPECT_EQ(rows(folders)[1].at("FolderID"), c);
  EXPECT_EQ(rows(folders)[1].at("ParentFolder"), 0);
  EXPECT_EQ(rows(folders)[2].at("FolderID"), a);
  EXPECT_FALSE(rows(folders)[2].as_object().contains("ParentFolder"));
  EXPECT_FALSE(rows(folders)[2].as_object().contains("TreeAttributes"));

  call("EM.Folders.RenameFolder", {{"NewFolderName", "It's C"}, {"ID", c}});
  call("EM.Folders.MoveFolder", {{"ParentFolderIDStr", std::to_string(a)}, {"ID", c}});
  folders = call("EM.Folders.LoadFolders");
  EXPECT_EQ(rows(folders)[1].at("FolderName"), "It's C");
  EXPECT_EQ(rows(folders)[1].at("ParentFolder"), a);
  EXPECT_EQ(rows(folders)[1].at("Pos"), 1);  // a move keeps the position
  // Under itself or its own subfolder a folder would drop out of the tree.
  for (int64_t target : {a, c})
    EXPECT_EQ(
        error("EM.Folders.MoveFolder", {{"ParentFolderIDStr", std::to_string(target)}, {"ID", a}}),
        "Cannot move folder " + std::to_string(a) + " into itself or one of its subfolders.");

  // Visual state only inside a configuration transaction; a rollback undoes both writes.
  call("EM.Servers.SaveServer",
       {{"ID", kS1}, {"FolderIDStr", std::to_string(b)}, {"aTREEATTRIBUTES", "before"}});
  call("Config.StartTransaction");
  call("EM.Folders.SaveVisualState", {{"ID", a}, {"aTREEATTRIBUTES", "x"}});
  call("EM.Folders.SaveVisualState", {{"ID", a}, {"aTREEATTRIBUTES", "y"}});
  call("EM.Servers.SaveVisualState", {{"ID", kS1}, {"aTREEATTRIBUTES", "after"}});
  call("Config.RollbackTransaction");
  EXPECT_FALSE(rows(call("EM.Folders.LoadFolders"))[2].as_object().contains("TreeAttributes"));
  EXPECT_EQ(serverRow(kS1).at("TreeAttributes"), memo("before").c_str());
  call("Config.StartTransaction");
  call("EM.Folders.SaveVisualState", {{"ID", a}, {"aTREEATTRIBUTES", "y"}});
  call("Config.CommitTransaction");
  EXPECT_EQ(rows(call("EM.Folders.LoadFolders"))[2].at("TreeAttributes"), memo("y").c_str());

  // A folder with subfolders stays; deleting a leaf sends its servers to the top level.
  EXPECT_EQ(error("EM.Folders.DeleteFolder", {{"ID", a}}),
            "Cannot delete folder " + std::to_string(a) + ": it still holds subfolders.");
  EXPECT_EQ(rows(call("EM.Folders.LoadFolders")).size(), 3u);
  call("EM.Folders.DeleteFolder", {{"ID", b}});
  EXPECT_EQ(serverRow(kS1).at("FolderID"), 0);
  // An absent ID addresses folder 0, the top level, which is not a folder to delete.
  call("EM.Folders.DeleteFolder");
  EXPECT_TRUE(server().db().exists("SELECT 1 FROM EMFolders WHERE FolderID = 0"));
  call("EM.Folders.DeleteFolder", {{"ID", c}});
  call("EM.Folders.DeleteFolder", {{"ID", a}});
  EXPECT_TRUE(rows(call("EM.Folders.LoadFolders")).empty());
}

// Deleting a registered server removes everything that belongs to it and leaves the
// other server's rows alone.
TEST_P(EMServers, DeletingAServerTakesItsConnectionsFavouritesAndProjectsAlong) {
  // Both servers get identical rows, down to connection ID 1, so a delete that matched on that ID
  // without the server would also hit the second server and show in its counts.
  for (const char* s : {kS1, kS2}) {
    call("EM.Servers.SaveServer", {{"ID", s}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 1}});
    call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", s}, {"Database", "db"}});
    call("EM.Con.ServerDBSave", {{"ServerID", s}, {"DatabaseName", "side"}});
    call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", s}});
    int64_t cf =
        call("EM.ConFolders.Insert", {{"NewFolderName", "cf"}, {"ServerID", s}}).as_int64();
    // Files the connection in the folder just created, whose ID is passed as text.
    call("EM.ConFolders.AddConnection", {{"ITEM_TYPE", "REGDB"},
                                         {"FolderIDStr", std::to_string(cf)},
                                         {"ServerID", s},
                                         {"ConnectionID", 1}});
    for (const char* kind : {"CONTEMPLATE", "REGDB"})
      call("EM.FavCon.SaveConnection",
           {{"ItemType", kind}, {"ServerID", s}, {"ItemID", 1}, {"FolderID", 1}});
    // This kind of favourite is addressed by database name, the "side" saved above, where the
    // other two use a number.
    call("EM.FavCon.SaveConnection",
         {{"ItemType", "SERVERDB"}, {"ServerID", s}, {"ItemID", "side"}, {"FolderID", 1}});
    call("EM.Backup.Save", {{"ID", "null"}, {"ServerID", s}});
    call("EM.Restore.Save", {{"ID", "null"}, {"ServerID", s}});
  }
  call("EM.Servers.DeleteServer", {{"ID", kS1}});

  auto& db = server().db();
  // Each table listed needs a ServerID column and exactly one row per server from the loop above.
  // A table added here needs a call there that fills it.
  for (const char* table :
       {"RegisteredServers", "ServerInFolder", "DatabaseFolders", "RegisteredDatabases",
        "RegisteredDatabaseOptions", "ServerSideDatabaseOptions", "ConnectionTemplateOptions",
        "FavConnectionTemplates", "FavRegisteredDatabases", "FavServerSideDatabases",
        "BackupProjects", "RestoreProjects"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; the ID is bound.
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table + " WHERE ServerID = :id";
    EXPECT_EQ(db.queryInt(sql, {{"id", kS1}}), 0) << table;
    // Without this check a table that was never filled would pass the count of 0.
    EXPECT_EQ(db.queryInt(sql, {{"id", kS2}}), 1) << table;
  }
  // Three favourites were saved for each server, two by number and one by name, so 3 of 6 remain.
  EXPECT_EQ(rows(call("EM.FavCon.LoadConnections")).size(), 3u);
  EXPECT_EQ(rows(call("EM.Backup.LoadItems")).size(), 1u);
}

// Runs each test once for every entry of kAllBackends, with backendName supplying the name suffix.
INSTANTIATE_TEST_SUITE_P(Both, EMServers, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
