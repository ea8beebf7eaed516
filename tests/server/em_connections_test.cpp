// The connections of a registered server (registered databases, server-side databases,
// connection templates) and the connection folders they are filed in.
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

// Drives the connection and folder calls of a running server and checks the datasets they return,
// together with row counts read straight from its database. The fixture registers two servers of
// different type, and each test then creates its own connections and refers to them by the numbers
// it expects to be given, starting from 1. The tests therefore depend on a database that holds no
// connections at the start. Refusals are checked by comparing a text of all four loads taken
// before and after the refused calls.
constexpr const char* kS1 = "{11111111-1111-1111-1111-111111111111}";
constexpr const char* kS2 = "{22222222-2222-2222-2222-222222222222}";

class EMConnections : public BothBackends {
 protected:
  // The servers have to exist before any connection is saved, because a save that names an
  // unregistered server is refused. The types 4 and 9 differ, so the ServerType in a loaded row
  // shows which of the two servers it was taken from.
  void SetUp() override {
    BothBackends::SetUp();
    call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 4}});
    call("EM.Servers.SaveServer", {{"ID", kS2}, {"FolderIDStr", "0"}, {"aSERVERTYPE", 9}});
  }
  // Dereferences the result unchecked, so the statement must return a row. SELECT COUNT(*) does so
  // even for an empty table, where it gives 0.
  int64_t count(const std::string& sql) { return *server().db().queryInt(sql); }
  // Everything the three loads return, to show that a refused call changed nothing.
  std::string loads() {
    // Loaded rows carry DatabaseFolderID, so a connection filed in another folder changes this
    // text too. Favourites are not part of it. Two results are equal only if the rows also come
    // back in the same order.
    return json::serialize(call("EM.Con.DBRegLoadItems")) +
           json::serialize(call("EM.Con.ServerDBLoadItems")) +
           json::serialize(call("EM.Con.TemplateLoadItems")) +
           json::serialize(call("EM.ConFolders.LoadFolders"));
  }
};

