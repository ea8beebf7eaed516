// How RunConnections configures each kind of connection from a project, and the naming
// rules that keep project names out of SQL text and out of other directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/ascii.h"
#include "datapump/connections/connection.h"
#include "datapump/connections/names.h"
#include "datapump/output.h"
#include "datapump/run_connections.h"
#include "datapump/switches.h"
#include "tests/support/pump.h"

namespace {

using namespace orv::pump;

// Tests pass a project and *output to a local RunConnections. The output is a fixture member, so
// it outlives that object and can be inspected after a failed connect.
class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Collect logged messages without echoing them.
    output = std::make_unique<Output>(CommandLine({"orv5_datapump", "-t", "-o", "unused.log"}));
  }
  // A project loaded from `json`, as a run reads it.
  PumpProject load(const std::string& json) {
    // Each load in a test writes to the same p.json; the returned project holds what was read at
    // that moment.
    orv::test::writeFile(dir / "p.json", json);
    PumpProject p;
    p.loadFromFile(dir / "p.json");
    return p;
  }
  orv::test::TempDir dir;
  std::unique_ptr<Output> output;
};

TEST_F(ConnectionsTest, FileConnectionsGetTheDelimiterFlagsAndNoCredentials) {
  // Both values are tried, so the source setting is shown to follow the project's flag and not a
  // fixed default.
  for (bool noObjectDelimiter : {false, true}) {
    PumpProject p = load(
        std::string(
            R"({"SourceType": "sqlite", "SourceSettings": {"SRC_CONNECT": "/data/in.db",)"
            R"( "SRC_USER": "someone", "SRC_PASS": "secret"}, "SourceNoObjectDelimiter": )") +
        (noObjectDelimiter ? "true" : "false") +
        R"(, "DestinationType": "csv", "DestinationSettings": {"DEST_CONNECT": "/data/out"}})");
    RunConnections c(p, *output);
    // connect is not called, so the /data paths serve only as text to compare.
    c.createConnections();
    EXPECT_EQ(c.source()->settings().database, "/data/in.db");
    // The project does give a user and password for this source; a file connection must come out
    // without them.
    EXPECT_EQ(c.source()->settings().userName, "");
    EXPECT_EQ(c.source()->settings().password, "");
    EXPECT_TRUE(c.source()->settings().noQuoteDelimiter);
    EXPECT_EQ(c.source()->settings().noObjectDelimiter, noObjectDelimiter);
    EXPECT_FALSE(c.source()->settings().createMissingFile);  // a source file must exist
    EXPECT_EQ(c.destination()->settings().database, "/data/out");
    // The flag in the project belongs to the source, so the destination stays false in both
    // rounds.
    EXPECT_FALSE(c.destination()->settings().noObjectDelimiter);
    // Unlike the source, a destination may be created when its file is missing.
    EXPECT_TRUE(c.destination()->settings().createMissingFile);
  }
}

TEST_F(ConnectionsTest, ServerConnectionsTakeEveryCommandLineDetail) {
  // The keys mix upper and lower case on purpose: src_host must still reach the host field.
  // DEST_HOST belongs to the other side, so for this source it is just one more keyword.
  PumpProject p = load(R"({"SourceType": "postgresql", "SourceCommandLineDetails": {
      "src_host": "db.example", "SRC_DATABASE": "sales", "SRC_USER": "pump",
      "SRC_PASS": "env:NOT_DECODED", "port": 6543, "sslmode": "disable",
      "NO_OBJECT_DELIMITER": 1, "DEST_HOST": "elsewhere"},
    "SourceNoObjectDelimiter": false, "DestinationType": "sqlite"})");
  RunConnections c(p, *output);
  c.createConnections();
  const ConnectionSettings& s = c.source()->settings();
  // The side's own fields are read once into theirs; every other entry is a keyword.
  EXPECT_EQ(s.keywords.lines(),
            (std::vector<std::string>{"port=6543", "sslmode=disable", "NO_OBJECT_DELIMITER=1",
                                      "DEST_HOST=elsewhere"}));
  EXPECT_EQ(s.host, "db.example");
  EXPECT_EQ(s.database, "sales");
  EXPECT_EQ(s.userName, "pump");
  // The value reaches the settings exactly as the project spells it, prefix included.
  EXPECT_EQ(s.password, "env:NOT_DECODED");
  // A server connection's delimiter flag is one of its details, not the project's flag.
  EXPECT_TRUE(s.noObjectDelimiter);
  std::string d = c.source()->description();
  EXPECT_NE(d.find("sales"), std::string::npos);
  EXPECT_NE(d.find("6543"), std::string::npos);
  // The description names the database and port for messages, so the password must not show up in
  // it.
  EXPECT_EQ(d.find("NOT_DECODED"), std::string::npos) << d;
}

