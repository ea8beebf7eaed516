#include "datapump/connections/connection.h"

#include <stdexcept>

#include "datapump/connections/drivers.h"

namespace orv5 {

std::unique_ptr<TORV_Connection> TORV_ConnectivityFactory::GetConnection(
    TORV_ConnectionType type) const {
  switch (type) {
    case TORV_ConnectionType::SQLite:
      return MakeSQLiteConnection();
    case TORV_ConnectionType::PostgreSQL:
      return MakePostgresConnection(false);
    case TORV_ConnectionType::PostgreSQLUri:
      return MakePostgresConnection(true);
    case TORV_ConnectionType::CSV:
      return MakeCsvConnection();
    case TORV_ConnectionType::Unknown:
      break;
  }
  throw std::runtime_error("Unknown connection type " + std::to_string(static_cast<int>(type)) +
                           " (known: 2 sqlite, 3 postgresql, 4 csv, 6 postgresql-uri)");
}

TORV_ConnectivityFactory& ConnectivityFactory() {
  static TORV_ConnectivityFactory factory;
  return factory;
}

std::vector<std::size_t> MatchColumns(const std::vector<TColumn>& source,
                                      const std::vector<std::string>& destination,
                                      const std::string& tableName) {
  std::vector<std::size_t> map;
  map.reserve(source.size());
  for (const auto& col : source) {
    std::size_t found = destination.size();
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (destination[i] == col.name) found = i;
    for (std::size_t i = 0; i < destination.size() && found == destination.size(); ++i)
      if (EqualsNoCase(destination[i], col.name)) found = i;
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

}  // namespace orv5
