// The MariaDB client library for the data pump: one owner type per handle, starting the
// library and connecting, and one way of turning its failures into a message. The library is
// linked, not loaded: it is small and starts nothing until a connection is made.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>

namespace orv::storage::mariadb {

struct Closer {
  void operator()(MYSQL* c) const { mysql_close(c); }
};
using Handle = std::unique_ptr<MYSQL, Closer>;

struct ResultDeleter {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using Result = std::unique_ptr<MYSQL_RES, ResultDeleter>;

struct StatementCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using Statement = std::unique_ptr<MYSQL_STMT, StatementCloser>;

// A new, unconnected handle to set options on; starts the library on first use. Throws
// StorageError when the library cannot start or has no memory.
Handle init();

struct Target {
  std::string host, user, password, database, socket;  // empty: the library's default
  unsigned port = 0;                                   // 0: the default
};

// Connects `c`, whose options are set; throws StorageError with the library's message.
void connect(MYSQL* c, const Target& target, unsigned long clientFlags);

// The library's message for the last failure on `c`, without trailing blanks.
std::string errorText(MYSQL* c);

// Runs one statement; a result it returns by surprise is read and dropped, so that it cannot
// block the connection. Throws StorageError with the server's message.
void exec(MYSQL* c, const std::string& sql);

// A new statement handle; throws StorageError when there is no memory for one.
Statement newStatement(MYSQL* c);

}  // namespace orv::storage::mariadb
