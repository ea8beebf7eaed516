// Finds the `:name` parameters of a statement text, outside quotes and comments and
// not as part of a `::` cast. The PostgreSQL driver rewrites them to `$n`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::storage {

struct ParsedStatement {
  std::string text;                // with each `:name` replaced by `$n` (n from 1)
  std::vector<std::string> names;  // lower-case, index n-1 holds the name of `$n`
};

ParsedStatement rewriteNamedParams(std::string_view sql);

}  // namespace orv::storage
