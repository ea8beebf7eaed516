// The operator's functions: which database is open, a consistent backup, and moving the
// whole configuration between SQLite and PostgreSQL through the export document.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "storage/database.h"
#include "tests/support/configured_server.h"
#include "tests/support/datasets.h"
#include "tests/support/pg.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace {

namespace json = boost::json;
using orv::test::Backend;
using orv::test::BothBackends;
using orv::test::ConfiguredServer;
using orv::test::TempDir;

// Both ids are in capitals, the form an import accepts: the refusal test turns this one into small
// letters and expects an error.
constexpr const char* kS1 = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
constexpr const char* kS2 = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";

// The row is a reference into the dataset, so the dataset has to outlive it. A temporary will do
// only where the row is copied in the same expression. An answer without rows throws here.
const json::object& infoRow(const json::value& ds) {
  return ds.at("rows").as_array().at(0).as_object();
}

// Sorted, because a directory lists its entries in no fixed order. Names with a leading dot are
// included, so a forgotten temporary directory shows up too.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConnectionInfo : public BothBackends {};

TEST_P(ConnectionInfo, BeforeAndAfterSetConnection) {
  // Before: a server that has no database yet answers too.
  orv::test::ServerProcess bare;
  auto client = bare.connect();
  json::object before = infoRow(client->call("Config.GetConnectionInfo"));
  // What is not known is left out of the row altogether, not sent as null.
  EXPECT_FALSE(before.contains("ConfigType"));
  EXPECT_FALSE(before.contains("Location"));
  EXPECT_EQ(before.at("ProcessID"), bare.pid());
  // The client that asks is counted as well.
  EXPECT_EQ(before.at("Clients"), 1);

  // Held in a variable until the end of the test: together with the fixture's own connection it
  // makes the 2 clients expected below.
  auto second = server().connect();
  // The small letters are deliberate: the function is found whatever the case of its name.
  json::value ds = call("config.getconnectioninfo");
  const json::object& after = infoRow(ds);
  EXPECT_EQ(after.at("SchemaVersion"), 205);
  EXPECT_EQ(after.at("ProcessID"), server().process().pid());
  EXPECT_EQ(after.at("Clients"), 2);
  EXPECT_EQ(after.at("ChangeSequence"), 0);
  EXPECT_FALSE(after.at("ServerVersion").as_string().empty());
  // For SQLite the location is the absolute path of the database file. For PostgreSQL it is a
  // connection string, which must show where the database is without giving away the password.
  std::string location(after.at("Location").as_string());
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(after.at("ConfigType"), "EMBEDDED");
    EXPECT_TRUE(location.ends_with("/orv5config.db")) << location;
    EXPECT_EQ(location[0], '/');
  } else {
    EXPECT_EQ(after.at("ConfigType"), "POSTGRESQL");
    EXPECT_NE(location.find("port="), std::string::npos) << location;
    EXPECT_NE(location.find("dbname="), std::string::npos) << location;
    EXPECT_EQ(location.find("password"), std::string::npos) << location;
  }
}

// The status answers while a client holds the lock, for that client and the others alike,
// with everything but the change sequence, which it cannot read then.
TEST_P(ConnectionInfo, AnswersDuringAConfigurationTransaction) {
  // This change outside the transaction takes the change sequence from 0 to 1, so that the value
  // read at the end has something to build on.
  call("EM.Folders.InsertFolder", {{"NewFolderName", "a"}, {"ParentFolderIDStr", "null"}});
  auto holder = server().connect();
  holder->call("Config.StartTransaction");
  auto other = server().connect();
  // Asked on both sides of the lock, since the holder's connection is inside a transaction and the
  // other's is not. The fixture's connection, the holder and the other make 3 clients.
  for (orv::client::RpcClient* asking : {other.get(), holder.get()}) {
    json::value ds = asking->call("Config.GetConnectionInfo");
    const json::object& row = infoRow(ds);
    EXPECT_FALSE(row.contains("ChangeSequence")) << row;
    EXPECT_EQ(row.at("SchemaVersion"), 205);
    EXPECT_EQ(row.at("Clients"), 3);
    EXPECT_FALSE(row.at("Location").as_string().empty());
  }
  // The holder's transaction is intact: it goes on and commits.
  holder->call("EM.Folders.SaveVisualState", {{"ID", 1}, {"aTREEATTRIBUTES", "open"}});
  holder->call("Config.CommitTransaction");
  json::value after = call("Config.GetConnectionInfo");
  // The insert counted 1 and the committed transaction 1 more. Asking for the status in between
  // added nothing.
  EXPECT_EQ(infoRow(after).at("ChangeSequence"), 2);
}

