// Test support: a test that needs one of the shared database servers runs against it, or
// skips with one line naming the server that is missing when its variable is not set.
// Where the servers must be there (CI=true, or ORV5_TEST_SERVERS=required, which
// `make test` sets) a missing one fails the test instead, so that a run whose servers did
// not come up cannot pass by skipping everything.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace orv::test {

enum class TestServer { PostgreSQL, Pgbouncer, MariaDB };

// Whether the shared servers must be there.
bool serversRequired();
// Why a test needing `server` cannot run (one line), or empty when its variable is set.
std::string missingServer(TestServer server);
// When `missing` says why, records the test as skipped for it (failed where the servers
// are required) and answers true: the caller returns.
bool skipOrFailWithout(const std::string& missing, const char* file, int line);

}  // namespace orv::test

// In a test body, or in a fixture's constructor (a skip there spares SetUp and the body)
// or SetUp (a derived fixture's SetUp runs on after its base's returns). `missing`: why
// the test cannot run, empty when it can.
#define ORV5_REQUIRE_NOTHING_MISSING(missing)                                \
  do {                                                                       \
    if (::orv::test::skipOrFailWithout(missing, __FILE__, __LINE__)) return; \
  } while (0)
// `what`: a TestServer, or a Backend of tests/support/configured_server.h.
#define REQUIRE_SERVER(what) ORV5_REQUIRE_NOTHING_MISSING(::orv::test::missingServer(what))
// `db`: anything with available(), such as a PgDatabase (tests/support/pump.h) or a
// MariaDatabase (tests/support/mariadb.h), whose unavailable() says why.
#define ORV5_REQUIRE_SERVER(db, why) \
  ORV5_REQUIRE_NOTHING_MISSING((db).available() ? std::string() : std::string(why))
#define REQUIRE_PG(db) ORV5_REQUIRE_SERVER(db, (db).unavailable())
#define REQUIRE_MARIADB(db) ORV5_REQUIRE_SERVER(db, (db).unavailable())
