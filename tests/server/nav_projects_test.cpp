// Creating a navigator project for each kind of connection, the refusals of the three
// linking procedures, and reading a project's head row.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "tests/support/configured_server.h"

namespace {

namespace json = boost::json;
using orv::test::BothBackends;

// The tests create and load navigator projects through remote calls and then query the tables
// directly, so the stored link is checked apart from the answer. The fixture prepares one server
// with three unlinked connections, and kinds() pairs the parameters that name a connection with
// the query that reads its link. One test links each kind once; the other links all three first
// and then expects refusals that change nothing. Both tests run once for each backend in
// kAllBackends.
constexpr const char* kServer = "{0A0B0C0D-1111-2222-3333-444455556666}";

class NavProjects : public BothBackends {
 protected:
  // A registered server "Prod" with one connection of each kind; the server-side
  // database's name carries a quote.
  void SetUp() override {
    // This has to come first, since call() and server() below depend on the base fixture.
    BothBackends::SetUp();
    call("EM.Servers.SaveServer",
         {{"ID", kServer}, {"FolderIDStr", "0"}, {"aSERVERALIAS", "Prod"}});
    auto& db = server().db();
    // The insert leaves NavProjectID out, so the connection starts without a project and the first
    // CreateNew for it can succeed.
    db.execute("INSERT INTO RegisteredDatabases (ServerID, DatabaseID) VALUES (:s, 7)",
               {{"s", kServer}});
    db.execute("INSERT INTO ConnectionTemplateOptions (ServerID, TemplateID) VALUES (:s, 3)",
               {{"s", kServer}});
    // The name is bound as a parameter and needs no escaping here, while the literal in kinds()
    // has to double the quote.
    db.execute("INSERT INTO ServerSideDatabaseOptions (ServerID, DatabaseName) VALUES (:s, :n)",
               {{"s", kServer}, {"n", "O'Brien db"}});
  }

  // COUNT(*) gives a row even for an empty table, so there is a value to dereference.
  int64_t projects() { return *server().db().queryInt("SELECT COUNT(*) FROM NavProjects"); }
};

struct Kind {
  const char* itemType;
  json::object key;        // the connection's key parameter
  // The queries filter by the connection's key alone, which is enough because the fixture holds a
  // single server.
  const char* linkSelect;  // NavProjectID of that connection
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k{
      {"TEMPLATE",
       {{"TemplateID", 3}},
       "SELECT NavProjectID FROM ConnectionTemplateOptions WHERE TemplateID = 3"},
      {"REGDB",
       {{"RegDBID", 7}},
       "SELECT NavProjectID FROM RegisteredDatabases WHERE DatabaseID = 7"},
      {"SERVERDB",
       {{"DBName", "O'Brien db"}},
       "SELECT NavProjectID FROM ServerSideDatabaseOptions WHERE DatabaseName = 'O''Brien db'"},
  };
  return k;
}

TEST_P(NavProjects, EachConnectionKindGetsItsOwnLinkedProject) {
  std::vector<int64_t> ids;
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.itemType);
    // A copy, because kinds() returns one shared constant list.
    json::object params = k.key;
    params["ITEM_TYPE"] = k.itemType;
    // The server's GUID in small letters and without braces names the same server.
    params["ServerID"] = "0a0b0c0d-1111-2222-3333-444455556666";
    int64_t id = call("NavProject.CreateNew", params).as_int64();
    // The result is compared without dereferencing it, so a link that was never set fails the
    // check instead of being read.
    EXPECT_EQ(server().db().queryInt(k.linkSelect), id);
    for (int64_t other : ids) EXPECT_NE(other, id);
    ids.push_back(id);

    json::value ds = call("NavProject.Load", {{"ID", id}});
    const auto& fields = ds.at("fields").as_array();
    // Asserted, not just expected, because fixed positions are indexed next.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].at("name"), "ProjectID");
    EXPECT_EQ(fields[1].at("name"), "ProjectDescription");
    EXPECT_EQ(fields[2].at("name"), "InVCS");
    EXPECT_EQ(fields[2].at("type"), 5);  // boolean
    ASSERT_EQ(rows(ds).size(), 1u);
    EXPECT_EQ(rows(ds)[0].at("ProjectID"), id);
    EXPECT_EQ(rows(ds)[0].at("InVCS"), false);
  }
  // One project per kind: loading a project must not add another.
  EXPECT_EQ(projects(), 3);

  // No project 0 (ID absent) and no unknown project: the columns and no row.
  for (const json::object& params : {json::object{}, json::object{{"ID", 9999}}}) {
    json::value ds = call("NavProject.Load", params);
    EXPECT_EQ(ds.at("fields").as_array().size(), 3u);
    EXPECT_TRUE(rows(ds).empty());
  }
}

