// The writer of a MariaDB connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datapump/connections/mariadb/schema.h"
#include "datapump/connections/row_stream.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

// A writer into `tableName`, created when the options ask for it; the foreign keys of a
// created table are queued in `foreignKeys` for the connection to add after every transfer.
std::unique_ptr<RowWriter> openMariaWriter(MYSQL* c, const std::string& tableName,
                                           const std::vector<Column>& sourceColumns,
                                           const WriteOptions& options, bool unquoted,
                                           std::vector<PendingKey>& foreignKeys);

}  // namespace orv::pump
