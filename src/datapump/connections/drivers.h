// Constructors of the concrete connections, known only to the factory.
#pragma once

#include <memory>

#include "datapump/connections/connection.h"

namespace orv5 {
std::unique_ptr<TORV_Connection> MakeSQLiteConnection();
std::unique_ptr<TORV_Connection> MakePostgresConnection(bool uri);
std::unique_ptr<TORV_Connection> MakeCsvConnection();
}  // namespace orv5
