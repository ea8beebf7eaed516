// MariaDB's column types as the pump carries them, and the texts values change into on
// their way to the server.
#pragma once

#include <string>
#include <string_view>

#include "datapump/connections/row_batch.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

constexpr unsigned kBinaryCharset = 63;

// "current_timestamp()" and friends as the pump carries them; literals as they are.
std::string mariaDefault(const std::string& expr, bool isNull);

// The pump's type of a result column, from the protocol's field description.
void typeFromField(const MYSQL_FIELD& f, Column& col);

// The MariaDB type a created column gets; `key`: the column is part of the primary key.
std::string mariaTypeFor(const Column& col, bool key);

// "YYYY-MM-DD HH:MM:SS[.ffffff]±HH[:MM[:SS]]" (PostgreSQL's timestamptz text) in UTC
// without the offset; a text without an offset is taken as UTC already. False when it is
// not such a text (the server then judges it).
bool timestampToUtc(std::string_view s, std::string& out);

}  // namespace orv::pump
