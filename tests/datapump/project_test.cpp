// Loading project files and decoding stored passwords.
#include <gtest/gtest.h>

#include <cstdlib>

#include "datapump/engine/password_storage.h"
#include "datapump/engine/pump_project.h"
#include "tests/support/pump.h"

namespace {

using namespace orv::pump;
using orv::test::TempDir;
using orv::test::writeFile;

// Settings may be JSON texts, numbers or flags, and all end up as text: the password 7 reads as
// "7" and the option false as "0".
TEST(DataPumpProject, LoadsEverySection) {
  TempDir dir;
  writeFile(dir / "p.json", R"({
    "SourceType": "SQLite", "SourceSettings": {"SRC_CONNECT": "/data/in.db", "SRC_PASS": 7},
    "SourceNoObjectDelimiter": true,
    "DestinationType": 3,
    "DestinationCommandLineDetails": {"DEST_HOST": "h", "port": 5433, "sslmode": "disable"},
    "Options": {"CREATE_TABLES": "1", "EMPTY_TABLES": false},
    "Transfers": [{"SourceName": "items"},
                  {"SourceName": " select * from t", "DestinationName": "t2"}],
    "SomethingElse": [1, 2]
  })");
  PumpProject p;
  p.loadFromFile(dir / "p.json");
  EXPECT_EQ(p.source.type, ConnectionType::SQLite);
  EXPECT_EQ(p.destination.type, ConnectionType::PostgreSQL);
  // SRC_CONNECT fills the database member, with the SRC_ prefix marking the source's side as DEST_
  // does the destination's.
  EXPECT_EQ(p.source.settings.database, "/data/in.db");
  EXPECT_EQ(p.source.settings.password, "7");
  EXPECT_TRUE(p.source.noObjectDelimiter);
  EXPECT_FALSE(p.destination.noObjectDelimiter);
  EXPECT_TRUE(p.destination.hasCommandLineDetails);
  EXPECT_EQ(p.destination.commandLineDetails.host, "h");
  // DEST_HOST went to its own member above, while the unprefixed port and sslmode are kept as
  // key=value lines, in the order this comparison expects.
  EXPECT_EQ(p.destination.commandLineDetails.keywords.lines(),
            (std::vector<std::string>{"port=5433", "sslmode=disable"}));
  EXPECT_EQ(p.options.value("CREATE_TABLES"), "1");
  EXPECT_EQ(p.options.value("EMPTY_TABLES"), "0");
  ASSERT_EQ(p.transfers.size(), 2u);
  EXPECT_EQ(p.transfers[0]->destinationName, "items");  // a table's name is the default
  EXPECT_EQ(p.transfers[1]->destinationName, "t2");
  EXPECT_FALSE(p.source.hasCommandLineDetails);
}

// A typo in a key is not silently ignored: each unknown key is a warning naming it and the
// key it probably meant; the project still loads (another program's keys are no error), and
// options are known in any letter case, as they are read.
TEST(DataPumpProject, UnknownKeysAreNamedWithTheClosestKnownOne) {
  TempDir dir;
  writeFile(dir / "p.json", R"({
    "SourceTyp": "SQLite", "SourceType": "SQLite",
    "Options": {"CREATE_TABLE": "1", "empty_tables": "1"},
    "Transfers": [{"SourceName": "items", "DestinatonName": "x"}]
  })");
  PumpProject p;
  p.loadFromFile(dir / "p.json");
  // Comparing the whole vector fixes the number and order of the warnings too: top level, then
  // options, then transfers, which are counted from 1. It also proves that "empty_tables" raises
  // none.
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{
                "Warning: unknown key \"SourceTyp\" in the project (ignored); the closest known "
                "one is \"SourceType\".",
                "Warning: unknown key \"CREATE_TABLE\" in \"Options\" (ignored); the closest "
                "known one is \"CREATE_TABLES\".",
                "Warning: unknown key \"DestinatonName\" in transfer 1 (ignored); the closest "
                "known one is \"DestinationName\"."}));
  // The file spells this key in lower case, yet the lookup in upper case finds it.
  EXPECT_EQ(p.options.value("EMPTY_TABLES"), "1");
}

