/*
 * Turns GUID and number text from a call's parameters into one canonical text or a value to bind,
 * and throws an error naming the parameter for text that fits neither. The functions that take the
 * parameters only fetch the text and pass it to the ones that check it. The checks keep no state,
 * so they can run in any order.
 */
#include "server/param_text.h"

#include <charconv>
#include <stdexcept>

#include "common/ascii.h"
#include "server/sql/procedures/em_procedures.h"

namespace orv::server {

std::string canonicalGuid(std::string_view name, std::string_view text) {
  std::string_view t = text;
  // 38 characters are 36 and two braces; a single brace stays in and fails the length test.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  bool ok = t.size() == 36;
  std::string out = "{";
  for (size_t i = 0; ok && i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = c == '-';
      out += '-';
    } else if (common::ascii::hexValue(c) >= 0) {
      out += common::ascii::toUpper(c);
    } else {
      ok = false;
    }
  }
  if (!ok)
    throw std::runtime_error("Parameter \"" + std::string(name) + "\" is not a valid GUID: \"" +
                             std::string(text) + "\"");
  return out + "}";
}

std::string guidParam(const rpc::Params& params, std::string_view name) {
  return canonicalGuid(name, params.text(name, rpc::TextForm::Guid));
}

std::optional<int64_t> parseSqlLiteral(std::string_view name, std::string_view text) {
  if (common::ascii::iequals(text, "null")) return std::nullopt;
  int64_t value = 0;
  bool digits = !text.empty();
  // Refuses signs, so "-5" fails although from_chars would take it.
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits beyond int64_t, such as 9223372036854775808, are refused here.
    digits = ec == std::errc() && p == text.data() + text.size();
  }
  if (!digits)
    throw std::runtime_error("Parameter \"" + std::string(name) +
                             "\" must be a number or null, not \"" + std::string(text) + "\"");
  return value;
}

std::optional<int64_t> sqlLiteralParam(const rpc::Params& params, std::string_view name) {
  return parseSqlLiteral(name, params.text(name, rpc::TextForm::SqlLiteral));
}

storage::Arg argOf(const std::optional<int64_t>& v) {
  if (v) return *v;
  return std::monostate{};
}

std::string newFolderName(const rpc::Params& params) {
  std::string name = params.text("NewFolderName");
  checkLength(name, 256, "FolderName");
  return name;
}

}  // namespace orv::server
