// Test support: MariaDB databases of their own for tests, on the throwaway server that
// `scripts/mariadb start` runs (ORV5_TEST_MARIADB), and a small client for setting data up
// and checking it.
#pragma once

#include <string>
#include <vector>

typedef struct st_mysql MYSQL;

namespace orv::test {

// A new empty database, dropped again at the end of its life; unavailable when no server
// is set up.
class MariaDatabase {
 public:
  MariaDatabase();
  ~MariaDatabase();
  MariaDatabase(const MariaDatabase&) = delete;
  MariaDatabase& operator=(const MariaDatabase&) = delete;

  bool available() const { return conn_ != nullptr; }
  // Why a test cannot run (REQUIRE_MARIADB in tests/support/require.h).
  static std::string unavailable();

  // Runs one or more statements separated by ";\n" (a line ending in a semicolon).
  void exec(const std::string& sql);
  // Every row as one text: the columns' values joined by '|', "<null>" for NULL.
  std::vector<std::string> rows(const std::string& sql);
  std::string scalar(const std::string& sql);

  // The project members of one side ("Source" or "Destination") for this database; `extra`
  // adds keys (",\"ssl_mode\":\"REQUIRED\"").
  std::string side(const std::string& side, const std::string& password = "",
                   const std::string& extra = "") const;
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string host_ = "127.0.0.1", port_, user_ = "root", password_, socket_, name_;
  MYSQL* conn_ = nullptr;
};

}  // namespace orv::test
