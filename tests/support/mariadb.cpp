/*
 * Creates a database for one test on the server named by ORV5_TEST_MARIADB, and drops it in the
 * destructor. The constructor reads the connection settings, connects, and makes the new database
 * the session's current one, so exec(), rows() and scalar() need no qualified names. The same
 * settings feed side(), which writes them as JSON for a project. Without the variable no
 * connection exists, and a test must check for that before it runs SQL.
 */
#include "tests/support/mariadb.h"

#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/pump.h"
#include "tests/support/require.h"

namespace orv::test {

MariaDatabase::MariaDatabase() {
  const char* env = std::getenv("ORV5_TEST_MARIADB");
  if (!env || !*env) return;
  std::istringstream in(env);
  // Settings are words split at white space, so a value cannot hold a space; it may hold '=', as
  // the cut is at the first one. Words without '=' are passed over.
  for (std::string kv; in >> kv;) {
    std::size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "host")
      host_ = v;
    else if (k == "port")
      port_ = v;
    else if (k == "user")
      user_ = v;
    else if (k == "password")
      password_ = v;
    else if (k == "socket")
      socket_ = v;
  }
  static std::atomic<int> counter{0};
  // The process id separates test processes running at once, the counter the databases within one
  // process.
  name_ = "orv5_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  MYSQL* c = mysql_init(nullptr);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(c, host_.c_str(), user_.c_str(), password_.c_str(), nullptr,
                          static_cast<unsigned>(std::atoi(port_.c_str())), nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    // The message lives in the handle, so it is copied before the handle is closed.
    std::string msg = mysql_error(c);
    mysql_close(c);
    throw std::runtime_error("MariaDB test server: " + msg);
  }
  conn_ = c;
  // ANSI_QUOTES makes double quotes enclose identifiers, so string literals in test SQL need
  // single quotes. The DROP clears a leftover of an earlier process with the same id.
  exec("DROP DATABASE IF EXISTS " + name_ + ";\nCREATE DATABASE " + name_ + ";\nUSE " + name_ +
       ";\nSET SESSION sql_mode = 'STRICT_ALL_TABLES,ANSI_QUOTES', time_zone = '+00:00'");
}

MariaDatabase::~MariaDatabase() {
  if (!conn_) return;
  // An exception leaving a destructor would end the whole test run.
  try {
    exec("DROP DATABASE IF EXISTS " + name_);
  } catch (...) {
  }
  mysql_close(conn_);
}

std::string MariaDatabase::unavailable() {
  return missingServer(TestServer::MariaDB);
}

void MariaDatabase::exec(const std::string& sql) {
  // Statements one by one, so that an error names the one that failed.
  std::size_t at = 0;
  while (at < sql.size()) {
    // "A;\nB" gives "A", then "B" from offset 3. A semicolon without a newline after it does not
    // split, while ";\n" inside a literal does.
    std::size_t end = sql.find(";\n", at);
    std::string one = sql.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? sql.size() : end + 2;
    if (one.find_first_not_of(" \n\t") == std::string::npos) continue;
    if (mysql_real_query(conn_, one.data(), one.size()) != 0)
      throw std::runtime_error(std::string(mysql_error(conn_)) + ": " + one);
    // A pending result has to be taken off the connection before the next statement can run.
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
  }
}

std::vector<std::string> MariaDatabase::rows(const std::string& sql) {
  if (mysql_real_query(conn_, sql.data(), sql.size()) != 0)
    throw std::runtime_error(std::string(mysql_error(conn_)) + ": " + sql);
  MYSQL_RES* r = mysql_store_result(conn_);
  std::vector<std::string> out;
  if (!r) return out;
  unsigned n = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // The lengths keep values with embedded zero bytes whole.
    unsigned long* len = mysql_fetch_lengths(r);
    std::string line;
    for (unsigned i = 0; i < n; ++i) {
      if (i) line += '|';
      line += row[i] ? std::string(row[i], len[i]) : "<null>";
    }
    out.push_back(line);
  }
  mysql_free_result(r);
  return out;
}

std::string MariaDatabase::scalar(const std::string& sql) {
  auto r = rows(sql);
  return r.empty() ? "" : r[0];
}

std::string MariaDatabase::side(const std::string& side, const std::string& password,
                                const std::string& extra) const {
  std::string p = side == "Source" ? "SRC_" : "DEST_";
  // An empty `password` means the fixture's own; `extra` must bring its leading comma.
  return "\"" + side + "Type\":\"mariadb\",\"" + side + "CommandLineDetails\":{" +
         json(p + "HOST") + ":" + json(host_) + "," + json(p + "DATABASE") + ":" + json(name_) +
         "," + json(p + "USER") + ":" + json(user_) + "," + json(p + "PASS") + ":" +
         json(password.empty() ? password_ : password) + ",\"port\":" + json(port_) + extra + "}";
}

}  // namespace orv::test