// A name or whole number that stands for no type does not stop loading; the value 2.5 in the bad
// files below does.
TEST(DataPumpProject, UnknownTypesLoadAsTheUnknownType) {
  TempDir dir;
  writeFile(dir / "p.json", R"({"SourceType": "oracle", "DestinationType": 1})");
  PumpProject p;
  p.loadFromFile(dir / "p.json");
  EXPECT_EQ(p.source.type, ConnectionType::Unknown);
  EXPECT_EQ(p.destination.type, ConnectionType::Unknown);
}

// Names match in any letter case and with blanks around them, and several may share a type, as
// MySQL and mariadb do. Numbers must match as written: "2" is SQLite, but "02" is unknown.
TEST(DataPumpProject, TypesAreReadByTheirFileNumberOrName) {
  const std::pair<const char*, ConnectionType> cases[] = {
      {"2", ConnectionType::SQLite},
      {" SQLite ", ConnectionType::SQLite},
      {"3", ConnectionType::PostgreSQL},
      {"Postgres", ConnectionType::PostgreSQL},
      {"postgresql", ConnectionType::PostgreSQL},
      {"4", ConnectionType::CSV},
      {"CSV", ConnectionType::CSV},
      {"6", ConnectionType::PostgreSQLUri},
      {"postgresql-URI", ConnectionType::PostgreSQLUri},
      {"5", ConnectionType::MariaDB},
      {"MySQL", ConnectionType::MariaDB},
      {"mariadb", ConnectionType::MariaDB},
      {"7", ConnectionType::Unknown},
      {"02", ConnectionType::Unknown},
      {"", ConnectionType::Unknown},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(connectionTypeFromName(name), type) << name;
}

TEST(DataPumpProject, BadFilesFailNamingTheFileAndTheProblem) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"{\"SourceType\": \"sqlite\",\n  \"Transfers\": [}", "not valid JSON at line 2"},
      {"[1, 2]", "must hold one JSON object"},
      {R"({"Transfers": {"a": 1}})", "\"Transfers\" must be an array"},
      {R"({"Transfers": [{"DestinationName": "x"}]})", "transfer 1 has no \"SourceName\""},
      {R"({"Transfers": [{"SourceName": "select 1"}]})", "needs a \"DestinationName\""},
      {R"({"SourceSettings": ["a"]})", "\"SourceSettings\" must be an object"},
      {R"({"Options": {"CREATE_TABLES": [1]}})", "must be a text, a number or a flag"},
      {R"({"SourceType": 2.5})", "\"SourceType\" must be a connection type"},
  };
  for (const auto& [text, expected] : cases) {
    writeFile(dir / "bad.json", text);
    // A fresh project for each case keeps anything read before a failure out of the next one.
    PumpProject p;
    try {
      p.loadFromFile(dir / "bad.json");
      // Reached only if loading did not throw; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "loaded: " << text;
    } catch (const std::exception& e) {
      // The message must hold the file's path as well as the problem, so both are searched for
      // separately.
      EXPECT_NE(std::string(e.what()).find(dir / "bad.json"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  PumpProject p;
  EXPECT_THROW(p.loadFromFile(dir / "missing.json"), std::runtime_error);
}

TEST(PasswordStorageDecode, ReadsEnvironmentFileOrPlainText) {
  TempDir dir;
  // Only the first line is the password, and its ending goes too, including the \r of a Windows
  // line end.
  writeFile(dir / "pw", "from-file\r\nsecond line\n");
  setenv("ORV5_TEST_PUMP_PW", "from-env", 1);
  EXPECT_EQ(passwordStorageDecode("env:ORV5_TEST_PUMP_PW"), "from-env");
  EXPECT_EQ(passwordStorageDecode("file:" + (dir / "pw")), "from-file");
  // A prefix other than env: or file: is part of the password, so the text comes back whole.
  EXPECT_EQ(passwordStorageDecode("plain:text"), "plain:text");
  EXPECT_EQ(passwordStorageDecode(""), "");
  // Removing the variable cleans up and also sets up the next check: an unset variable must throw,
  // not pass as an empty password. A missing file is treated alike.
  unsetenv("ORV5_TEST_PUMP_PW");
  EXPECT_THROW(passwordStorageDecode("env:ORV5_TEST_PUMP_PW"), std::runtime_error);
  EXPECT_THROW(passwordStorageDecode("file:" + (dir / "none")), std::runtime_error);
}

}  // namespace
