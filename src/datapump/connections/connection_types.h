// The connection types the pump knows, one row each: the number project files store, the
// names a project may give instead, how its settings are given and its constructor. The
// enumeration, the project loader, the factory and its error text all read this table, so a
// new type is one row here plus its own files.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orv::pump {

class Connection;

// X(enumerator, number, name, second name or "", parameter style, constructor)
#define ORV5_PUMP_CONNECTION_TYPES(X)                                                 \
  X(SQLite, 2, "sqlite", "", FileOrDirectory, makeSQLiteConnection)                   \
  X(PostgreSQL, 3, "postgresql", "postgres", ServerDetails, makePostgreSQLConnection) \
  X(CSV, 4, "csv", "", FileOrDirectory, makeCsvConnection)                            \
  X(MariaDB, 5, "mariadb", "mysql", ServerDetails, makeMariaConnection)               \
  X(PostgreSQLUri, 6, "postgresql-uri", "", StoredPassword, makePostgreSQLUriConnection)

// Numbers as stored in project files; a file may hold one the pump does not know.
enum class ConnectionType : int {
  Unknown = 1,
#define ORV5_PUMP_ENUMERATOR(name, number, ...) name = number,
  ORV5_PUMP_CONNECTION_TYPES(ORV5_PUMP_ENUMERATOR)
#undef ORV5_PUMP_ENUMERATOR
};

// Which settings a kind of connection reads; the numbers are the ones project files and
// older releases know.
enum class ParameterStyle : int {
  // database, userName and a stored (encoded) password
  StoredPassword = 0,
  // host, database, userName, password and further keywords (libpq's; MariaDB's port,
  // socket, ssl_mode, charset)
  ServerDetails = 2,
  // database (a file or a directory) and the delimiter flags
  FileOrDirectory = 3,
};

#define ORV5_PUMP_CONSTRUCTOR(name, number, first, second, style, make) \
  std::unique_ptr<Connection> make();
ORV5_PUMP_CONNECTION_TYPES(ORV5_PUMP_CONSTRUCTOR)
#undef ORV5_PUMP_CONSTRUCTOR

struct ConnectionTypeInfo {
  ConnectionType type;
  std::string_view names[2];  // the first is the one messages show
  ParameterStyle style;
  std::unique_ptr<Connection> (*make)();
};

std::span<const ConnectionTypeInfo> connectionTypes();
// nullptr for a type the table lacks (Unknown among them).
const ConnectionTypeInfo* findConnectionType(ConnectionType type);

// Reads a connection type given by number or by one of its names (any case, blanks around
// ignored); anything else is the unknown type.
ConnectionType connectionTypeFromName(std::string_view name);

// True when a connection of this type is configured from the project's command-line
// details (rather than from its settings).
bool readsCommandLineDetails(ConnectionType type);

// "2 sqlite, 3 postgresql, ...": the known types for an error message.
std::string knownConnectionTypes();

}  // namespace orv::pump
