// Loading project files and decoding stored passwords.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/pump.h"
#include "datapump/engine/pump_project.h"
#include "datapump/engine/password_storage.h"

namespace {

using namespace orv5;
using pumptest::TempDir;
using pumptest::WriteFile;

TEST(DataPumpProject, LoadsEverySection) {
  TempDir dir;
  WriteFile(dir / "p.json", R"({
    "SourceType": "SQLite", "SourceSettings": {"SRC_CONNECT": "/data/in.db", "SRC_PASS": 7},
    "SourceNoObjectDelimiter": true,
    "DestinationType": 3,
    "DestinationCommandLineDetails": {"DEST_HOST": "h", "port": 5433, "sslmode": "disable"},
    "Options": {"CREATE_TABLES": "1", "EMPTY_TABLES": false},
    "Transfers": [{"SourceName": "items"},
                  {"SourceName": " select * from t", "DestinationName": "t2"}],
    "SomethingElse": [1, 2]
  })");
  TDataPumpProject p;
  p.LoadFromFile(dir / "p.json");
  EXPECT_EQ(p.SourceType, TORV_ConnectionType::SQLite);
  EXPECT_EQ(p.DestinationType, TORV_ConnectionType::PostgreSQL);
  EXPECT_EQ(p.SourceSettings.Value("src_connect"), "/data/in.db");
  EXPECT_EQ(p.SourceSettings.Value("SRC_PASS"), "7");
  EXPECT_TRUE(p.SourceNoObjectDelimiter);
  EXPECT_FALSE(p.DestinationNoObjectDelimiter);
  EXPECT_EQ(p.DestinationCommandLineDetails.Lines(),
            (std::vector<std::string>{"DEST_HOST=h", "port=5433", "sslmode=disable"}));
  EXPECT_EQ(p.Options.Value("CREATE_TABLES"), "1");
  EXPECT_EQ(p.Options.Value("EMPTY_TABLES"), "0");
  ASSERT_EQ(p.Transfers.size(), 2u);
  EXPECT_EQ(p.Transfers[0]->DestinationName, "items");  // a table's name is the default
  EXPECT_EQ(p.Transfers[1]->DestinationName, "t2");
  EXPECT_TRUE(p.SourceCommandLineDetails.Empty());
}

TEST(DataPumpProject, UnknownTypesLoadAsTheUnknownType) {
  TempDir dir;
  WriteFile(dir / "p.json", R"({"SourceType": "oracle", "DestinationType": 1})");
  TDataPumpProject p;
  p.LoadFromFile(dir / "p.json");
  EXPECT_EQ(p.SourceType, TORV_ConnectionType::Unknown);
  EXPECT_EQ(p.DestinationType, TORV_ConnectionType::Unknown);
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
    WriteFile(dir / "bad.json", text);
    TDataPumpProject p;
    try {
      p.LoadFromFile(dir / "bad.json");
      ADD_FAILURE() << "loaded: " << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(dir / "bad.json"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  TDataPumpProject p;
  EXPECT_THROW(p.LoadFromFile(dir / "missing.json"), std::runtime_error);
}

TEST(PasswordStorageDecode, ReadsEnvironmentFileOrPlainText) {
  TempDir dir;
  WriteFile(dir / "pw", "from-file\r\nsecond line\n");
  setenv("ORV5_TEST_PUMP_PW", "from-env", 1);
  EXPECT_EQ(PasswordStorageDecode("env:ORV5_TEST_PUMP_PW"), "from-env");
  EXPECT_EQ(PasswordStorageDecode("file:" + (dir / "pw")), "from-file");
  EXPECT_EQ(PasswordStorageDecode("plain:text"), "plain:text");
  EXPECT_EQ(PasswordStorageDecode(""), "");
  unsetenv("ORV5_TEST_PUMP_PW");
  EXPECT_THROW(PasswordStorageDecode("env:ORV5_TEST_PUMP_PW"), std::runtime_error);
  EXPECT_THROW(PasswordStorageDecode("file:" + (dir / "none")), std::runtime_error);
}

}  // namespace