INSTANTIATE_TEST_SUITE_P(Both, ConnectionInfo, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

TEST(Backup, HoldsCommittedDataOnlyWhileATransactionIsOpen) {
  ConfiguredServer server(Backend::SQLite);
  server.call("EM.Folders.InsertFolder",
              {{"NewFolderName", "Prod Ω"}, {"ParentFolderIDStr", "null"}});
  // Another client holds a configuration transaction with a change in it.
  auto other = server.connect();
  other->call("Config.StartTransaction");
  other->call("EM.Folders.SaveVisualState", {{"ID", 1}, {"aTREEATTRIBUTES", "uncommitted"}});

  TempDir out;
  const std::string file = out / "copy.db";
  EXPECT_EQ(server.call("Config.Backup", {{"FILE", file}}), nullptr);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An export is a read like the load functions: it waits for its turn.
  EXPECT_NE(server.error("Config.Export", {{"FILE", out / "e.json"}}).find("lock"),
            std::string::npos);
  other->call("Config.CommitTransaction");

  struct Refusal {
    json::object params;
    const char* says;
  } refusals[] = {
      {{{"FILE", file}}, "already exists"},
      {{{"FILE", "copy2.db"}}, "absolute path"},
      {{}, "No FILE"},
      {{{"FILE", out / "no-such-dir/copy.db"}}, "Cannot create"},
      // The system would act on the name up to the NUL.
      {{{"FILE", std::string(out / "copy.db") + std::string(1, '\0') + "x"}}, "NUL character"},
  };
  for (const Refusal& r : refusals)
    EXPECT_NE(server.error("Config.Backup", r.params).find(r.says), std::string::npos) << r.says;
  // Nothing half-made is left beside the copy.
  EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{"copy.db"});

  // The copy opens as a configuration database of its own and has the committed row only.
  TempDir dir;
  // A copy, not a hard link: the server refuses a database file with other links.
  std::filesystem::copy_file(file, dir / "orv5config.db");
  orv::test::ServerProcess second;
  auto client = second.connect();
  client->call("Config.SetConnection", {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", dir.path()}});
  json::value folders = client->call("EM.Folders.LoadFolders");
  const json::array& rows = ConfiguredServer::rows(folders);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("FolderName"), "Prod Ω");
  EXPECT_FALSE(rows[0].as_object().contains("TreeAttributes"));
}

// The temporary file lives in a private directory of its own beside the target: a name
// of 255 bytes fits, and what a killed backup left is cleaned up by the next one.
TEST(Backup, TemporaryFilesArePrivateAndCleanedUp) {
  ConfiguredServer server(Backend::SQLite);
  TempDir out;
  // Stands for the private directory of a backup that was killed: it has the name pattern, the
  // half-written file and its journal. The next backup into the same directory must remove it with
  // its contents.
  const std::string leftover = out / ".orv5-new-Ab12Cd";
  ASSERT_EQ(mkdir(leftover.c_str(), 0700), 0);
  orv::test::writeFile(leftover + "/file", "half a copy");
  orv::test::writeFile(leftover + "/file-journal", "its journal");
  // 255 bytes is the longest file name that common Linux file systems take. A temporary name made
  // by adding a suffix to the target's would not fit.
  const std::string longName(255, 'b');
  EXPECT_EQ(server.call("Config.Backup", {{"FILE", out / longName}}), nullptr);
  EXPECT_EQ(filesIn(out.path()), std::vector<std::string>{longName});
}

TEST(Backup, OnPostgreSQLPointsElsewhere) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  ConfiguredServer server(Backend::PostgreSQL);
  TempDir out;
  std::string message = server.error("Config.Backup", {{"FILE", out / "copy.db"}});
  EXPECT_NE(message.find("pg_dump"), std::string::npos) << message;
  EXPECT_NE(message.find("Config.Export"), std::string::npos) << message;
  EXPECT_TRUE(filesIn(out.path()).empty());
}

// A configuration with something in every table: unicode, quotes and control characters,
// long texts, nulls, nested and moved folders, gaps in the keys.
void seed(ConfiguredServer& s) {
  // The seeding needs a fresh database: the calls below refer to earlier rows by the keys these
  // are known to get, such as folder 1 or project 1. A call added in the middle can shift those
  // keys and the ones expected after an import.
  std::string longText;
  // The text comes to 488,890 bytes: 15 fixed bytes after the number and 5 before it on each of
  // 20,000 lines, plus 88,890 digits. It mixes characters of 1, 2, 3 and 4 bytes with those that
  // JSON must escape.
  for (int i = 0; i < 20000; ++i) longText += "line " + std::to_string(i) + " ä€😀\t\"\\\r\n";
  auto call = [&s](const char* m, json::object p) { return s.call(m, p); };
  call("EM.Folders.InsertFolder",
       {{"NewFolderName", "Produktion ü"}, {"ParentFolderIDStr", "null"}});
  call("EM.Folders.InsertFolder",
       {{"NewFolderName", "Team's \"test\""}, {"ParentFolderIDStr", "null"}});
  call("EM.Folders.InsertFolder", {{"NewFolderName", "gone"}, {"ParentFolderIDStr", "null"}});
  // Key 3 was the last one given out and is not used again: the next folder gets 4, which leaves a
  // gap for the import to keep.
  call("EM.Folders.DeleteFolder", {{"ID", 3}});
  call("EM.Folders.InsertFolder", {{"NewFolderName", "日本"}, {"ParentFolderIDStr", "null"}});
  // The parent now has the larger key.
  call("EM.Folders.MoveFolder", {{"ID", 1}, {"ParentFolderIDStr", "4"}});
  call("EM.Servers.SaveServer", {{"ID", kS1},
                                 {"FolderIDStr", "1"},
                                 {"aSERVERTYPE", 1},
                                 {"aSERVERALIAS", "orders-db"},
                                 {"aHOST", "db1.example.com"},
                                 {"aUSERNAME", "admin"},
                                 {"aPASSWORD", "s3cr€t"},
                                 {"aADDATTRIBUTES", longText}});
  // Host, user, password and attributes are not sent, so this row brings unset columns into the
  // export beside the full one above.
  call("EM.Servers.SaveServer", {{"ID", kS2},
                                 {"FolderIDStr", "null"},
                                 {"aSERVERTYPE", 2},
                                 {"aSERVERALIAS", "Bob's sandbox"}});
  // An id sent as the text "null" asks for a new row. This registration becomes number 1, to which
  // the connection folder, the favourite and the project below refer.
  call("EM.Con.RegDBSave", {{"IDStr", "null"},
                            {"ServerID", kS1},
                            {"Database", "orders"},
                            {"DisplayName", "Bestellungen"},
                            {"Username", "app"},
                            {"RegOptions", "a=1\nb=2"},
                            {"DBDescription", "Live – orders"}});
  call("EM.Con.RegDBSave", {{"IDStr", "null"}, {"ServerID", kS1}, {"Database", "archive"}});
  call("EM.Con.ServerDBSave",
       {{"ServerID", kS1}, {"DatabaseName", "reporting"}, {"Username", "r"}});
  call("EM.Con.TemplateSave", {{"IDStr", "null"}, {"ServerID", kS2}, {"Username", "bob"}});
  call("EM.ConFolders.Insert", {{"NewFolderName", "Sales"}, {"ServerID", kS1}});
  call("EM.ConFolders.AddConnection",
       {{"ITEM_TYPE", "REGDB"}, {"FolderIDStr", "1"}, {"ServerID", kS1}, {"ConnectionID", 1}});
  // Favourite folder 1 is there without having been made here. The new one becomes 2, and the
  // three favourites below go into it.
  call("EM.FavCon.SaveFolder",
       {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "Daily"}});
  call("EM.FavCon.SaveConnection",
       {{"ItemType", "REGDB"}, {"ServerID", kS1}, {"ItemID", 1}, {"FolderID", 2}, {"Pos", 0}});
  // The item id depends on the type: a registered database and a template are named by number, a
  // server's database by its name. The export must keep the text and the numbers apart.
  call("EM.FavCon.SaveConnection", {{"ItemType", "SERVERDB"},
                                    {"ServerID", kS1},
                                    {"ItemID", "reporting"},
                                    {"FolderID", 2},
                                    {"Pos", 1}});
  call(
      "EM.FavCon.SaveConnection",
      {{"ItemType", "CONTEMPLATE"}, {"ServerID", kS2}, {"ItemID", 1}, {"FolderID", 2}, {"Pos", 2}});
  call("EM.Backup.Save",
       {{"ID", "null"}, {"ServerID", kS1}, {"Database", "orders"}, {"ProjectData", longText}});
  call("EM.Restore.Save", {{"ID", "null"}, {"ServerID", kS1}, {"ProjectData", "from=/b.bak"}});
  // Creates project 1, to which the folders, objects, notes, reports, history and to-do items
  // below belong.
  call("NavProject.CreateNew", {{"ITEM_TYPE", "REGDB"}, {"ServerID", kS1}, {"RegDBID", 1}});
  call("NavProject.Folders.SaveFolder",
       {{"ID", "null"}, {"ProjectID", 1}, {"ParentFolder", "null"}, {"FolderName", "Tables"}});
  // Filed under the folder just made, so the project's folders are nested as well; the object
  // below goes into this inner one.
  call("NavProject.Folders.SaveFolder",
       {{"ID", "null"}, {"ProjectID", 1}, {"ParentFolder", "1"}, {"FolderName", "Ärchive"}});
  call("NavProject.Objects.SaveObject", {{"IDStr", "null"},
                                         {"ProjectID", 1},
                                         {"ObjectType", 4},
                                         {"FolderIDStr", "2"},
                                         {"OldFolderIDStr", "null"},
                                         {"aObjectSchema", "public"},
                                         {"aObjectName", "orders"}});
  call("NavProject.Notes.SaveNote", {{"IDStr", "null"},
                                     {"ProjectID", 1},
                                     {"FolderIDStr", "1"},
                                     {"aNotesName", "Todo"},
                                     {"aNotesText", longText}});
  call("NavProject.Reports.SaveReport", {{"IDStr", "null"},
                                         {"ProjectID", 1},
                                         {"FolderIDStr", "null"},
                                         {"aReportName", "Monthly"},
                                         {"aReportData", "<r a='1'/>"}});
  call("NavProject.SQLHistory.SaveItem",
       {{"ProjectID", 1}, {"Position", 1}, {"ItemText", "select 'ü'"}});
  call("NavProject.Todo.SaveItem", {{"ProjectID", 1},
                                    {"Priority", 2},
                                    {"ItemText", "index"},
                                    {"ObjectType", 4},
                                    {"ObjectSchema", "public"},
                                    {"ObjectName", "orders"}});
  // Unlike the item before, this one is tied to no object. The to-do list is loaded both with and
  // without the GENERIC type, so that the two kinds are compared.
  call("NavProject.Todo.SaveItem",
       {{"ProjectID", 1}, {"ItemText", "general"}, {"AssignedTo", "Zoë"}});
  call("Catalog.SaveGroup", {{"ContentType", 1}, {"FolderName", "Snippets"}});
  call("Catalog.SaveItem", {{"ContentType", 1},
                            {"FolderID", 1},
                            {"ItemName", "count"},
                            {"ItemText", "select count(*) from %s"}});
  // The same content type as the global folder above but with a project, so that an import which
  // mixed up the two catalogs would change the answers.
  call("Catalog.SaveGroup", {{"ContentType", 1}, {"FolderName", "Projekt"}, {"ProjectID", 1}});
  call("Catalog.SaveItem", {{"ContentType", 1}, {"ItemName", "p"}, {"ProjectID", 1}});
  call("CodeTemplate.Save", {{"ServerType", 1}, {"CodeTemplates", longText}});
}