TEST_F(ConnectionsTest, AnUnknownDestinationStopsAfterTheSourceIsBuilt) {
  PumpProject p;
  p.source.type = ConnectionType::SQLite;
  p.destination.type = ConnectionType::Unknown;
  RunConnections c(p, *output);
  try {
    // The call has to throw. If it returns, FAIL records the failure and leaves the test.
    c.connect();
    FAIL() << "connected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown DB type in pump-project");
  }
  // Stops the test when no source was built, because the next line dereferences it.
  ASSERT_TRUE(c.source());
  EXPECT_FALSE(c.source()->connected());
  const std::string refused = "Unknown destination database type - cannot connect.";
  // Comparing the complete log shows that the refusal is its only line: no attempt to connect to
  // the source was logged before it.
  EXPECT_EQ(output->log(), std::vector<std::string>{refused});

  // 99 matches no row of the type table. The exception then lists the known types, while the
  // logged line stays the same as for Unknown.
  p.destination.type = static_cast<ConnectionType>(99);
  try {
    c.testConnections();
    FAIL() << "tested";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown connection type 99 (known: 2 sqlite, 3 postgresql, 4 csv, 5 mariadb, "
                 "6 postgresql-uri)");
  }
  // The same Output collects both calls, so the refusal now stands there twice.
  EXPECT_EQ(output->log(), (std::vector<std::string>{refused, refused}));
}

// Each row of the table makes a connection, and the project loader and the documentation
// know it by the same number and names.
TEST(ConnectionsTypeTable, EveryRowIsMadeLoadedAndDocumented) {
  std::ifstream in(ORV5_DOCS_DIR "/datapump.md");
  std::stringstream docs;
  docs << in.rdbuf();
  // A file that cannot be opened reads as empty text without an error; stopping here names that
  // cause instead of failing on each row.
  ASSERT_FALSE(docs.str().empty());
  for (const ConnectionTypeInfo& t : connectionTypes()) {
    const std::string number = std::to_string(static_cast<int>(t.type));
    EXPECT_TRUE(connectionFactory().makeConnection(t.type)) << number;
    EXPECT_EQ(connectionTypeFromName(number), t.type);
    // Builds the start of the table row expected in the documentation. For type 4 with the first
    // name csv it holds 4 and csv, then the other names in the order the type table lists them.
    std::string row = "| " + number + " | `" + std::string(t.names[0]) + "`";
    for (std::string_view name : t.names) {
      // Unused name slots are empty and must not be looked up or documented.
      if (name.empty()) continue;
      EXPECT_EQ(connectionTypeFromName(name), t.type) << name;
      if (name != t.names[0]) row += " (also `" + std::string(name) + "`)";
    }
    EXPECT_NE(docs.str().find(row + " |"), std::string::npos) << row;
    EXPECT_EQ(readsCommandLineDetails(t.type), t.style == ParameterStyle::ServerDetails);
  }
  EXPECT_FALSE(findConnectionType(ConnectionType::Unknown));
  EXPECT_FALSE(readsCommandLineDetails(ConnectionType::Unknown));
}

