// How RunConnections configures each kind of connection from a project, and the naming
// rules that keep project names out of SQL text and out of other directories.
#include <gtest/gtest.h>

#include <filesystem>

#include "datapump/connections/names.h"
#include "datapump/output.h"
#include "datapump/run_connections.h"
#include "datapump/switches.h"
#include "tests/support/pump.h"

namespace {

using namespace orv::pump;

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collect logged messages without echoing them.
    output = std::make_unique<Output>(CommandLine({"orv5_datapump", "-t", "-o", "unused.log"}));
  }
  std::unique_ptr<Output> output;
};

TEST_F(ConnectionsTest, FileConnectionsGetTheDelimiterFlagsAndNoCredentials) {
  for (bool noObjectDelimiter : {false, true}) {
    PumpProject p;
    p.sourceType = ConnectionType::SQLite;
    p.sourceSettings.add("SRC_CONNECT=/data/in.db");
    p.sourceSettings.add("SRC_USER=someone");
    p.sourceSettings.add("SRC_PASS=secret");
    p.sourceNoObjectDelimiter = noObjectDelimiter;
    p.destinationType = ConnectionType::CSV;
    p.destinationSettings.add("DEST_CONNECT=/data/out");
    RunConnections c(&p, *output);
    c.createConnections();
    EXPECT_EQ(c.source()->settings().database, "/data/in.db");
    EXPECT_EQ(c.source()->settings().userName, "");
    EXPECT_EQ(c.source()->settings().password, "");
    EXPECT_EQ(c.source()->settings().params.value(kNoQuoteDelimiter), "1");
    EXPECT_EQ(c.source()->settings().params.value(kNoObjectDelimiter),
              noObjectDelimiter ? "1" : "");
    EXPECT_EQ(c.destination()->settings().database, "/data/out");
    EXPECT_EQ(c.destination()->settings().params.value(kNoObjectDelimiter), "");
  }
}

TEST_F(ConnectionsTest, ServerConnectionsTakeEveryCommandLineDetail) {
  PumpProject p;
  p.sourceType = ConnectionType::PostgreSQL;
  for (const char* line : {"SRC_HOST=db.example", "SRC_DATABASE=sales", "SRC_USER=pump",
                           "SRC_PASS=env:NOT_DECODED", "port=6543", "sslmode=disable"})
    p.sourceCommandLineDetails.add(line);
  p.destinationType = ConnectionType::SQLite;
  RunConnections c(&p, *output);
  c.createConnections();
  EXPECT_EQ(c.source()->settings().params.lines(), p.sourceCommandLineDetails.lines());
  EXPECT_EQ(c.source()->settings().host, "db.example");
  EXPECT_EQ(c.source()->settings().database, "sales");
  EXPECT_EQ(c.source()->settings().userName, "pump");
  EXPECT_EQ(c.source()->settings().password, "env:NOT_DECODED");
  std::string d = c.source()->description();
  EXPECT_NE(d.find("sales"), std::string::npos);
  EXPECT_NE(d.find("6543"), std::string::npos);
  EXPECT_EQ(d.find("NOT_DECODED"), std::string::npos) << d;
}

TEST_F(ConnectionsTest, AnUnknownDestinationStopsAfterTheSourceIsBuilt) {
  PumpProject p;
  p.sourceType = ConnectionType::SQLite;
  p.destinationType = ConnectionType::Unknown;
  RunConnections c(&p, *output);
  try {
    c.connect();
    FAIL() << "connected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DB type in pump-project");
  }
  ASSERT_TRUE(c.source());
  EXPECT_FALSE(c.source()->connected());
  const std::string refused = "Unknown destination database type - cannot connect.";
  EXPECT_EQ(output->log(), std::vector<std::string>{refused});

  p.destinationType = static_cast<ConnectionType>(99);
  EXPECT_THROW(c.testConnections(), std::runtime_error);
  EXPECT_EQ(output->log(), (std::vector<std::string>{refused, refused}));
}

TEST(Names, ProjectNamesNeverBecomeSqlText) {
  EXPECT_EQ(qualifiedName("items", false), "\"items\"");
  EXPECT_EQ(qualifiedName("sales.items", false), "\"sales\".\"items\"");
  EXPECT_EQ(qualifiedName("\"odd.name\"", false), "\"odd.name\"");
  EXPECT_EQ(qualifiedName("\"x\"\"; DROP TABLE t; --\"", false), "\"x\"\"; DROP TABLE t; --\"");
  EXPECT_THROW(qualifiedName("x\"; DROP TABLE t; --", false), std::runtime_error);
  EXPECT_EQ(qualifiedName("sales.Items", true), "sales.Items");
  EXPECT_THROW(qualifiedName("items; DROP TABLE t", true), std::runtime_error);
  EXPECT_THROW(qualifiedName("a..b", false), std::runtime_error);

  EXPECT_TRUE(isQuery("  SELECT * FROM t"));
  EXPECT_TRUE(isQuery("with x as (select 1) select * from x"));
  EXPECT_TRUE(isQuery("select\n1"));
  EXPECT_FALSE(isQuery("selection"));
  EXPECT_FALSE(isQuery("withdrawals"));
}

TEST(CsvNames, TableNamesStayInsideTheDirectory) {
  orv::test::TempDir dir;
  auto csv = connectionFactory().makeConnection(ConnectionType::CSV);
  csv->settings().database = dir.path();
  csv->connect();
  std::vector<Column> cols(1);
  cols[0].name = "a";
  cols[0].type = ColumnType::Text;
  WriteOptions create;
  create.createTables = true;
  for (const char* name : {"../escape", "sub/table", ".hidden", ""}) {
    EXPECT_THROW(csv->openWriter(name, cols, create), std::runtime_error) << name;
  }
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "escape.csv"));
}

}  // namespace