TEST_P(EMConnections, SaveAndLoadTheThreeKinds) {
  json::value reg = call("EM.Con.DBRegLoadItems");
  // The types are compared in column order while no row exists, so an empty dataset must still
  // describe its fields.
  EXPECT_EQ(fieldTypes(reg), (std::vector<int64_t>{35, 4, 24, 24, 3, 24, 24, 39, 42, 39, 42}));
  EXPECT_TRUE(rows(reg).empty());
  EXPECT_EQ(fieldTypes(call("EM.Con.ServerDBLoadItems")),
            (std::vector<int64_t>{35, 4, 24, 24, 24, 39, 42, 39, 42}));
  EXPECT_EQ(fieldTypes(call("EM.Con.TemplateLoadItems")),
            (std::vector<int64_t>{35, 4, 3, 24, 24, 39, 42, 42}));

  // Registered databases are numbered per server.
  json::object first{{"IDStr", "null"},          {"ServerID", kS1},
                     {"Database", "/data/a.db"}, {"DisplayName", "A's"},
                     {"Username", "u"},          {"Password", "p'1"},
                     {"RegOptions", "x=1\r\ny"}, {"DBDescription", "first"}};
  // "null" asks for a new entry and the call returns the number it was given. Server kS1 hands out
  // 1 and 2, then kS2 begins at 1 again, so a number identifies a database only together with its
  // ServerID.
  EXPECT_EQ(call("EM.Con.RegDBSave", first), 1);
  EXPECT_EQ(call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}}), 2);
  EXPECT_EQ(call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS2}}), 1);
  reg = call("EM.Con.DBRegLoadItems");
  ASSERT_EQ(rows(reg).size(), 3u);
  json::object a;
  // Both servers have a database 1, so the server and the number must both match. The search
  // assumes no row order. If nothing matches, a stays empty and the first at() below throws, which
  // fails the test.
  for (const auto& r : rows(reg))
    if (r.at("serverid") == kS1 && r.at("DatabaseID") == 1) a = r.as_object();
  EXPECT_EQ(a.at("ServerType"), 4);
  EXPECT_EQ(a.at("DisplayName"), "A's");
  EXPECT_EQ(a.at("DatabaseName"), "/data/a.db");
  EXPECT_EQ(a.at("DBPassword"), "p'1");
  EXPECT_EQ(a.at("DBUsername"), "u");
  // The two long texts are compared in the form memo() builds, while the fields above come back as
  // plain strings.
  EXPECT_EQ(a.at("RegOptions"), memo("x=1\r\ny").c_str());
  EXPECT_EQ(a.at("DBDescription"), memo("first").c_str());
  // A field without a value is left out of the row altogether. A newly saved database is in no
  // folder, so it has no DatabaseFolderID key; folderOf in the folder test relies on this.
  EXPECT_FALSE(a.contains("NavProjectID"));
  EXPECT_FALSE(a.contains("DatabaseFolderID"));

  // Saving with its number (digits sent as a JSON number) updates it and returns it.
  first["IDStr"] = 1;
  first["DisplayName"] = "A again";
  EXPECT_EQ(call("EM.Con.RegDBSave", first), 1);
  // The three new entries made one row in each table, and the update must add to neither, so both
  // counts stay at 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabases"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabaseOptions"), 3);

  EXPECT_EQ(call("EM.Con.TemplateSave", {{"IDStr", "null"},
                                         {"ServerID", kS2},
                                         {"Username", "t"},
                                         {"Password", "tp"},
                                         {"RegOptions", "o"}}),
            1);
  // This save sends no Password, and the row below then has an empty one instead of "tp". A save
  // replaces the whole entry: what is not sent is cleared, not kept.
  EXPECT_EQ(call("EM.Con.TemplateSave", {{"IDStr", "1"}, {"ServerID", kS2}, {"Username", "t2"}}),
            1);
  json::value templates = call("EM.Con.TemplateLoadItems");
  ASSERT_EQ(rows(templates).size(), 1u);
  EXPECT_EQ(rows(templates)[0].at("ServerType"), 9);
  EXPECT_EQ(rows(templates)[0].at("DBUsername"), "t2");
  EXPECT_EQ(rows(templates)[0].at("DBPassword"), "");

  // A server-side database is keyed by its name: a second save updates it.
  for (const char* user : {"first", "second"})
    call("EM.Con.ServerDBSave", {{"ServerID", kS1},
                                 {"DatabaseName", "O'Brien's db"},
                                 {"Username", user},
                                 {"DBDescription", "d"}});
  json::value side = call("EM.Con.ServerDBLoadItems");
  // Two saves under one name leave one row, and it carries the user name of the second. The
  // apostrophes in the name must survive both the saving and the matching.
  ASSERT_EQ(rows(side).size(), 1u);
  EXPECT_EQ(rows(side)[0].at("DatabaseName"), "O'Brien's db");
  EXPECT_EQ(rows(side)[0].at("DBUsername"), "second");
  EXPECT_EQ(rows(side)[0].at("ServerType"), 4);

  // Refused saves change nothing: a number that names no entry, a server that is not
  // registered.
  const std::string before = loads();
  // The text is a well-formed GUID, so it is the missing registration that gets the calls refused
  // and not the format of the parameter.
  const char* unknown = "{33333333-3333-3333-3333-333333333333}";
  EXPECT_EQ(error("EM.Con.RegDBSave", {{"IDStr", "7"}, {"ServerID", kS1}}),
            std::string("Registered database 7 of server ") + kS1 + " does not exist.");
  EXPECT_EQ(error("EM.Con.TemplateSave", {{"IDStr", "7"}, {"ServerID", kS1}}),
            std::string("Connection template 7 of server ") + kS1 + " does not exist.");
  // error() gives an empty text when a call succeeds, so these three lines ask only for some
  // failure and leave its wording open.
  EXPECT_NE(error("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", unknown}}), "");
  EXPECT_NE(error("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", unknown}}), "");
  EXPECT_NE(error("EM.Con.ServerDBSave", {{"ServerID", unknown}, {"DatabaseName", "x"}}), "");
  EXPECT_EQ(loads(), before);
}

