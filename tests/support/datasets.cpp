/*
 * Converts between UTF-8 text and wide-memo values and lists a dataset's field types; memoText
 * undoes memo's steps in reverse, base64 first, and a missing key or a wrong JSON type throws.
 */
#include "tests/support/datasets.h"

#include "common/text_codecs.h"
#include "rpc/value.h"

namespace orv::test {

std::string memo(const std::string& utf8) {
  return common::codec::encodeBase64(common::codec::encodeUtf16le(utf8));
}

std::string memoText(const boost::json::value& v) {
  return common::codec::decodeUtf16le(common::codec::decodeBase64(v.as_string()));
}

std::vector<int64_t> fieldTypes(const boost::json::value& dataset) {
  std::vector<int64_t> out;
  for (const auto& f : dataset.at("fields").as_array()) out.push_back(f.at("type").as_int64());
  return out;
}

}  // namespace orv::test
