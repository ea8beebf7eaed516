// How TConnections configures each kind of connection from a project, and the naming
// rules that keep project names out of SQL text and out of other directories.
#include <gtest/gtest.h>

#include "tests/support/pump.h"
#include "datapump/connections/names.h"
#include "datapump/connections.h"
#include "datapump/output.h"
#include "datapump/switches.h"

namespace {

using namespace orv5;

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collect logged messages without echoing them.
    SetCommandLine({"orv5_datapump", "-t", "-o", "unused.log"});
    LogList.Clear();
  }
};

TEST_F(ConnectionsTest, FileConnectionsGetTheDelimiterFlagsAndNoCredentials) {
  for (bool noObjectDelimiter : {false, true}) {
    TDataPumpProject p;
    p.SourceType = TORV_ConnectionType::SQLite;
    p.SourceSettings.Add("SRC_CONNECT=/data/in.db");
    p.SourceSettings.Add("SRC_USER=someone");
    p.SourceSettings.Add("SRC_PASS=secret");
    p.SourceNoObjectDelimiter = noObjectDelimiter;
    p.DestinationType = TORV_ConnectionType::CSV;
    p.DestinationSettings.Add("DEST_CONNECT=/data/out");
    TConnections c(&p);
    c.CreateConnections();
    EXPECT_EQ(c.Source->Database, "/data/in.db");
    EXPECT_EQ(c.Source->UserName, "");
    EXPECT_EQ(c.Source->Password, "");
    EXPECT_EQ(c.Source->Params.Value(kNoQuoteDelimiter), "1");
    EXPECT_EQ(c.Source->Params.Value(kNoObjectDelimiter), noObjectDelimiter ? "1" : "");
    EXPECT_EQ(c.Destination->Database, "/data/out");
    EXPECT_EQ(c.Destination->Params.Value(kNoObjectDelimiter), "");
  }
}

TEST_F(ConnectionsTest, ServerConnectionsTakeEveryCommandLineDetail) {
  TDataPumpProject p;
  p.SourceType = TORV_ConnectionType::PostgreSQL;
  for (const char* line : {"SRC_HOST=db.example", "SRC_DATABASE=sales", "SRC_USER=pump",
                           "SRC_PASS=env:NOT_DECODED", "port=6543", "sslmode=disable"})
    p.SourceCommandLineDetails.Add(line);
  p.DestinationType = TORV_ConnectionType::SQLite;
  TConnections c(&p);
  c.CreateConnections();
  EXPECT_EQ(c.Source->Params.Lines(), p.SourceCommandLineDetails.Lines());
  EXPECT_EQ(c.Source->Host, "db.example");
  EXPECT_EQ(c.Source->Database, "sales");
  EXPECT_EQ(c.Source->UserName, "pump");
  EXPECT_EQ(c.Source->Password, "env:NOT_DECODED");
  std::string d = c.Source->Description();
  EXPECT_NE(d.find("sales"), std::string::npos);
  EXPECT_NE(d.find("6543"), std::string::npos);
  EXPECT_EQ(d.find("NOT_DECODED"), std::string::npos) << d;
}

TEST_F(ConnectionsTest, AnUnknownDestinationStopsAfterTheSourceIsBuilt) {
  TDataPumpProject p;
  p.SourceType = TORV_ConnectionType::SQLite;
  p.DestinationType = TORV_ConnectionType::Unknown;
  TConnections c(&p);
  try {
    c.Connect();
    FAIL() << "connected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DB type in pump-project");
  }
  ASSERT_TRUE(c.Source);
  EXPECT_FALSE(c.Source->Connected());
  EXPECT_EQ(LogList.Lines(),
            std::vector<std::string>{"Unknown destination database type - cannot connect."});

  p.DestinationType = static_cast<TORV_ConnectionType>(99);
  LogList.Clear();
  EXPECT_THROW(c.TestConnections(), std::runtime_error);
  EXPECT_EQ(LogList.Lines(),
            std::vector<std::string>{"Unknown destination database type - cannot connect."});
}

TEST(Names, ProjectNamesNeverBecomeSqlText) {
  EXPECT_EQ(QualifiedName("items", false), "\"items\"");
  EXPECT_EQ(QualifiedName("sales.items", false), "\"sales\".\"items\"");
  EXPECT_EQ(QualifiedName("\"odd.name\"", false), "\"odd.name\"");
  EXPECT_EQ(QualifiedName("\"x\"\"; DROP TABLE t; --\"", false), "\"x\"\"; DROP TABLE t; --\"");
  EXPECT_THROW(QualifiedName("x\"; DROP TABLE t; --", false), std::runtime_error);
  EXPECT_EQ(QualifiedName("sales.Items", true), "sales.Items");
  EXPECT_THROW(QualifiedName("items; DROP TABLE t", true), std::runtime_error);
  EXPECT_THROW(QualifiedName("a..b", false), std::runtime_error);

  EXPECT_TRUE(IsQuery("  SELECT * FROM t"));
  EXPECT_TRUE(IsQuery("with x as (select 1) select * from x"));
  EXPECT_TRUE(IsQuery("select\n1"));
  EXPECT_FALSE(IsQuery("selection"));
  EXPECT_FALSE(IsQuery("withdrawals"));
}

TEST(CsvNames, TableNamesStayInsideTheDirectory) {
  pumptest::TempDir dir;
  auto csv = ConnectivityFactory().GetConnection(TORV_ConnectionType::CSV);
  csv->Database = dir.path().string();
  csv->Connect();
  std::vector<TColumn> cols(1);
  cols[0].name = "a";
  cols[0].type = TColType::Text;
  for (const char* name : {"../escape", "sub/table", ".hidden", ""}) {
    EXPECT_THROW(csv->OpenWriter(name, cols, TWriteOptions{true, false}), std::runtime_error)
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.csv"));
}

}  // namespace
