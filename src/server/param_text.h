// Checks for the parameters that the handlers used to paste into statement text:
// GUID text and SQL literal text ("IDStr" and the like). Both are validated here and
// then bound, so no client text ever becomes part of a statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/params.h"
#include "storage/database.h"

namespace orv::server {

// Canonical form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} of a GUID given with or without
// braces, in any case; throws naming the parameter when the text is not a GUID.
std::string canonicalGuid(std::string_view name, std::string_view text);
std::string guidParam(const rpc::Params& params, std::string_view name);

// Decimal digits, or the word null in any case (nothing). Anything else, the empty text
// included, throws naming the parameter.
std::optional<int64_t> parseSqlLiteral(std::string_view name, std::string_view text);
std::optional<int64_t> sqlLiteralParam(const rpc::Params& params, std::string_view name);

// The value to bind for an SQL literal: the number, or SQL NULL.
storage::Arg argOf(const std::optional<int64_t>& v);

// NewFolderName, checked against the 256 characters a folder name may have (server and
// connection folders alike).
std::string newFolderName(const rpc::Params& params);

}  // namespace orv::server
