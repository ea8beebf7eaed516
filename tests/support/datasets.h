// Test support: reading dataset results the way a client does.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::test {

// A text as a wide-memo field carries it: base64 of UTF-16LE.
std::string memo(const std::string& utf8);
// The UTF-8 text of a wide-memo value.
std::string memoText(const boost::json::value& v);
// The field type numbers of a dataset, in column order.
std::vector<int64_t> fieldTypes(const boost::json::value& dataset);

}  // namespace orv::test
