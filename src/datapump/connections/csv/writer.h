// The writer of a CSV connection. A load is transactional in the way a file can be: rows are
// appended from a buffer, a commit flushes them, a rollback cuts the file back to its committed
// length, and a new or emptied file is written under a temporary name until its first commit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

// A writer into table `name`, the file <name>.csv in directory `dir`.
std::unique_ptr<RowWriter> openCsvWriter(const std::string& dir, const std::string& name,
                                         const std::vector<Column>& source,
                                         const WriteOptions& options);

}  // namespace orv::pump