// The connection-type table is the one list of kinds: each row's connection states a dialect,
// together they state every one there is, and the help text names each kind.
TEST(ConnectionsTypeTable, StatesEveryDialectAndTheHelpNamesEveryKind) {
  // A set, because several types may share one dialect.
  std::set<SqlDialect> stated;
  std::ifstream in(ORV5_DOCS_DIR "/../packaging/help/orv5_datapump.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string help = orv::common::ascii::lower(text.str());
  ASSERT_FALSE(help.empty());
  for (const ConnectionTypeInfo& t : connectionTypes()) {
    stated.insert(t.make()->capabilities().dialect);
    // Only the part before a hyphen is looked for, so postgresql-uri is satisfied by postgresql.
    // Without a hyphen find gives npos, and substr keeps the whole name.
    std::string_view name = t.names[0].substr(0, t.names[0].find('-'));
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
  // Written out by hand: a new dialect has to be added here together with its row in the type
  // table.
  EXPECT_EQ(stated, (std::set<SqlDialect>{SqlDialect::None, SqlDialect::SQLite,
                                          SqlDialect::PostgreSQL, SqlDialect::MariaDB}));
}

// With false as second argument, each part between dots is put in double quotes. With true the
// name goes out unquoted, so one holding more than plain name characters is refused.
TEST(Names, ProjectNamesNeverBecomeSqlText) {
  EXPECT_EQ(qualifiedName("items", false), "\"items\"");
  EXPECT_EQ(qualifiedName("sales.items", false), "\"sales\".\"items\"");
  EXPECT_EQ(qualifiedName("\"odd.name\"", false), "\"odd.name\"");
  // Inside a quoted name a doubled quote stands for one quote character, so the whole text remains
  // a single identifier and is kept as it is. The next line has a single quote in an unquoted name
  // and throws.
  EXPECT_EQ(qualifiedName("\"x\"\"; DROP TABLE t; --\"", false), "\"x\"\"; DROP TABLE t; --\"");
  EXPECT_THROW(qualifiedName("x\"; DROP TABLE t; --", false), std::runtime_error);
  EXPECT_EQ(qualifiedName("sales.Items", true), "sales.Items");
  EXPECT_THROW(qualifiedName("items; DROP TABLE t", true), std::runtime_error);
  // Two dots in a row leave an empty part, which cannot name anything.
  EXPECT_THROW(qualifiedName("a..b", false), std::runtime_error);

  EXPECT_TRUE(isQuery("  SELECT * FROM t"));
  EXPECT_TRUE(isQuery("with x as (select 1) select * from x"));
  EXPECT_TRUE(isQuery("select\n1"));
  // The keyword must be a whole word: this starts with "select" but goes on with a letter.
  EXPECT_FALSE(isQuery("selection"));
  EXPECT_FALSE(isQuery("withdrawals"));
}

TEST(CsvNames, TableNamesStayInsideTheDirectory) {
  orv::test::TempDir dir;
  auto csv = connectionFactory().makeConnection(ConnectionType::CSV);
  // The directory has to be set before connect, which works from these settings.
  csv->settings().database = dir.path();
  csv->connect();
  std::vector<Column> cols(1);
  cols[0].name = "a";
  cols[0].type = ColumnType::Text;
  WriteOptions create;
  create.createTables = true;
  // The names cover a step to the parent, a subdirectory, a hidden file and no name at all. Table
  // creation is switched on, so a missing file cannot be the reason for the refusal.
  for (const char* name : {"../escape", "sub/table", ".hidden", ""}) {
    EXPECT_THROW(csv->openWriter(name, cols, create), std::runtime_error) << name;
  }
  // This is where "../escape" would have landed. The parent directory is outside the temporary
  // one, so a file of that name left there by something else would also fail the check.
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "escape.csv"));
}

}  // namespace
