// Test support: a running orv5_srvr whose configuration database is open, on SQLite
// or on PostgreSQL, with one connected client. Most handler tests start from here and
// run the same cases on both back ends (INSTANTIATE_TEST_SUITE_P with kBackends).
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "storage/database.h"
#include "tests/support/pg.h"
#include "tests/support/require.h"
#include "tests/support/server_process.h"

namespace orv::test {

// PostgreSQLPooled: the same database through the test pgbouncer in transaction mode
// (ORV5_TEST_PGBOUNCER), the server told so by ORV5_CONFIG_POOLED.
enum class Backend { SQLite, PostgreSQL, PostgreSQLPooled };
inline const Backend kBackends[] = {Backend::SQLite, Backend::PostgreSQL};
// The function tests and the change feed also run through the pooler.
inline const Backend kAllBackends[] = {Backend::SQLite, Backend::PostgreSQL,
                                       Backend::PostgreSQLPooled};
std::string backendName(const testing::TestParamInfo<Backend>& info);
void PrintTo(Backend b, std::ostream* os);
// Why a test on `backend` cannot run, or empty (REQUIRE_SERVER in tests/support/require.h).
std::string missingServer(Backend backend);

class ConfiguredServer {
 public:
  explicit ConfiguredServer(Backend backend);

  Backend backend() const { return backend_; }
  ServerProcess& process() { return *server_; }
  client::RpcClient& client() { return *client_; }
  std::unique_ptr<client::RpcClient> connect() { return server_->connect(); }

  // Calls on the fixture's client.
  boost::json::value call(const std::string& method, const boost::json::object& params = {});
  // Calls and expects an error; returns its message (the test fails on success).
  std::string error(const std::string& method, const boost::json::object& params = {});

  // A second connection straight to the configuration database, to look at rows.
  storage::Database& db();
  // Rows of a dataset result.
  static const boost::json::array& rows(const boost::json::value& dataset);

 private:
  Backend backend_;
  std::unique_ptr<TempDir> configDir_;
  std::unique_ptr<TempPgDatabase> pg_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<client::RpcClient> client_;
  std::unique_ptr<storage::Database> db_;
};

// A parameterised fixture over both back ends: `server()` is fresh for every test. A back
// end whose server is not set up skips the test before any SetUp runs.
class BothBackends : public testing::TestWithParam<Backend> {
 protected:
  BothBackends() { REQUIRE_SERVER(GetParam()); }
  void SetUp() override { server_ = std::make_unique<ConfiguredServer>(GetParam()); }
  ConfiguredServer& server() { return *server_; }
  boost::json::value call(const std::string& method, const boost::json::object& params = {}) {
    return server_->call(method, params);
  }
  std::string error(const std::string& method, const boost::json::object& params = {}) {
    return server_->error(method, params);
  }
  const boost::json::array& rows(const boost::json::value& ds) {
    return ConfiguredServer::rows(ds);
  }

 private:
  std::unique_ptr<ConfiguredServer> server_;
};

}  // namespace orv::test
