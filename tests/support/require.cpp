/*
 * Turns environment variables into a test's fate: missingServer gives a reason when a server's
 * variable is unset, and skipOrFailWithout records that reason as a skip or a fatal failure.
 */
#include "tests/support/require.h"

#include <cstdlib>

namespace orv::test {
namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  // Set but empty counts as unset.
  return v && *v;
}

bool envIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  // The null check must come first, since a string_view cannot be compared with a null pointer.
  // The match is exact: CI=1 does not count.
  return v && value == v;
}

}  // namespace

bool serversRequired() {
  return envIs("CI", "true") || envIs("ORV5_TEST_SERVERS", "required");
}

bool skipOrFailWithout(const std::string& missing, const char* file, int line) {
  if (missing.empty()) return false;
  // Reports at the caller's file and line; recording alone does not leave the test, hence the true
  // below.
  GTEST_MESSAGE_AT_(
      file, line, missing.c_str(),
      serversRequired() ? testing::TestPartResult::kFatalFailure : testing::TestPartResult::kSkip);
  return true;
}

std::string missingServer(TestServer server) {
  switch (server) {
    case TestServer::PostgreSQL:
      if (isSet("ORV5_TEST_PG")) return "";
      return "no PostgreSQL: ORV5_TEST_PG is not set (`make test` starts one, or "
             "eval \"$(scripts/pg start)\")";
    case TestServer::Pgbouncer:
      if (isSet("ORV5_TEST_PGBOUNCER")) return "";
      return "no pgbouncer: ORV5_TEST_PGBOUNCER is not set (`make test` starts one, or "
             "eval \"$(scripts/pgbouncer start)\" after scripts/pg)";
    case TestServer::MariaDB:
      if (isSet("ORV5_TEST_MARIADB")) return "";
      return "no MariaDB: ORV5_TEST_MARIADB is not set (`make test` starts one, or "
             "eval \"$(scripts/mariadb start)\")";
  }
  // Reached only by a value outside the enumerators, which then counts as nothing missing.
  return "";
}

}  // namespace orv::test
