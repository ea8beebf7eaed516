#include "cli/call_check.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <stdexcept>

#include "common/ascii.h"
#include "rpc/params.h"
#include "rpc/signature.h"

namespace orv::client {
namespace json = boost::json;
using rpc::ParamKind;

namespace {

uint8_t bit(ParamKind kind) {
  return static_cast<uint8_t>(kind);
}

// The ParamKind bits of a parameter's JSON schema: "type" is one name or a list of them.
uint8_t kindsOf(const json::value* schema) {
  const json::value* type =
      schema && schema->is_object() ? schema->as_object().if_contains("type") : nullptr;
  if (!type) return 0;
  uint8_t kinds = 0;
  auto add = [&kinds](const json::value& name) {
    if (!name.is_string()) return;
    if (name.as_string() == "integer") kinds |= bit(ParamKind::Integer);
    if (name.as_string() == "string") kinds |= bit(ParamKind::Text);
    if (name.as_string() == "boolean") kinds |= bit(ParamKind::Boolean);
  };
  if (type->is_array())
    for (const json::value& name : type->as_array()) add(name);
  else
    add(*type);
  return kinds;
}

// Whether the server can read `value` as one of `kinds`: the server's own conversions
// decide, so the check cannot drift from what the server takes.
bool readable(const json::object& params, const std::string& name, uint8_t kinds) {
  const rpc::Params read(&params);
  const struct {
    ParamKind kind;
    void (*read)(const rpc::Params&, const std::string&);
  } readers[] = {
      {ParamKind::Integer, [](const rpc::Params& p, const std::string& n) { p.integer(n); }},
      {ParamKind::Text, [](const rpc::Params& p, const std::string& n) { p.text(n); }},
      {ParamKind::Boolean, [](const rpc::Params& p, const std::string& n) { p.boolean(n); }},
  };
  for (const auto& r : readers) {
    if (!(kinds & bit(r.kind))) continue;
    try {
      r.read(read, name);
      return true;
    } catch (const rpc::ParamError&) {
    }
  }
  return false;
}

std::string kindWords(uint8_t kinds) {
  std::vector<std::string> words;
  if (kinds & bit(ParamKind::Integer)) words.emplace_back("an integer");
  if (kinds & bit(ParamKind::Text)) words.emplace_back("text");
  if (kinds & bit(ParamKind::Boolean)) words.emplace_back("a boolean (true, false, 1 or 0)");
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return out;
}

size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = common::ascii::toLower(a[i - 1]) == common::ascii::toLower(b[j - 1]);
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A value as the user would write it (1.5, not 1.5E0).
std::string shown(const json::value& v) {
  if (!v.is_double()) return json::serialize(v);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v.get_double());
  return std::string(buf, r.ptr);
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
  return out;
}

}  // namespace

std::vector<std::string> closestNames(std::string_view name,
                                      const std::vector<std::string>& candidates) {
  const size_t nearEnough = std::max<size_t>(1, name.size() / 3);
  size_t best = nearEnough + 1;
  std::vector<std::string> closest;
  for (const std::string& c : candidates) {
    size_t d = editDistance(name, c);
    if (d > best) continue;
    if (d < best) closest.clear();
    best = d;
    if (closest.size() < 3) closest.push_back(c);
  }
  return closest;
}

FunctionCatalog::FunctionCatalog(const json::value& document) {
  const json::value* methods =
      document.is_object() ? document.as_object().if_contains("methods") : nullptr;
  if (!methods || !methods->is_array())
    throw std::runtime_error("rpc.discover did not answer a description of the functions");
  for (const json::value& m : methods->as_array()) {
    const json::value* name = m.is_object() ? m.as_object().if_contains("name") : nullptr;
    if (!name || !name->is_string()) continue;
    DeclaredFunction fn{std::string(name->as_string()), {}};
    if (const json::value* params = m.as_object().if_contains("params");
        params && params->is_array()) {
      for (const json::value& p : params->as_array()) {
        const json::value* pname = p.is_object() ? p.as_object().if_contains("name") : nullptr;
        if (!pname || !pname->is_string()) continue;
        fn.params.push_back(
            {std::string(pname->as_string()), kindsOf(p.as_object().if_contains("schema"))});
      }
    }
    functions_.push_back(std::move(fn));
  }
}

const DeclaredFunction* FunctionCatalog::find(std::string_view method) const {
  // The server finds functions without regard to letter case.
  for (const DeclaredFunction& f : functions_)
    if (common::ascii::iequals(f.name, method)) return &f;
  return nullptr;
}

std::optional<std::string> FunctionCatalog::problem(const std::string& method,
                                                    const json::object& params) const {
  const DeclaredFunction* fn = find(method);
  if (!fn) {
    std::vector<std::string> names;
    for (const DeclaredFunction& f : functions_) names.push_back(f.name);
    std::vector<std::string> near = closestNames(method, names);
    return "the server has no function " + method +
           (near.empty() ? " (orv5_cli --json rpc.discover lists them)"
                         : "; did you mean " + listed(near) + "?");
  }
  for (const auto& [key, value] : params) {
    const std::string name(key);
    // Parameter names are matched exactly, letter case included, as the server reads them.
    auto declared = std::find_if(fn->params.begin(), fn->params.end(),
                                 [&](const DeclaredParam& p) { return p.name == name; });
    if (declared == fn->params.end()) {
      std::vector<std::string> names;
      for (const DeclaredParam& p : fn->params) names.push_back(p.name);
      if (names.empty()) return fn->name + " takes no parameters, not " + name;
      std::vector<std::string> near = closestNames(name, names);
      return fn->name + " has no parameter " + name +
             (near.empty() ? "; its parameters are " + listed(names)
                           : "; did you mean " + listed(near) + "?");
    }
    if (declared->kinds && !readable(params, name, declared->kinds))
      return "parameter " + name + " of " + fn->name + " must be " + kindWords(declared->kinds) +
             ", not " + shown(value);
  }
  return std::nullopt;
}

std::optional<std::string> configTypeWarning(std::string_view method, const json::object& params) {
  if (!common::ascii::iequals(method, "Config.SetConnection")) return std::nullopt;
  const json::value* type = params.if_contains("CONFIG_TYPE");
  if (!type || !type->is_string() || type->as_string() == "EMBEDDED") return std::nullopt;
  std::string_view text = type->as_string();
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (!common::ascii::iequals(text, "EMBEDDED")) return std::nullopt;
  return "warning: CONFIG_TYPE " + json::serialize(*type) +
         " is not exactly EMBEDDED, so the server takes it as not embedded and opens the "
         "shared PostgreSQL store; sending it as given";
}

}  // namespace orv::client
