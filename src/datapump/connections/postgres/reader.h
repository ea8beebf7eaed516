// The reader of a PostgreSQL connection: a table or query read with COPY ... TO STDOUT inside a
// read-only transaction.
#pragma once

#include <memory>
#include <string>

#include "datapump/connections/row_stream.h"
#include "storage/libpq.h"

namespace orv::pump {

// A reader of a table or query (`unquoted`: table names are written without quotes).
std::unique_ptr<RowReader> openPgReader(PGconn* c, const std::string& sourceName, bool unquoted,
                                        const ReadOptions& options);

}  // namespace orv::pump
