// MariaDB's column types as the pump carries them, and the texts values change into on
// their way to the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datapump/connections/row_batch.h"
#include "storage/mariadb_client.h"

namespace orv::pump {

constexpr unsigned kBinaryCharset = 63;

// "current_timestamp()" and friends as the pump carries them; literals as they are.
std::string mariaDefault(const std::string& expr, bool isNull);

// The pump's type of a result column, from the protocol's field description.
void typeFromField(const MYSQL_FIELD& f, Column& col);

// Completes a source column from its information_schema description (DATA_TYPE and
// COLUMN_TYPE): the integer's size and sign, char(n) padding, an ENUM's or SET's values.
void describeColumn(std::string_view dataType, std::string_view columnType, Column& col);

// The values of "enum('a','b''c')" or "set(...)" as the server lists them in COLUMN_TYPE,
// unescaped ('' and the backslash escapes).
std::vector<std::string> enumValuesOf(std::string_view columnType);

// `text` as a MariaDB string literal: quotes doubled, backslashes and NUL escaped (the pump's
// sessions keep backslash escapes).
std::string mariaLiteral(std::string_view text);

// The MariaDB type a created column gets; `key`: the column is part of the primary key.
std::string mariaTypeFor(const Column& col, bool key);

// "YYYY-MM-DD HH:MM:SS[.ffffff]±HH[:MM[:SS]]" (PostgreSQL's timestamptz text) in UTC
// without the offset; a text without an offset is taken as UTC already. False when it is
// not such a text (the server then judges it).
bool timestampToUtc(std::string_view s, std::string& out);

}  // namespace orv::pump