// All three connections are linked first, so each "already has" case meets a real link and the
// later counts have a known start of three.
TEST_P(NavProjects, RefusalsStoreNothing) {
  call("NavProject.CreateNew", {{"ITEM_TYPE", "REGDB"}, {"ServerID", kServer}, {"RegDBID", 7}});
  call("NavProject.CreateNew",
       {{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kServer}, {"TemplateID", 3}});
  call("NavProject.CreateNew",
       {{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kServer}, {"DBName", "O'Brien db"}});
  // The table has one row, so no filter is needed. The value is kept to show later that no refusal
  // replaced the link.
  const int64_t regdbProject =
      *server().db().queryInt("SELECT NavProjectID FROM RegisteredDatabases");
  const std::string unknownServer = "{99999999-9999-9999-9999-999999999999}";

  struct Case {
    json::object params;
    std::string message;
  };
  // The first three cases repeat the links made above, and the next three name keys that do not
  // exist. "o'brien db" differs from the stored name only in case and must not be found, on either
  // backend.
  const std::vector<Case> cases{
      {{{"ITEM_TYPE", "REGDB"}, {"ServerID", kServer}, {"RegDBID", 7}},
       "CONFIG: Database 7 on server Prod already has a NavProjectID."},
      {{{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kServer}, {"TemplateID", 3}},
       "CONFIG: Template 3 for server Prod already has a NavProjectID."},
      {{{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kServer}, {"DBName", "O'Brien db"}},
       "CONFIG: Database O'Brien db on server Prod already has a NavProjectID."},
      {{{"ITEM_TYPE", "REGDB"}, {"ServerID", kServer}, {"RegDBID", 8}},
       "CONFIG: No database 8 on server Prod."},
      {{{"ITEM_TYPE", "TEMPLATE"}, {"ServerID", kServer}, {"TemplateID", 4}},
       "CONFIG: No template 4 for server Prod."},
      {{{"ITEM_TYPE", "SERVERDB"}, {"ServerID", kServer}, {"DBName", "o'brien db"}},
       "CONFIG: No database o'brien db on server Prod."},
      // An unknown server has no alias: the message has an empty one.
      {{{"ITEM_TYPE", "REGDB"}, {"ServerID", unknownServer}, {"RegDBID", 7}},
       "CONFIG: No database 7 on server ."},
      // The kind is compared exactly, case included.
      {{{"ITEM_TYPE", "template"}, {"ServerID", kServer}, {"TemplateID", 3}},
       "No ITEM_TYPE recognized in funcNavProjectCreateNewExecute."},
      {{{"ServerID", kServer}, {"RegDBID", 7}},
       "No ITEM_TYPE recognized in funcNavProjectCreateNewExecute."},
      {{{"ITEM_TYPE", "REGDB"}, {"ServerID", "Prod'; --"}, {"RegDBID", 7}},
       "Parameter \"ServerID\" is not a valid GUID: \"Prod'; --\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::serialize(c.params));
    EXPECT_EQ(error("NavProject.CreateNew", c.params), c.message);
  }
  // A refusal that stored its project before failing on the link would make this 4 or more.
  EXPECT_EQ(projects(), 3);
  EXPECT_EQ(server().db().queryInt("SELECT NavProjectID FROM RegisteredDatabases"), regdbProject);

  // Inside a configuration transaction neither function may take the lock; the
  // transaction stays usable.
  call("Config.StartTransaction");
  // This connection is already linked, so outside the transaction the answer would be the "already
  // has" message. Getting the lock message shows that the lock is tried first.
  EXPECT_EQ(error("NavProject.CreateNew",
                  {{"ITEM_TYPE", "REGDB"}, {"ServerID", kServer}, {"RegDBID", 7}}),
            "Cannot acquire a lock when there already is one.");
  EXPECT_EQ(error("NavProject.Load", {{"ID", regdbProject}}),
            "Cannot acquire a lock when there already is one.");
  // The commit succeeds only if the two refusals left the transaction open, and the load after it
  // shows that the lock is free again.
  call("Config.CommitTransaction");
  EXPECT_EQ(rows(call("NavProject.Load", {{"ID", regdbProject}})).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Both, NavProjects, testing::ValuesIn(orv::test::kAllBackends),
                         orv::test::backendName);

}  // namespace
