// What the server tells whoever runs it, on standard error: its start, the store it opened
// or could not open, store errors and reconnects, and why it quits; more when asked for.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/version.h"
#include "tests/support/files.h"
#include "tests/support/pg.h"
#include "tests/support/raw_http.h"
#include "tests/support/require.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using orv::test::ServerProcess;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

struct LevelCase {
  const char* setting;  // ORV5_SRVR_LOG; nullptr: not set
  bool verboseSwitch;
  bool normalLines;
  bool verboseLines;
};

TEST(ServerLog, EachLevelSaysWhatItShould) {
  const LevelCase cases[] = {
      {nullptr, false, true, false},    {"off", false, false, false},
      {"VERBOSE", false, true, true},   {nullptr, true, true, true},
      {"nonsense", false, true, false},  // an unknown level keeps the default
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") +
                 (c.verboseSwitch ? " --verbose" : ""));
    orv::test::TempDir config;
    std::vector<std::string> args{"-orvchild"};
    if (c.verboseSwitch) args.insert(args.begin(), "--verbose");
    ServerProcess::Options options{args, {}, {}, true};
    if (c.setting) options.env["ORV5_SRVR_LOG"] = c.setting;
    ServerProcess server(options);
    {
      auto client = server.connect();
      EXPECT_NE(orv::test::callError(
                    *client, "Config.SetConnection",
                    {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", config.path() + "/missing"}}),
                "");
      client->call("Config.SetConnection",
                   {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", config.path()}});
      // Refused by the handler for its input: a client's mistake, not the store's.
      EXPECT_NE(orv::test::callError(*client, "Config.WaitForChanges", {{"TimeoutMs", -1}}), "");
    }
    ASSERT_EQ(server.waitExit(orv::test::kEventBound), 0);
    const std::string log = server.stderrText();
    const std::vector<std::string> normal{
        std::string("orv5_srvr: version ") + orv::common::programVersion() + ", pid " +
            std::to_string(server.pid()) + ", listening on 127.0.0.1:" +
            std::to_string(server.port()) + ", runtime directory " + server.runtimeDir(),
        "orv5_srvr: the configuration store was not opened: The configuration directory \"" +
            config.path() + "/missing\" does not exist or is not a directory.\n",
        "orv5_srvr: configuration store: SQLite database " + config.path() +
            "/orv5config.db, schema version 205\n",
        "orv5_srvr: quitting: the last client disconnected\n"};
    for (const std::string& line : normal) EXPECT_EQ(has(log, line), c.normalLines) << log;
    EXPECT_EQ(has(log, "connected (1 now)"), c.verboseLines) << log;
    EXPECT_EQ(has(log, "Config.WaitForChanges failed: TimeoutMs must be from 0 to 60000."),
              c.verboseLines)
        << log;
    if (!c.normalLines) {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(ServerLog, SaysWhichSignalEndedIt) {
  ServerProcess server({{"--persistent"}, {}, {}, true});
  kill(server.pid(), SIGTERM);
  ASSERT_EQ(server.waitExit(orv::test::kEventBound), 0);
  EXPECT_TRUE(has(server.stderrText(), "quitting: signal SIGTERM\n")) << server.stderrText();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The "port=N" of a connection string.
std::string portOf(const std::string& conninfo) {
  size_t at = conninfo.find("port=");
  return conninfo.substr(at, conninfo.find(' ', at) - at);
}

// A PostgreSQL store whose connection the database ended (a restart, an operator's
// pg_terminate_backend): the next call connects again, and the log says so once, naming
// the address the server was given. The password of its connection string stays out.
TEST(ServerLog, NamesAStoreReconnectAndKeepsThePasswordOut) {
  REQUIRE_SERVER(orv::test::TestServer::PostgreSQL);
  orv::test::TempPgDatabase db;
  const std::string conninfo = db.conninfo() + " password=s3cret-word";
  ServerProcess server({{"-orvchild"}, {{"ORV5_CONFIG_DSN", conninfo}}, {}, true});
  auto client = server.connect();
  client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  auto killed = orv::test::run(
      "psql " + orv::test::shellQuote(db.conninfo()) +
      " -Atc \"SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
      "current_database() AND pid <> pg_backend_pid()\"");
  ASSERT_EQ(killed.out, "1\n") << killed.out;
  client->call("EM.Folders.InsertFolder", {{"NewFolderName", "P"}, {"ParentFolderIDStr", "null"}});
  client->call("EM.Folders.InsertFolder", {{"NewFolderName", "Q"}, {"ParentFolderIDStr", "null"}});
  const std::string log = server.stderrText();
  const std::string address =
      "host=127.0.0.1 " + portOf(orv::test::pgAdminConninfo()) + " dbname=" + db.name();
  EXPECT_TRUE(has(log, "configuration store: PostgreSQL " + address + ", schema")) << log;
  EXPECT_EQ(count(log, "the connection to PostgreSQL at " + address +
                           " was lost; connecting again at the next call\n"),
            1u)
      << log;
  EXPECT_EQ(count(log, "connected to PostgreSQL at " + address + " again\n"), 1u) << log;
  EXPECT_FALSE(has(log, "s3cret")) << log;
}

// Through a pooler the log and the status name the pooler the server was given, not the
// database's own port behind it. PostgreSQL's notices (a new schema's "does not exist,
// skipping", which a pooled session cannot turn off) are lines of the verbose log, with
// its time, never libpq's bare lines.
TEST(ServerLog, NamesThePoolerItWasGiven) {
  REQUIRE_SERVER(orv::test::TestServer::Pgbouncer);
  orv::test::TempPgDatabase db;
  const std::string bouncer = orv::test::pgbouncerConninfo();
  ServerProcess server(
      {{"--verbose", "-orvchild"},
       {{"ORV5_CONFIG_DSN", bouncer + " dbname=" + db.name()}, {"ORV5_CONFIG_POOLED", "1"}},
       {},
       true});
  auto client = server.connect();
  client->call("Config.SetConnection", {{"CONFIG_TYPE", "REMOTE"}});
  const std::string address = "host=127.0.0.1 " + portOf(bouncer) + " dbname=" + db.name();
  EXPECT_TRUE(has(server.stderrText(),
                  "configuration store: PostgreSQL " + address + " through a transaction pooler"))
      << server.stderrText();
  auto info = client->call("Config.GetConnectionInfo");
  EXPECT_EQ(info.at("rows").at(0).at("Location").as_string(), address);
  const std::string log = server.stderrText();
  EXPECT_TRUE(has(log, " orv5_srvr: PostgreSQL: NOTICE: ")) << log;
  EXPECT_FALSE(has(log, "\nNOTICE:")) << log;
}

}  // namespace
