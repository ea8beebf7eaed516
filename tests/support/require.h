// Test support: a test that needs one of the shared database servers runs against it, or
// skips with the reason when none is set up; under CI=true a missing server is a failure,
// so that a misconfigured CI run cannot pass by skipping everything.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/mariadb.h"
#include "tests/support/pump.h"

namespace orv::test {

// Whether the shared servers must be there (CI=true).
bool serversRequired();

}  // namespace orv::test

#define ORV5_REQUIRE_SERVER(db, why)                     \
  do {                                                   \
    if (!(db).available()) {                             \
      if (::orv::test::serversRequired()) FAIL() << why; \
      GTEST_SKIP() << why;                               \
    }                                                    \
  } while (0)

#define REQUIRE_PG(db) ORV5_REQUIRE_SERVER(db, ::orv::test::PgDatabase::unavailable())
#define REQUIRE_MARIADB(db) ORV5_REQUIRE_SERVER(db, ::orv::test::MariaDatabase::unavailable())