TEST_P(EMConnections, DeleteItemByKindWord) {
  // Two rounds over two servers give each server the databases 1 and 2 and the templates 1 and 2,
  // which makes four rows of each kind. The counts below start from that 4.
  for (int i = 0; i < 2; ++i) {
    for (const char* s : {kS1, kS2}) {
      call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", s}});
      call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", s}});
    }
  }
  call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "it's"}});
  // The two names differ only in the apostrophe, so a delete that dropped or mangled it would hit
  // the wrong entry.
  call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "its"}});
  call("EM.FavCon.SaveConnection",
       {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", 1}});

  // The kind word must match exactly; nothing runs otherwise.
  const std::string before = loads();
  // The words cover wrong case, a trailing blank, a blank inside and a mere beginning of
  // ALL_DB_OPTIONS; the empty one stands for a missing key. ID 1 and the name "its" both exist on
  // kS1, so a looser match would delete something and show up in loads().
  for (const char* kind : {"", "regdb", "Template", "REGDB ", "SERVER DB", "ALL"}) {
    json::object params{{"ServerID", kS1}, {"ID", 1}, {"DBName", "its"}};
    if (*kind) params["ITEM_TYPE"] = kind;
    EXPECT_EQ(error("EM.Con.DeleteItem", params),
              "No ITEM_TYPE recognized in funcEMConDeleteExecute.")
        << '"' << kind << '"';
  }
  EXPECT_EQ(loads(), before);

  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kS1}, {"ID", 2}});
  // Four templates become three: kS2 also has a template 2, and it must stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ConnectionTemplateOptions"), 3);
  // The favourite of a deleted registered database goes with it.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "REGDB"}, {"ServerID", kS1}, {"ID", 1}});
  // Only database 1 of kS1 is gone, although kS2 has a database 1 as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabases"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM FavRegisteredDatabases"), 0);
  // An absent ID reads as 0 and matches nothing.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "REGDB"}, {"ServerID", kS1}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabases"), 3);
  // The name is matched exactly, quote included.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kS1}, {"DBName", "it's"}});
  json::value side = call("EM.Con.ServerDBLoadItems");
  ASSERT_EQ(rows(side).size(), 1u);
  EXPECT_EQ(rows(side)[0].at("DatabaseName"), "its");
  // All registered databases of one server, with their options; nothing else.
  call("EM.Con.DeleteItem", {{"ITEM_TYPE", "ALL_DB_OPTIONS"}, {"ServerID", kS2}});
  // The three databases left were number 2 of kS1 and both of kS2, so one remains. Despite the
  // kind word, the rows in RegisteredDatabases go as well as their options, while templates and
  // server-side databases are untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabases"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM RegisteredDatabaseOptions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ConnectionTemplateOptions"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM ServerSideDatabaseOptions"), 1);
}

