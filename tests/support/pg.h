// Test support: PostgreSQL databases of their own for tests, in the throwaway cluster
// that `scripts/pg start` runs (connection string in ORV5_TEST_PG), reached directly or
// through the pgbouncer of `scripts/pgbouncer start`.
#pragma once

#include <string>

namespace orv::test {

// The cluster's connection string; fails the test run when it is not set.
std::string pgAdminConninfo();
// The same cluster through `scripts/pgbouncer start` (ORV5_TEST_PGBOUNCER, transaction
// mode): append " dbname=..." for a database; fails the test run when it is not set.
std::string pgbouncerConninfo();

// A new empty database, dropped again at the end of its life.
class TempPgDatabase {
 public:
  TempPgDatabase();
  ~TempPgDatabase();
  const std::string& conninfo() const { return conninfo_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string conninfo_;
};

}  // namespace orv::test
