// The reader of a CSV connection: one file, read whole.
#pragma once

#include <memory>
#include <string>

#include "datapump/connections/row_stream.h"

namespace orv::pump {

// A reader of table `name`, the file <name>.csv in directory `dir`.
std::unique_ptr<RowReader> openCsvReader(const std::string& dir, const std::string& name);

}  // namespace orv::pump
