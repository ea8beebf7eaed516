#include "tests/support/datasets.h"

#include "rpc/value.h"

namespace orv::test {

std::string memo(const std::string& utf8) {
  return rpc::base64(rpc::utf16le(utf8));
}

std::string unbase64(std::string_view in) {
  return rpc::unbase64(in);
}

std::string memoText(const boost::json::value& v) {
  return rpc::utf8FromUtf16le(rpc::unbase64(v.as_string()));
}

std::vector<int64_t> fieldTypes(const boost::json::value& dataset) {
  std::vector<int64_t> out;
  for (const auto& f : dataset.at("fields").as_array()) out.push_back(f.at("type").as_int64());
  return out;
}

}  // namespace orv::test
