// Constructors of the concrete connections, known only to the factory.
#pragma once

#include <memory>

#include "datapump/connections/connection.h"

namespace orv::pump {
std::unique_ptr<Connection> makeSQLiteConnection();
std::unique_ptr<Connection> makePostgresConnection(bool uri);
std::unique_ptr<Connection> makeCsvConnection();
std::unique_ptr<Connection> makeMariaConnection();
}  // namespace orv::pump
