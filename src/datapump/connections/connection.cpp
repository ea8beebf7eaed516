#include "datapump/connections/connection.h"

#include <stdexcept>

#include "common/ascii.h"
#include "datapump/connections/drivers.h"

namespace orv::pump {

std::unique_ptr<Connection> ConnectionFactory::makeConnection(ConnectionType type) const {
  switch (type) {
    case ConnectionType::SQLite:
      return makeSQLiteConnection();
    case ConnectionType::PostgreSQL:
      return makePostgresConnection(false);
    case ConnectionType::PostgreSQLUri:
      return makePostgresConnection(true);
    case ConnectionType::CSV:
      return makeCsvConnection();
    case ConnectionType::MariaDB:
      return makeMariaConnection();
    case ConnectionType::Unknown:
      break;
  }
  throw std::runtime_error("Unknown connection type " + std::to_string(static_cast<int>(type)) +
                           " (known: 2 sqlite, 3 postgresql, 4 csv, 5 mariadb, 6 postgresql-uri)");
}

ConnectionFactory& connectionFactory() {
  static ConnectionFactory factory;
  return factory;
}

std::vector<std::size_t> matchColumns(const std::vector<Column>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName) {
  std::vector<std::size_t> map;
  map.reserve(source.size());
  for (const auto& col : source) {
    std::size_t found = destination.size();
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (destination[i] == col.name) found = i;
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (ascii::iequals(destination[i], col.name)) found = i;
    if (found == destination.size())
      throw std::runtime_error("Destination table \"" + tableName + "\" has no column \"" +
                               col.name + "\" of the source");
    for (std::size_t prev : map)
      if (prev == found)
        throw std::runtime_error("Two source columns map to column \"" + destination[found] +
                                 "\" of destination table \"" + tableName + "\"");
    map.push_back(found);
  }
  return map;
}

}  // namespace orv::pump