// The answer of every load function, rows in a fixed order (the engines' natural row
// orders differ and no load function promises one).
std::map<std::string, std::string> everyLoad(ConfiguredServer& s) {
  // The ids and types asked for are those that seed() uses. A table added to the configuration
  // needs a line here, or its loss in an import would go unnoticed by the comparisons.
  const std::vector<std::pair<std::string, json::object>> loads = {
      {"EM.Servers.LoadServers", {}},
      {"EM.Folders.LoadFolders", {}},
      {"EM.Con.DBRegLoadItems", {}},
      {"EM.Con.ServerDBLoadItems", {}},
      {"EM.Con.TemplateLoadItems", {}},
      {"EM.ConFolders.LoadFolders", {}},
      {"EM.FavCon.LoadFolders", {}},
      {"EM.FavCon.LoadConnections", {}},
      {"EM.Backup.LoadItems", {}},
      {"EM.Restore.LoadItems", {}},
      {"NavProject.Load", {{"ID", 1}}},
      {"NavProject.Folders.LoadFolders", {{"ProjectID", 1}}},
      {"NavProject.Objects.LoadObjects", {{"ProjectID", 1}}},
      {"NavProject.Notes.LoadNotes", {{"ProjectID", 1}}},
      {"NavProject.Reports.LoadReports", {{"ProjectID", 1}}},
      {"NavProject.SQLHistory.Load", {{"ProjectID", 1}}},
      {"NavProject.Todo.LoadItems", {{"ProjectID", 1}}},
      {"NavProject.Todo.LoadItems", {{"ProjectID", 1}, {"ITEM_TYPE", "GENERIC"}}},
      {"Catalog.LoadItems", {{"ContentType", 1}}},
      {"Catalog.LoadItems", {{"ContentType", 1}, {"ITEM_TYPE", "FOLDER"}}},
      {"Catalog.LoadItems", {{"ContentType", 1}, {"ProjectID", 1}}},
      {"Catalog.LoadItems", {{"ContentType", 1}, {"ProjectID", 1}, {"ITEM_TYPE", "FOLDER"}}},
      {"CodeTemplate.Load", {{"ServerType", 1}}},
  };
  std::map<std::string, std::string> answers;
  for (const auto& [method, params] : loads) {
    json::value ds = s.call(method, params);
    std::vector<std::string> rows;
    for (const auto& r : ds.at("rows").as_array()) rows.push_back(json::serialize(r));
    std::sort(rows.begin(), rows.end());
    // The field descriptions come first, so that names and types are compared even where a
    // function returns no rows.
    std::string answer = json::serialize(ds.at("fields"));
    for (const auto& r : rows) answer += "\n" + r;
    // The parameters are part of the key because some functions are called several times; by name
    // alone the later answer would overwrite the earlier.
    answers[method + " " + json::serialize(params)] = answer;
  }
  return answers;
}

