/*
 * Reads the test servers' connection strings from the environment and creates databases for single
 * tests. Creating and dropping both go through a short-lived connection made with the admin
 * string, since PostgreSQL cannot drop the database a session is connected to.
 */
#include "tests/support/pg.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "storage/database.h"

namespace orv::test {

std::string pgAdminConninfo() {
  const char* c = std::getenv("ORV5_TEST_PG");
  if (!c || !*c)
    throw std::runtime_error(
        "ORV5_TEST_PG is not set: run the tests with `make test`, or "
        "`eval \"$(scripts/pg start)\"` first (a test that needs it starts with "
        "REQUIRE_SERVER of tests/support/require.h, and skips without it)");
  return c;
}

std::string pgbouncerConninfo() {
  const char* c = std::getenv("ORV5_TEST_PGBOUNCER");
  if (!c || !*c)
    throw std::runtime_error(
        "ORV5_TEST_PGBOUNCER is not set: run the tests with `make test`, or "
        "`eval \"$(scripts/pgbouncer start)\"` after scripts/pg (a test that needs it starts "
        "with REQUIRE_SERVER of tests/support/require.h, and skips without it)");
  return c;
}

TempPgDatabase::TempPgDatabase() {
  static std::atomic<int> counter{0};
  name_ = "orv5_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string admin = pgAdminConninfo();
  auto db = storage::openPostgres(admin);
  db->runScript("DROP DATABASE IF EXISTS " + name_);
  db->runScript("CREATE DATABASE " + name_);
  // With a repeated keyword libpq takes the last value, so this dbname overrides one in the admin
  // string.
  conninfo_ = admin + " dbname=" + name_;
}

TempPgDatabase::~TempPgDatabase() {
  try {
    auto db = storage::openPostgres(pgAdminConninfo());
    // FORCE ends sessions still open on the database, which would otherwise make the drop fail.
    db->runScript("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

}  // namespace orv::test
