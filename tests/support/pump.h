// Test support for the data pump: running the real orv5_datapump, project files for it, and
// small SQLite and PostgreSQL clients for setting data up and checking it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/pg.h"

namespace orv::test {

struct RunResult {
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs the built orv5_datapump with these arguments.
RunResult runPump(const std::vector<std::string>& args);

// In a forked child: replaces it with the pump run on these arguments.
[[noreturn]] void execPump(const std::vector<std::string>& args);

// Starts the pump in the background with its output in a file.
pid_t startPump(const std::vector<std::string>& args, const std::string& outFile);

bool contains(const std::string& haystack, const std::string& needle);

// JSON string literal for paths and texts placed into project files.
std::string json(const std::string& s);

class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  void exec(const std::string& sql);
  // Every row as one text: the columns' values joined by '|', "<null>" for NULL.
  std::vector<std::string> rows(const std::string& sql);
  std::string scalar(const std::string& sql);
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A PostgreSQL database of its own on the test cluster, dropped at the end; unavailable when
// no cluster is set up (REQUIRE_PG in tests/support/require.h skips the test).
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;
  bool available() const { return database_ != nullptr; }
  static std::string unavailable();

  void exec(const std::string& sql);
  std::vector<std::string> rows(const std::string& sql);
  std::string scalar(const std::string& sql);

  // The "...CommandLineDetails" object of a project for this database.
  std::string details(const std::string& prefix, const std::string& extra = "") const;
  const std::string& name() const;
  const std::string& port() const { return port_; }
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }

 private:
  std::unique_ptr<TempPgDatabase> database_;
  std::string host_ = "127.0.0.1", port_ = "5432", user_ = "postgres";
  PGconn* conn_ = nullptr;
};

// A project file body. Sides are given as complete JSON members.
std::string project(const std::string& source, const std::string& destination,
                    const std::string& transfers, const std::string& options = "{}");
std::string sqliteSide(const std::string& side, const std::string& path);
std::string csvSide(const std::string& side, const std::string& dir);
std::string pgSide(const std::string& side, const PgDatabase& db, const std::string& extra = "");
std::string oneTransfer(const std::string& source, const std::string& destination);

// A fixture with a private directory (and its csv/ folder) that runs a project file.
class PumpProjectTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Writes `project` as p.json and runs it verbosely, with `extra` switches.
  RunResult run(const std::string& project, std::vector<std::string> extra = {});
  TempDir dir;
};

}  // namespace orv::test
