/*
 * Reads the named parameters of a call and converts their JSON values to the type the handler asks
 * for. Each typed reader first has checkDeclared compare the request with the function's
 * signature, then looks the value up through find, and last converts it by its JSON kind. An
 * absent parameter yields 0, an empty text or false, so a handler that must tell absence from such
 * a value asks has(). Values with no conversion end in cannotConvert, which throws ParamError.
 */
#include "rpc/params.h"

#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>

#include "common/ascii.h"

namespace orv::rpc {
namespace json = boost::json;

namespace {

// Doubles go through to_chars for the short form, as serialize would write 1.5 as 1.5E0. The
// shortest form of a double takes at most 24 characters, so the buffer always suffices. Strings
// keep their JSON quotes in the message.
[[noreturn]] void cannotConvert(const json::value& v, const char* kind) {
  std::string text;
  if (v.is_double()) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
    text.assign(buf, r.ptr);
  } else {
    text = json::serialize(v);
  }
  throw ParamError("Can not convert " + text + " to " + kind);
}

const char* kindName(ParamKind kind) {
  switch (kind) {
    case ParamKind::Integer:
      return "integer";
    case ParamKind::Text:
      return "text";
    case ParamKind::Boolean:
      return "boolean";
  }
  return "?";
}

}  // namespace

// Runs before the value is looked up, so a wrong read shows even when the caller left the
// parameter out. The form must match too: reading a guid() parameter as Plain text throws.
void Params::checkDeclared(std::string_view name, ParamKind kind, TextForm form) const {
  if (!signature_) return;
  const ParamSpec* declared = signature_->find(name);
  if (declared && declared->reads(kind) && declared->form == form) return;
  std::string what = "Internal error: " + std::string(function_) + " reads parameter \"" +
                     std::string(name) + "\" as " + kindName(kind);
  if (form == TextForm::Guid) what += " (GUID)";
  if (form == TextForm::SqlLiteral) what += " (SQL literal)";
  what += declared ? ", which its registration declares otherwise."
                   : ", which its registration does not declare.";
  throw UndeclaredParam(what);
}

// The pointer leads into the request's own object and is valid only as long as that object is.
const json::value* Params::find(std::string_view name) const {
  if (!object_) return nullptr;
  auto it = object_->find(name);
  if (it == object_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// Only the name is checked against the signature, since no kind is being read yet.
bool Params::has(std::string_view name) const {
  if (signature_ && !signature_->find(name))
    throw UndeclaredParam("Internal error: " + std::string(function_) + " looks for parameter \"" +
                          std::string(name) + "\", which its registration does not declare.");
  return find(name) != nullptr;
}

int64_t Params::integer(std::string_view name) const {
  checkDeclared(name, ParamKind::Integer, TextForm::Plain);
  const json::value* v = find(name);
  if (!v) return 0;
  switch (v->kind()) {
    case json::kind::int64:
      return v->get_int64();
    case json::kind::uint64:
      if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) cannotConvert(*v, "Integer");
      return static_cast<int64_t>(v->get_uint64());
    case json::kind::bool_:
      return v->get_bool() ? 1 : 0;
    case json::kind::double_: {
      double d = v->get_double();
      // Whole numbers pass, so 3.0 gives 3 and 3.5 is refused. NaN fails the first test, as it
      // never equals itself, and infinities fail the range. The bounds lie just inside those of
      // int64_t, which keeps the cast defined.
      if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) cannotConvert(*v, "Integer");
      return static_cast<int64_t>(d);
    }
    case json::kind::string: {
      std::string_view s = v->get_string();
      std::string_view digits = s;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      bool ok = !digits.empty();
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      int64_t out = 0;
      if (ok) {
        // from_chars takes a minus but not a plus, so only a plus is skipped. "+42" is parsed from
        // "42"; "+-5" was already refused by the digit check, and a number too large for int64_t
        // comes back as an error.
        const char* first = s.data() + (s[0] == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(first, s.data() + s.size(), out);
        ok = ec == std::errc() && p == s.data() + s.size();
      }
      if (!ok) cannotConvert(*v, "Integer");
      return out;
    }
    default:
      cannotConvert(*v, "Integer");
  }
}

// `form` is only compared with the declaration; the content is not checked against it here.
// Doubles are refused.
std::string Params::text(std::string_view name, TextForm form) const {
  checkDeclared(name, ParamKind::Text, form);
  const json::value* v = find(name);
  if (!v) return {};
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::bool_:
      return v->get_bool() ? "True" : "False";
    default:
      cannotConvert(*v, "String");
  }
}

bool Params::boolean(std::string_view name) const {
  checkDeclared(name, ParamKind::Boolean, TextForm::Plain);
  const json::value* v = find(name);
  if (!v) return false;
  switch (v->kind()) {
    case json::kind::bool_:
      return v->get_bool();
    case json::kind::int64:
      return v->get_int64() != 0;
    case json::kind::uint64:
      return v->get_uint64() != 0;
    // Text is stricter than numbers: the integer 2 counts as true, but the text "2" is refused, as
    // is an empty one.
    case json::kind::string: {
      std::string_view s = v->get_string();
      if (common::ascii::iequals(s, "true") || s == "1") return true;
      if (common::ascii::iequals(s, "false") || s == "0") return false;
      cannotConvert(*v, "Boolean");
    }
    default:
      cannotConvert(*v, "Boolean");
  }
}

}  // namespace orv::rpc
