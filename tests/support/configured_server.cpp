/*
 * Gives a test a server process with an open configuration database on the chosen back end. The
 * constructor prepares the storage, starts the server, connects a client and sends
 * Config.SetConnection, so calls can follow at once. db() bypasses the server and opens the same
 * storage directly, on first use.
 */
#include "tests/support/configured_server.h"

namespace orv::test {
namespace json = boost::json;

namespace {
const char* nameOf(Backend b) {
  switch (b) {
    case Backend::SQLite:
      return "SQLite";
    case Backend::PostgreSQL:
      return "PostgreSQL";
    case Backend::PostgreSQLPooled:
      return "PostgreSQLPooled";
  }
  return "?";
}
}  // namespace

std::string backendName(const testing::TestParamInfo<Backend>& info) {
  return nameOf(info.param);
}
void PrintTo(Backend b, std::ostream* os) {
  *os << nameOf(b);
}

std::string missingServer(Backend backend) {
  if (backend == Backend::SQLite) return "";
  // The pooler stands in front of the PostgreSQL cluster, so a pooled test needs both, and a
  // missing cluster is reported first.
  std::string missing = missingServer(TestServer::PostgreSQL);
  if (missing.empty() && backend == Backend::PostgreSQLPooled)
    missing = missingServer(TestServer::Pgbouncer);
  return missing;
}

ConfiguredServer::ConfiguredServer(Backend backend) : backend_(backend) {
  ServerProcess::Options options{{"-orvchild"}, {}, {}, true};
  json::object params;
  if (backend == Backend::SQLite) {
    configDir_ = std::make_unique<TempDir>();
    params = {{"CONFIG_TYPE", "EMBEDDED"}, {"CONFIG_PATH", configDir_->path()}};
  } else {
    pg_ = std::make_unique<TempPgDatabase>();
    if (backend == Backend::PostgreSQLPooled) {
      // The DSN reaches the server through its environment, so it has to be set before the process
      // starts; SQLite's directory travels in the call's parameters instead.
      options.env["ORV5_CONFIG_DSN"] = pgbouncerConninfo() + " dbname=" + pg_->name();
      options.env["ORV5_CONFIG_POOLED"] = "1";
    } else {
      options.env["ORV5_CONFIG_DSN"] = pg_->conninfo();
    }
    params = {{"CONFIG_TYPE", "REMOTE"}};
  }
  server_ = std::make_unique<ServerProcess>(options);
  client_ = server_->connect();
  client_->call("Config.SetConnection", params);
}

json::value ConfiguredServer::call(const std::string& method, const json::object& params) {
  return client_->call(method, params);
}

std::string ConfiguredServer::error(const std::string& method, const json::object& params) {
  return callError(*client_, method, params);
}

storage::Database& ConfiguredServer::db() {
  if (!db_) {
    // The pooled back end is also read through the direct connection string.
    db_ = backend_ == Backend::SQLite ? storage::openSQLite(configDir_->path() + "/orv5config.db")
                                      : storage::openPostgres(pg_->conninfo());
  }
  return *db_;
}

const json::array& ConfiguredServer::rows(const json::value& dataset) {
  // The reference points into `dataset`, which must outlive it.
  return dataset.as_object().at("rows").as_array();
}

}  // namespace orv::test
