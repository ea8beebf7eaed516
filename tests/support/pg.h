// Test support: PostgreSQL databases of their own for tests, in the throwaway cluster
// that `scripts/pg start` runs (connection string in ORV5_TEST_PG).
#pragma once

#include <string>

namespace orv::test {

// The cluster's connection string; fails the test run when it is not set.
std::string pgAdminConninfo();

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
