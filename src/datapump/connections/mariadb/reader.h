// The reader of a MariaDB connection.
#pragma once

#include <memory>
#include <string>

#include "datapump/connections/row_stream.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

// A reader of a table or query (`unquoted`: table names are written without quotes).
std::unique_ptr<RowReader> openMariaReader(MYSQL* c, const std::string& sourceName, bool unquoted);

}  // namespace orv::pump
