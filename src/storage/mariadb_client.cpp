/*
 * Takes a MariaDB connection from library start to running statements: init() yields a handle for
 * setting options, connect() uses it, and exec() and newStatement() then work on it, with failures
 * becoming StorageError.
 */
#include "storage/mariadb_client.h"

#include "storage/error.h"

namespace orv::storage::mariadb {

Handle init() {
  // The static makes the start-up run once, even with several threads calling, and its outcome is
  // kept: after a failure, later calls throw too.
  static const bool ready = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!ready) throw StorageError("The MariaDB client library cannot start");
  Handle c(mysql_init(nullptr));
  if (!c) throw StorageError("The MariaDB client library is out of memory");
  return c;
}

void connect(MYSQL* c, const Target& target, unsigned long clientFlags) {
  auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (!mysql_real_connect(c, opt(target.host), opt(target.user), opt(target.password),
                          opt(target.database), target.port, opt(target.socket), clientFlags))
    throw StorageError(errorText(c));
}

std::string errorText(MYSQL* c) {
  std::string msg = mysql_error(c);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg;
}

void exec(MYSQL* c, const std::string& sql) {
  if (mysql_real_query(c, sql.data(), sql.size()) != 0) throw StorageError(errorText(c));
  Result(mysql_store_result(c));
}

Statement newStatement(MYSQL* c) {
  Statement st(mysql_stmt_init(c));
  if (!st) throw StorageError("out of memory");
  return st;
}

}  // namespace orv::storage::mariadb