// Walks through the wanted answers only, and a missing one throws. Both maps come from
// everyLoad(), so they have the same keys.
void expectSameAnswers(const std::map<std::string, std::string>& want,
                       const std::map<std::string, std::string>& got) {
  for (const auto& [call, answer] : want) EXPECT_EQ(got.at(call), answer) << call;
}

TEST(ExportImport, MovesAConfigurationToPostgreSQLAndBack) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  TempDir files;
  ConfiguredServer lite(Backend::SQLite);
  seed(lite);
  const auto original = everyLoad(lite);
  EXPECT_FALSE(ConfiguredServer::rows(lite.call("EM.FavCon.LoadConnections")).empty());
  lite.call("Config.Export", {{"FILE", files / "a.json"}});
  struct stat st {};
  ASSERT_EQ(stat((files / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(lite.error("Config.Export", {{"FILE", files / "a.json"}}).find("already exists"),
            std::string::npos);

  ConfiguredServer pg(Backend::PostgreSQL);
  pg.call("EM.Folders.InsertFolder",
          {{"NewFolderName", "replaced"}, {"ParentFolderIDStr", "null"}});
  pg.call("Config.Import", {{"FILE", files / "a.json"}});
  expectSameAnswers(original, everyLoad(pg));
  pg.call("Config.Export", {{"FILE", files / "b.json"}});

  ConfiguredServer back(Backend::SQLite);
  back.call("Config.Import", {{"FILE", files / "b.json"}});
  expectSameAnswers(original, everyLoad(back));

  // The documents differ in their origin only.
  json::value a = json::parse(orv::test::readFile(files / "a.json"));
  json::value b = json::parse(orv::test::readFile(files / "b.json"));
  EXPECT_EQ(a.at("source"), "EMBEDDED");
  EXPECT_EQ(b.at("source"), "POSTGRESQL");
  EXPECT_EQ(a.at("schemaVersion"), 205);
  EXPECT_TRUE(a.at("tables") == b.at("tables"));

  // New rows get keys past the imported ones on both engines.
  for (ConfiguredServer* s : {&pg, &back}) {
    EXPECT_EQ(s->call("EM.Folders.InsertFolder",
                      {{"NewFolderName", "new"}, {"ParentFolderIDStr", "null"}}),
              5);
    EXPECT_EQ(s->call("NavProject.SQLHistory.SaveItem", {{"ProjectID", 1}, {"ItemText", "x"}}), 2);
    EXPECT_EQ(s->call("EM.FavCon.SaveFolder",
                      {{"IDStr", "null"}, {"ParentFolderIDStr", "1"}, {"NewFolderName", "n"}}),
              3);
  }
}

class ImportRefusal : public BothBackends {};

// One good export is damaged in a different way for each case. The import must fail with a message
// that names the cause, and the load functions must answer as before. At the end the undamaged
// document is imported, which shows that the refusals came from the damage.
TEST_P(ImportRefusal, LeavesEverythingAsItWas) {
  TempDir files;
  // This folder is the second row of EMFolders in the export, after the built-in folder 0. That is
  // why the cases below edit index 1 and the messages speak of row 2.
  call("EM.Folders.InsertFolder", {{"NewFolderName", "keep"}, {"ParentFolderIDStr", "null"}});
  // Filing the server in folder 1 also makes a row in ServerInFolder, which the last case needs.
  call("EM.Servers.SaveServer", {{"ID", kS1}, {"FolderIDStr", "1"}, {"aSERVERALIAS", "x"}});
  call("Config.Export", {{"FILE", files / "good.json"}});
  const std::string good = orv::test::readFile(files / "good.json");
  const auto before = everyLoad(server());

  // Parses the good document anew for each case, so that a case has its own damage and none from
  // the others.
  auto edited = [&](auto&& change) {
    json::value doc = json::parse(good);
    change(doc.as_object());
    return json::serialize(doc);
  };
  // Returns a reference into the document, so that edits through it take effect. An unknown table
  // name throws instead of leaving the document undamaged without notice.
  auto table = [](json::object& doc, const char* name) -> json::object& {
    for (auto& t : doc.at("tables").as_array())
      if (t.at("name") == name) return t.as_object();
    throw std::runtime_error(name);
  };
  // The first text names the case in failure messages and also its file, and the last is the part
  // of the server's message that must appear.
  struct Case {
    const char* what;
    std::string document;
    const char* says;
  } cases[] = {
      {"not JSON", good.substr(0, good.size() / 2), "not JSON"},
      {"another kind of file", R"({"fields":[],"rows":[]})", "format"},
      {"newer schema", edited([](json::object& d) { d["schemaVersion"] = 206; }), "newer"},
      {"a table missing", edited([](json::object& d) { d["tables"].as_array().pop_back(); }),
       "lacks the table"},
      {"an unknown column",
       edited([&](json::object& d) { table(d, "EMFolders")["columns"].as_array()[1] = "Colour"; }),
       "Colour"},
      {"a text where a number goes", edited([&](json::object& d) {
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[0] = "one";
       }),
       "must be an integer"},
      // Values the functions would never store.
      {"bytes as a folder name", edited([&](json::object& d) {
         // Bytes that are no text travel as an object with a base64 key. The encoding here is
         // valid, so it is the decoded name that gets refused.
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[1] =
             json::object{{"base64", "/w=="}};
       }),
       "table \"EMFolders\" row 2 column \"FolderName\" is not UTF-8 text"},
      {"broken base64", edited([&](json::object& d) {
         // TreeAttributes is used here because it may hold arbitrary bytes, so only the encoding
         // itself can be at fault.
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[4] = json::object{{"base64", "!!"}};
       }),
       "table \"EMFolders\" row 2 column \"TreeAttributes\" is not valid base64"},
      {"a name longer than its column", edited([&](json::object& d) {
         // One character more than the 256 allowed, to test the limit at its edge.
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[1] = std::string(257, 'n');
       }),
       "table \"EMFolders\" row 2 column \"FolderName\" is longer than 256 characters"},
      {"a folder that is its own parent", edited([&](json::object& d) {
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[2] = 1;
       }),
       "table \"EMFolders\" row 2 is its own parent"},
      {"folders that are each other's parents", edited([&](json::object& d) {
         auto& rows = table(d, "EMFolders")["rows"].as_array();
         // Folder 1 gets parent 2 and the added folder 2 gets parent 1. Neither is its own parent,
         // so the check of a single row passes and only following the parents upwards finds the
         // loop.
         rows[1].as_array()[2] = 2;
         rows.push_back(json::array{2, "two", 1, 0, nullptr});
       }),
       "its parents form a cycle"},
      {"a server id in small letters", edited([&](json::object& d) {
         auto& id = table(d, "RegisteredServers")["rows"].as_array()[0].as_array()[0];
         std::string lower(id.as_string());
         for (char& c : lower) c = static_cast<char>(std::tolower(c));
         id = lower;
       }),
       "table \"RegisteredServers\" row 1 column \"ServerID\" must be a GUID"},
      {"a key no function could go on from", edited([&](json::object& d) {
         // It is a valid 64-bit integer, so the type check lets it through, and the range of keys
         // has to stop it.
         table(d, "EMFolders")["rows"].as_array()[1].as_array()[0] = INT64_MAX;
       }),
       "column \"FolderID\" must be a key from 0 to 2147483647"},
      // Passes every check of the document and fails in the database, after the old
      // rows were deleted: the transaction must bring them back.
      {"a row pointing at nothing", edited([&](json::object& d) {
         // No row has the key 99, which only the database's own reference check finds out.
         table(d, "ServerInFolder")["rows"].as_array()[0].as_array()[1] = 99;
       }),
       "Nothing was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = files / (std::string(c.what) + ".json");
    orv::test::writeFile(path, c.document);
    std::string message = error("Config.Import", {{"FILE", path}});
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // Compared after each case and not once at the end, so that a failure points to the case that
    // changed something.
    expectSameAnswers(before, everyLoad(server()));
  }

  // Refused while another client holds a configuration transaction.
  auto other = server().connect();
  other->call("Config.StartTransaction");
  EXPECT_NE(error("Config.Import", {{"FILE", files / "good.json"}}).find("lock"),
            std::string::npos);
  // Gives the lock back; without this the import of the good document below would be refused too.
  other->call("Config.RollbackTransaction");
  EXPECT_NE(error("Config.Import", {{"FILE", "good.json"}}).find("absolute path"),
            std::string::npos);
  // The same document without an edit goes in, and leaves the configuration it was exported from.
  call("Config.Import", {{"FILE", files / "good.json"}});
  expectSameAnswers(before, everyLoad(server()));

  // Refused by its size before a byte is read (a sparse file costs no disk).
  const std::string huge = files / "huge.json";
  orv::test::writeFile(huge, "");
  // Extends the empty file to 2 GiB, 16 times the limit, without writing data. The shift is done
  // in long long because the result, 2147483648, does not fit an int.
  ASSERT_EQ(truncate(huge.c_str(), 2ll << 30), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(error("Config.Import", {{"FILE", huge}}).find("larger than 128 MiB"),
            std::string::npos);
  // The bound on the time tells a refusal by size from one that comes after reading the whole
  // file.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  expectSameAnswers(before, everyLoad(server()));
}

// The schema version belongs to the database: a document's Config rows are not imported,
// whatever they say.
TEST_P(ImportRefusal, KeepsTheDatabasesOwnSchemaVersion) {
  TempDir files;
  call("Config.Export", {{"FILE", files / "a.json"}});
  json::value doc = json::parse(orv::test::readFile(files / "a.json"));
  // Only the rows of Config are replaced; its columns stay, so the document still passes the
  // checks and the import succeeds.
  for (auto& t : doc.at("tables").as_array())
    if (t.at("name") == "Config")
      t.as_object()["rows"] = json::array{json::array{"DB_VERSION", "1"}};
  orv::test::writeFile(files / "b.json", json::serialize(doc));
  call("Config.Import", {{"FILE", files / "b.json"}});
  // Read from the table itself, so that the answer does not depend on a version the server may
  // have kept in memory.
  auto version =
      server().db().query("SELECT ConfigValue FROM Config WHERE ConfigID = 'DB_VERSION'");
  ASSERT_TRUE(version->next());
  EXPECT_EQ(version->getText(0), "205");
  // The functions go on working on the imported rows.
  EXPECT_EQ(
      call("EM.Folders.InsertFolder", {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}}), 1);
}

// A refused import gives back the rows it deleted, keys included: new rows must still get
// keys past them, however far back the document's keys would have set the numbering.
TEST_P(ImportRefusal, LeavesTheNumberingPastTheRowsItGivesBack) {
  TempDir files;
  call("Config.Export", {{"FILE", files / "small.json"}});
  for (int i = 0; i < 5; ++i)
    call("EM.Folders.InsertFolder", {{"NewFolderName", "kept"}, {"ParentFolderIDStr", "null"}});
  json::value doc = json::parse(orv::test::readFile(files / "small.json"));
  for (auto& t : doc.at("tables").as_array())
    if (t.at("name") == "ServerInFolder")
      t.as_object()["rows"] = json::array{json::array{kS1, 0, 0}};  // no such server
  orv::test::writeFile(files / "refused.json", json::serialize(doc));
  EXPECT_NE(error("Config.Import", {{"FILE", files / "refused.json"}}).find("Nothing was changed"),
            std::string::npos);
  EXPECT_EQ(
      call("EM.Folders.InsertFolder", {{"NewFolderName", "new"}, {"ParentFolderIDStr", "null"}}),
      6);
}

INSTANTIATE_TEST_SUITE_P(Both, ImportRefusal, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

// Text that is no UTF-8 can only reach a database from outside the functions (SQLite
// keeps whatever bytes it is given). The export keeps it (as base64); an import refuses it,
// naming where it is; and the functions answer a replacement character in its place, never
// a lone surrogate or a character the bytes do not spell.
TEST(ExportImport, RefusesTextThatIsNoUtf8) {
  TempDir files;
  ConfiguredServer s(Backend::SQLite);
  s.call("EM.Folders.InsertFolder", {{"NewFolderName", "x"}, {"ParentFolderIDStr", "null"}});
  struct Case {
    const char* what;
    std::string bytes;
    std::string answered;  // what EM.Folders.LoadFolders says the text is
  } cases[] = {
      {"an encoded surrogate", "a\xED\xA0\x80", "a\uFFFD\uFFFD\uFFFD"},
      {"an overlong nul", "\xC0\x80z", "\uFFFD\uFFFDz"},
      {"a stray continuation byte", "\x80", "\uFFFD"},
      {"a sequence cut off", "\xE2\x82", "\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a byte no text has", std::string("\xFF\x00", 2), std::string("\uFFFD\0", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.db().execute("UPDATE EMFolders SET TreeAttributes = :b WHERE FolderID = 1", {{"b", c.bytes}});
    const json::value folders = s.call("EM.Folders.LoadFolders");
    EXPECT_EQ(orv::test::memoText(ConfiguredServer::rows(folders).at(0).at("TreeAttributes")),
              c.answered);
    const std::string file = files / (std::string(c.what) + ".json");
    s.call("Config.Export", {{"FILE", file}});
    EXPECT_NE(orv::test::readFile(file).find("{\"base64\":"), std::string::npos);
    const std::string message = s.error("Config.Import", {{"FILE", file}});
    EXPECT_NE(message.find("table \"EMFolders\" row 2 column \"TreeAttributes\" is not UTF-8 text"),
              std::string::npos)
        << message;
    auto rows = s.db().query("SELECT TreeAttributes FROM EMFolders WHERE FolderID = 1");
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->getText(0), c.bytes);
  }
}

}  // namespace

namespace long_calls {

// Large enough for an import to be still running when another client asks. If imports become much
// faster, the tests may find theirs finished first and fail, and this number has to grow.
constexpr int kFolders = 20000;

// A configuration large enough that importing it takes a while: its document is exported,
// then the folders are removed again, so that the import changes something.
void exportLargeConfiguration(ConfiguredServer& s, const std::string& file) {
  orv::storage::Database& db = s.db();
  db.begin();
  // One statement makes folders 1 to 20,000, filed under folder 0. The recursive query counts up
  // to the limit, and wrapped in a subquery it is accepted by SQLite and PostgreSQL alike.
  db.execute(
      "INSERT INTO EMFolders (FolderID, FolderName, ParentFolder, Pos) "
      "SELECT n, 'folder ' || n, 0, n FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT "
      "n + 1 FROM c WHERE n < " +
      std::to_string(kFolders) + ") SELECT n FROM c) AS numbers");
  db.commit();
  // Comes after the commit, since the server reads through its own connection and would not see
  // the new folders before.
  s.call("Config.Export", {{"FILE", file}});
  // Folder 0 stays, so the table is down to one row. The shutdown test counts on that number to
  // recognise a rolled back import.
  db.execute("DELETE FROM EMFolders WHERE FolderID > 0");
}

// Builds the request as raw HTTP, because the usual client would wait for the answer. Sent this
// way, the test goes on while the import runs.
std::string importRequest(const std::string& file) {
  return orv::test::post(json::serialize(json::object{
      {"jsonrpc", "2.0"}, {"id", 7}, {"method", "Config.Import"}, {"params", {{"FILE", file}}}}));
}

// Calls a locking function on `other` until it is refused for the lock, which shows that the
// import is under way and that this client was answered meanwhile; false when the import
// ended first.
bool answeredWithTheLockMessage(orv::client::RpcClient& other, orv::test::RawConnection& importer) {
  // A timeout of zero only looks whether the import's answer has arrived. As long as it has not,
  // the other client asks again; a call that succeeds was just ahead of the import's lock.
  while (!importer.readable(std::chrono::milliseconds(0))) {
    try {
      other.call("EM.Folders.LoadFolders");
    } catch (const std::exception& e) {
      if (std::string(e.what()).find("Cannot acquire a lock when there already is one.") !=
          std::string::npos)
        return true;
      // A different error is a real failure and must not pass for the expected refusal.
      throw;
    }
  }
  return false;
}

class LongCalls : public BothBackends {};

// While an import runs, the serving thread answers: other clients are told the lock is
// taken, functions that need no lock answer, and the import then commits as one change.
TEST_P(LongCalls, AnImportLeavesTheOtherClientsAnswered) {
  TempDir files;
  exportLargeConfiguration(server(), files / "big.json");
  orv::test::RawConnection importer(server().process().port());
  ASSERT_TRUE(importer.send(importRequest(files / "big.json")));
  auto other = server().connect();
  EXPECT_TRUE(answeredWithTheLockMessage(*other, importer));
  // This function needs no lock, so it has to answer even if the import is still at work.
  EXPECT_FALSE(other->call("rpc.discover").at("methods").as_array().empty());
  auto answer = importer.read(std::chrono::minutes(2));
  ASSERT_TRUE(answer);
  EXPECT_EQ(json::parse(answer->body).at("result"), nullptr) << answer->body;
  // The earlier refusal was temporary: the same client now sees the whole import. Folder 0 is in
  // the table but not in this answer, so the number is exactly that of the imported folders.
  EXPECT_EQ(rows(other->call("EM.Folders.LoadFolders")).size(), static_cast<size_t>(kFolders));
  // A second long call waits for nothing either: it is refused while one runs.
  ASSERT_TRUE(importer.send(importRequest(files / "big.json")));
  std::string refused;
  // Tries exports until one is refused or the second import has ended. An export that got in
  // before the import has its file removed, as the next one would otherwise be refused because the
  // file exists.
  while (refused.empty() && !importer.readable(std::chrono::milliseconds(0))) {
    try {
      other->call("Config.Export", {{"FILE", files / "other.json"}});
      std::filesystem::remove(files / "other.json");
    } catch (const std::exception& e) {
      refused = e.what();
    }
  }
  // Empty when the import ended before an export met it, and then there is nothing to check.
  // Otherwise either message is right, depending on how far the import had come.
  if (!refused.empty()) {
    EXPECT_TRUE(refused.find("Another import, export or backup is running") != std::string::npos ||
                refused.find("Cannot acquire a lock") != std::string::npos)
        << refused;
  }
  // Waits for the second import to end before the test's directory, with the document in it, is
  // removed.
  ASSERT_TRUE(importer.read(std::chrono::minutes(2)));
}

// SIGTERM during an import ends the server at once, and the import is rolled back.
TEST_P(LongCalls, ShutdownStopsAnImportAndRollsItBack) {
  TempDir files;
  exportLargeConfiguration(server(), files / "big.json");
  orv::test::RawConnection importer(server().process().port());
  ASSERT_TRUE(importer.send(importRequest(files / "big.json")));
  auto other = server().connect();
  // The signal must hit a running import. Without this proof a server stopped too early or too
  // late would leave the test saying nothing about the rollback.
  ASSERT_TRUE(answeredWithTheLockMessage(*other, importer));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server().process().pid(), SIGTERM), 0);
  auto status = server().process().waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  // The exit code 0 shows that the server handled the signal and closed down in order, instead of
  // being ended by it.
  EXPECT_EQ(*status, 0);
  std::cout << "[          ] stopped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - signalled)
                   .count()
            << " ms after SIGTERM\n";
  // Counted through the test's own connection, as the server is gone. Only folder 0 is left, so
  // none of the 20,000 folders were committed.
  EXPECT_EQ(server().db().queryInt("SELECT count(*) FROM EMFolders"), 1);
}

INSTANTIATE_TEST_SUITE_P(Both, LongCalls, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace long_calls

namespace at_scale {

using Clock = std::chrono::steady_clock;

// The server's peak resident memory so far (VmHWM), in bytes.
size_t peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  ADD_FAILURE() << "no VmHWM for " << pid;
  return 0;
}

// `document` with `rows` (JSON arrays, joined by commas) added to the rows of `table`.
std::string withRows(std::string document, const std::string& table, const std::string& rows) {
  size_t at = document.find("\"name\":\"" + table + "\"");
  at = document.find("\"rows\":[", at) + 8;
  const bool empty = document[at] == ']';
  document.insert(at, "\n" + rows + (empty ? "" : ","));
  return document;
}

class LargeImport : public BothBackends {};

// Memory follows the document, not its rows: a document of many small rows (the kind whose
// tree takes the most memory) is imported, and exported again, within about 3x its size.
TEST_P(LargeImport, PeakMemoryStaysWithinThreeTimesTheDocument) {
  TempDir files;
  call("Config.Export", {{"FILE", files / "empty.json"}});
  constexpr int kFolders = 300000;
  std::string rows;
  const std::string name(80, 'n');
  for (int i = 1; i <= kFolders; ++i) {
    if (i > 1) rows += ",\n";
    rows += "[" + std::to_string(i) + ",\"" + name + std::to_string(i) + "\",0," +
            std::to_string(i) + ",null]";
  }
  const std::string document =
      withRows(orv::test::readFile(files / "empty.json"), "EMFolders", rows);
  orv::test::writeFile(files / "large.json", document);
  const pid_t pid = server().process().pid();
  const size_t before = peakMemory(pid);
  call("Config.Import", {{"FILE", files / "large.json"}});
  const size_t imported = peakMemory(pid);
  EXPECT_EQ(server().db().queryInt("SELECT COUNT(*) FROM EMFolders"), kFolders + 1);
  call("Config.Export", {{"FILE", files / "again.json"}});
  const size_t exported = peakMemory(pid);
  std::cout << "[          ] document " << (document.size() >> 20) << " MiB; peak "
            << (before >> 20) << " MiB before, " << (imported >> 20) << " MiB after the import, "
            << (exported >> 20) << " MiB after the export\n";
#ifdef ORV5_SANITIZED_PROGRAMS
  GTEST_SKIP() << "the bound holds for the release build: the sanitizers keep freed memory";
#endif
  EXPECT_LT(imported, 3 * document.size());
  EXPECT_LT(exported, 3 * document.size());
}

INSTANTIATE_TEST_SUITE_P(Both, LargeImport, testing::ValuesIn(orv::test::kBackends),
                         orv::test::backendName);

// A document made so that its tree would be many times its size is refused within the same
// bound: no part of it is built as a tree before its shape is known to be a row's.
TEST(LargeImport, AShapelessDocumentIsRefusedWithinThreeTimesItsSize) {
  TempDir files;
  std::string zeros = "0";
  for (int i = 0; i < 23; ++i) zeros += "," + zeros;  // 8 million values, 16 MiB
  struct Case {
    const char* what;
    std::string document;
    const char* says;
  } cases[] = {
      {"a row of millions of values", "[" + zeros + "]", "row 1 is not an array of 5 values"},
      {"a value of millions of values", "[1,[" + zeros + "],0,0,null]",
       "row 1 column \"FolderName\" must be a text"},
      {"a base64 of millions of values", "[1,{\"base64\":[" + zeros + "]},0,0,null]",
       "row 1 column \"FolderName\" must be a text"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConfiguredServer s(Backend::SQLite);
    s.call("Config.Export", {{"FILE", files / "empty.json"}});
    const std::string file = files / (std::string(c.what) + ".json");
    const std::string document =
        withRows(orv::test::readFile(files / "empty.json"), "EMFolders", c.document);
    orv::test::writeFile(file, document);
    std::filesystem::remove(files / "empty.json");
    const std::string message = s.error("Config.Import", {{"FILE", file}});
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    const size_t peak = peakMemory(s.process().pid());
    std::cout << "[          ] " << c.what << ": document " << (document.size() >> 20)
              << " MiB, peak " << (peak >> 20) << " MiB\n";
#ifndef ORV5_SANITIZED_PROGRAMS
    EXPECT_LT(peak, 3 * document.size());
#endif
  }
}

class DeepTrees : public BothBackends {};

// Folders that form one chain (each the child of the one before) in each kind of tree:
// one that refuses to lose a parent with children (EMFolders), one that cascades
// (NavFolders), one that restricts (FavFolders). Replacing them must not go once per level.
TEST_P(DeepTrees, AChainOfThirtyThousandIsReplacedInTimeProportionalToItsRows) {
  constexpr int kChain = 30000;
  auto& db = server().db();
  const std::string numbers =
      " FROM (WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
      std::to_string(kChain) + ") SELECT n FROM c) AS numbers";
  db.begin();
  db.execute(
      "INSERT INTO EMFolders (FolderID, FolderName, ParentFolder, Pos) SELECT n, 'f', n - 1, 0" +
      numbers);
  db.execute("INSERT INTO NavProjects (ProjectID, ProjectDescription) VALUES (1, 'p')");
  db.execute(
      "INSERT INTO NavFolders (FolderID, ProjectID, ParentFolder, FolderName, FolderPosition) "
      "SELECT n, 1, CASE WHEN n = 1 THEN NULL ELSE n - 1 END, 'f', 0" +
      numbers);
  db.execute(
      "INSERT INTO FavFolders (FolderID, FolderName, ParentFolder, Pos) SELECT n + 1, 'f', n, 0" +
      numbers);
  db.commit();
  TempDir files;
  call("Config.Export", {{"FILE", files / "chain.json"}});
  const auto start = Clock::now();
  call("Config.Import", {{"FILE", files / "chain.json"}});
  const auto took = Clock::now() - start;
  std::cout << "[          ] replaced in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Level by level it took over a minute for one such tree; row by row it takes a second
  // or two.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM NavFolders WHERE ParentFolder = FolderID - 1"),
            kChain - 1);
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM EMFolders WHERE ParentFolder = FolderID - 1"),
            kChain);

  // The functions that walk a tree go on at once on the imported chain: a move that must
  // look all the way down, and a delete that takes the whole chain along.
  const auto walked = Clock::now();
  EXPECT_NE(error("NavProject.Folders.MoveFolder",
                  {{"FolderID", 1}, {"NewFolderIDStr", std::to_string(kChain)}})
                .find("cannot be moved into itself"),
            std::string::npos);
  call("NavProject.Folders.DeleteFolder", {{"FolderID", 1}, {"ProjectID", 1}});
  EXPECT_LT(Clock::now() - walked, std::chrono::seconds(10));
  EXPECT_EQ(db.queryInt("SELECT COUNT(*) FROM NavFolders"), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, DeepTrees, testing::ValuesIn(orv::test::kBackends),
                         orv::test::backendName);

// Two servers on one PostgreSQL store: one imports while a colleague's server inserts
// folders all along. Neither meets the other's keys: the colleague's inserts wait for the
// import and then get keys past the imported ones (or, waiting longer than their server's
// bound, are told that another session holds the lock, never a constraint's words), and
// the import commits.
TEST(TeamImport, AColleaguesInsertsNeverMeetTheImportedKeys) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase store;
  struct PgServer {
    PgServer(const std::string& conninfo, const std::string& storeBound)
        : process({{"-orvchild"},
                   {{"ORV5_CONFIG_DSN", conninfo}, {"ORV5_STORE_TIMEOUT_MS", storeBound}},
                   {},
                   true}),
          client(process.connect()) {
      client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
    }
    orv::test::ServerProcess process;
    std::unique_ptr<orv::client::RpcClient> client;
  };
  // The colleague's server gives up on the store soon, so that its inserts that meet the
  // import show what they are told.
  PgServer importing(store.conninfo(), "5000"), colleagues(store.conninfo(), "200");
  auto& importer = importing.client;
  auto& colleague = colleagues.client;

  // A document whose folder keys run far past anything the store has handed out.
  TempDir files;
  importer->call("Config.Export", {{"FILE", files / "empty.json"}});
  constexpr int kFolders = 100000;
  std::string rows;
  for (int i = 1; i <= kFolders; ++i) {
    if (i > 1) rows += ",\n";
    rows += "[" + std::to_string(i) + ",\"imported " + std::to_string(i) + "\",0,0,null]";
  }
  orv::test::writeFile(files / "team.json",
                       withRows(orv::test::readFile(files / "empty.json"), "EMFolders", rows));

  orv::test::RawConnection importCall(importing.process.port());
  ASSERT_TRUE(importCall.send(long_calls::importRequest(files / "team.json")));
  std::vector<int64_t> keys;
  std::vector<std::string> failures;
  while (!importCall.readable(std::chrono::milliseconds(0)) || keys.size() < 5) {
    try {
      keys.push_back(colleague
                         ->call("EM.Folders.InsertFolder",
                                {{"NewFolderName", "colleague " + std::to_string(keys.size())},
                                 {"ParentFolderIDStr", "null"}})
                         .as_int64());
    } catch (const std::exception& e) {
      failures.push_back(e.what());
      if (failures.size() > 20) break;
    }
  }
  auto answer = importCall.read(std::chrono::minutes(2));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(json::parse(answer->body).as_object().contains("error")) << answer->body;
  std::cout << "[          ] " << keys.size() << " inserts went through, " << failures.size()
            << " waited past the colleague's bound\n";
  for (const std::string& f : failures)
    EXPECT_NE(f.find("did not answer within 200 ms: another session holds a lock it needs"),
              std::string::npos)
        << f;
  // Every insert that came after the import's commit kept its row; those the import
  // replaced were committed before it.
  auto db = orv::storage::openPostgres(store.conninfo());
  for (int64_t key : keys) {
    const auto name = db->queryInt(
        "SELECT COUNT(*) FROM EMFolders WHERE FolderID = :k AND "
        "FolderName LIKE 'colleague %'",
        {{"k", key}});
    if (key > kFolders) {
      EXPECT_EQ(name, 1) << key;
    }
  }
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM EMFolders WHERE FolderName LIKE 'imported %'"),
            kFolders);
  EXPECT_GT(colleague
                ->call("EM.Folders.InsertFolder",
                       {{"NewFolderName", "after"}, {"ParentFolderIDStr", "null"}})
                .as_int64(),
            kFolders);
}

// While another session keeps a configuration table locked (a configuration transaction
// open on another server), the import waiting for it holds up no other writer for long:
// a colleague's write to another table goes through within its server's bound, and the
// import commits once the lock is given back.
TEST(TeamImport, WaitingForALockHoldsUpNoOtherWriter) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase store;
  auto server = [&](const char* bound) {
    return std::make_unique<orv::test::ServerProcess>(orv::test::ServerProcess::Options{
        {"-orvchild"},
        {{"ORV5_CONFIG_DSN", store.conninfo()}, {"ORV5_STORE_TIMEOUT_MS", bound}},
        {},
        true});
  };
  auto importing = server("5000"), other = server("2000");
  auto importer = importing->connect(), colleague = other->connect();
  importer->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  colleague->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  auto db = orv::storage::openPostgres(store.conninfo());
  db->execute("INSERT INTO NavProjects (ProjectID, ProjectDescription) VALUES (1, 'p')");
  TempDir files;
  importer->call("Config.Export", {{"FILE", files / "a.json"}});

  auto holder = orv::storage::openPostgres(store.conninfo());
  holder->begin();
  holder->execute("INSERT INTO EMFolders (FolderName, ParentFolder) VALUES ('held', 0)");
  orv::test::RawConnection importCall(importing->port());
  ASSERT_TRUE(importCall.send(long_calls::importRequest(files / "a.json")));
  ASSERT_TRUE(orv::test::waitUntil(
      [&] {
        return db->exists(
            "SELECT 1 FROM pg_locks WHERE NOT granted AND relation = 'emfolders'::regclass");
      },
      "the import waiting for the held table"));
  for (int i = 0; i < 5; ++i)
    colleague->call("NavProject.SQLHistory.SaveItem", {{"ProjectID", 1}, {"ItemText", "x"}});
  EXPECT_FALSE(importCall.readable(std::chrono::milliseconds(0)));
  holder->commit();
  auto answer = importCall.read(std::chrono::minutes(1));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(json::parse(answer->body).as_object().contains("error")) << answer->body;
  EXPECT_EQ(db->queryInt("SELECT COUNT(*) FROM EMFolders WHERE FolderName = 'held'"), 0);
}

}  // namespace at_scale