TEST_P(EMConnections, ConnectionFoldersFileAndRelease) {
  call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}});
  call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS1}});
  call("EM.Con.ServerDBSave", {{"ServerID", kS1}, {"DatabaseName", "it's"}});

  int64_t f1 =
      call("EM.ConFolders.Insert", {{"NewFolderName", "Bob's"}, {"ServerID", kS1}}).as_int64();
  int64_t f2 =
      call("EM.ConFolders.Insert", {{"NewFolderName", "two"}, {"ServerID", kS2}}).as_int64();
  int64_t f3 =
      call("EM.ConFolders.Insert", {{"NewFolderName", "three"}, {"ServerID", kS1}}).as_int64();
  // New folders have no parent and position 0; the load sorts by position only, so the
  // folders of both servers interleave.
  server().db().execute("UPDATE DatabaseFolders SET Pos = 2 WHERE FolderID = :id", {{"id", f1}});
  // The positions are now f2 = 0, f3 = 1 and f1 = 2, so the load must return f2, f3, f1 and not
  // the order of creation.
  server().db().execute("UPDATE DatabaseFolders SET Pos = 1 WHERE FolderID = :id", {{"id", f3}});
  json::value folders = call("EM.ConFolders.LoadFolders");
  EXPECT_EQ(fieldTypes(folders), (std::vector<int64_t>{14, 24, 42, 4, 35}));
  ASSERT_EQ(rows(folders).size(), 3u);
  EXPECT_EQ(rows(folders)[0].at("FolderID"), f2);
  EXPECT_EQ(rows(folders)[0].at("ServerID"), kS2);
  EXPECT_EQ(rows(folders)[0].at("Pos"), 0);
  EXPECT_FALSE(rows(folders)[0].as_object().contains("ParentFolder"));
  EXPECT_EQ(rows(folders)[1].at("FolderID"), f3);
  EXPECT_EQ(rows(folders)[2].at("FolderName"), "Bob's");
  call("EM.ConFolders.RenameFolder", {{"NewFolderName", "Al's"}, {"ID", f1}});
  // The renamed folder is still the third row, so renaming leaves its position alone.
  EXPECT_EQ(rows(call("EM.ConFolders.LoadFolders"))[2].at("FolderName"), "Al's");

  // Filing: TEMPLATE and REGDB take "ConnectionID", SERVERDB takes "DBName" only.
  auto file = [&](const char* kind, const std::string& folder, json::object key) {
    // key is a copy, so the shared parameters can be added without touching the caller's object.
    // The folder travels as text because "null" is a valid value for it.
    key["ITEM_TYPE"] = kind;
    key["FolderIDStr"] = folder;
    key["ServerID"] = kS1;
    call("EM.ConFolders.AddConnection", key);
  };
  file("TEMPLATE", std::to_string(f1), {{"ConnectionID", 1}, {"DBName", "it's"}});
  file("REGDB", std::to_string(f1), {{"ConnectionID", 1}});
  // The ConnectionID sent here is also the number of the template and of the registered database.
  // If it counted for SERVERDB, one of them would move from f1 to f3, and the checks below would
  // fail.
  file("SERVERDB", std::to_string(f3), {{"ConnectionID", 1}, {"DBName", "it's"}});
  auto folderOf = [&](const char* method) {
    json::value ds = call(method);
    // Only the first row is read, which is enough while there is one connection of each kind;
    // at(0) throws if there is none. A missing key becomes -1, meaning no folder.
    const json::object& row = rows(ds).at(0).as_object();
    return row.contains("DatabaseFolderID") ? row.at("DatabaseFolderID").as_int64() : -1;
  };
  EXPECT_EQ(folderOf("EM.Con.TemplateLoadItems"), f1);
  EXPECT_EQ(folderOf("EM.Con.DBRegLoadItems"), f1);
  EXPECT_EQ(folderOf("EM.Con.ServerDBLoadItems"), f3);

  // Refused: an unknown kind word, a folder that does not exist. Nothing changes.
  const std::string before = loads();
  // "CONTEMPLATE" is the word the favourites use for a template, but here the word is TEMPLATE.
  // The folder "null" is valid, so an accepted kind could take a connection out of f1 and change
  // loads().
  for (const char* kind : {"regdb", "CONTEMPLATE", "", "SERVERDB2"}) {
    json::object params{{"FolderIDStr", "null"}, {"ServerID", kS1}, {"ConnectionID", 1}};
    if (*kind) params["ITEM_TYPE"] = kind;
    EXPECT_EQ(error("EM.ConFolders.AddConnection", params),
              "No ITEM_TYPE recognized in funcEMConFolderAddConnectionExecute.");
  }
  // Kind, server and connection are valid, so only folder 999 can be the reason. The database must
  // stay in f1.
  EXPECT_NE(
      error(
          "EM.ConFolders.AddConnection",
          {{"ITEM_TYPE", "REGDB"}, {"FolderIDStr", "999"}, {"ServerID", kS1}, {"ConnectionID", 1}}),
      "");
  EXPECT_EQ(loads(), before);

  // "null" takes a connection out of its folder.
  file("TEMPLATE", "null", {{"ConnectionID", 1}});
  EXPECT_EQ(folderOf("EM.Con.TemplateLoadItems"), -1);

  // Deleting a folder releases its connections to no folder; one with subfolders stays.
  int64_t child = *server().db().queryInt(
      "INSERT INTO DatabaseFolders (FolderName, ParentFolder, ServerID) VALUES ('c', :p, :s) "
      "RETURNING FolderID",
      {{"p", f3}, {"s", kS1}});
  EXPECT_EQ(
      error("EM.ConFolders.DeleteFolder", {{"ID", f3}}),
      "Cannot delete connection folder " + std::to_string(f3) + ": it still holds subfolders.");
  // The refused delete must not have released the connections of f3 already.
  EXPECT_EQ(folderOf("EM.Con.ServerDBLoadItems"), f3);
  // The child has to go first, as f3 is refused while it holds a subfolder. f1 has none, so its
  // place in the order is free.
  call("EM.ConFolders.DeleteFolder", {{"ID", child}});
  call("EM.ConFolders.DeleteFolder", {{"ID", f3}});
  call("EM.ConFolders.DeleteFolder", {{"ID", f1}});
  EXPECT_EQ(folderOf("EM.Con.ServerDBLoadItems"), -1);
  EXPECT_EQ(folderOf("EM.Con.DBRegLoadItems"), -1);
  // Only f2 of the other server is left.
  EXPECT_EQ(rows(call("EM.ConFolders.LoadFolders")).size(), 1u);
}

// Runs each test once for every entry of kAllBackends. backendName supplies the suffix of the test
// name, which must be unique for each entry.
INSTANTIATE_TEST_SUITE_P(Both, EMConnections, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
