/*
 * Checks a call against the server's own description before it goes out. The FunctionCatalog
 * constructor turns an rpc.discover answer into functions, parameters and value forms; problem()
 * then finds the function, tests the name and value of the given parameters, looks last for
 * required ones left out, and returns the first fault it meets as one line. Values are tried with
 * the rpc::Params conversions, and closestNames() supplies the "did you mean" part for a misspelt
 * name. configTypeWarning() needs no catalogue: it looks at one parameter of one function and
 * warns without refusing.
 */
#include "cli/call_check.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <regex>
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

// The forms of a parameter's JSON schema: "type" (one name or a list of them, with a
// "pattern" for text), or alternatives in "oneOf"/"anyOf", each such a schema.
void addForms(const json::value* schema, std::vector<ValueForm>& forms) {
  // No schema, or one that is not an object, adds no form. problem() leaves the value of a
  // parameter without forms unchecked.
  if (!schema || !schema->is_object()) return;
  const json::object& o = schema->as_object();
  // Nested alternatives end up in one flat list: a oneOf of an integer and a patterned string
  // gives two forms, in the document's order. A "type" beside the alternatives is added after
  // them.
  for (const char* alternatives : {"oneOf", "anyOf"})
    if (const json::value* list = o.if_contains(alternatives); list && list->is_array())
      for (const json::value& alternative : list->as_array()) addForms(&alternative, forms);
  const json::value* type = o.if_contains("type");
  if (!type) return;
  // A key that is absent or not a string gives an empty text, and an empty pattern later means
  // that any text will do.
  auto text = [&o](const char* key) {
    const json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // A type name other than these three adds nothing, so a schema that names no known kind leaves
  // the list as it was.
  auto add = [&](const json::value& name) {
    if (!name.is_string()) return;
    if (name.as_string() == "integer") forms.push_back({bit(ParamKind::Integer), {}, {}});
    if (name.as_string() == "boolean") forms.push_back({bit(ParamKind::Boolean), {}, {}});
    if (name.as_string() == "string")
      forms.push_back({bit(ParamKind::Text), text("pattern"), text("description")});
  };
  if (type->is_array())
    for (const json::value& name : type->as_array()) add(name);
  else
    add(*type);
}

// Whether the server can read `name` in one of `forms`: its own conversions decide the
// kind, so the check cannot drift from what the server takes; a patterned text must be
// JSON text that matches.
bool readable(const json::object& params, const std::string& name,
              const std::vector<ValueForm>& forms) {
  const rpc::Params read(&params);
  const json::value& value = params.at(name);
  // The forms are alternatives, so the first that fits decides. A ParamError from a conversion
  // means only that this form does not fit, and the loop goes on with the next.
  for (const ValueForm& form : forms) {
    try {
      if (form.kind == bit(ParamKind::Integer)) {
        // The converted value is dropped here and below; what counts is whether the conversion
        // throws.
        read.integer(name);
      } else if (form.kind == bit(ParamKind::Boolean)) {
        read.boolean(name);
      } else if (form.pattern.empty()) {
        read.text(name);
      } else {
        if (!value.is_string()) continue;
        const std::string text(value.as_string());
        // regex_search finds the pattern anywhere in the text, so "[0-9]+" accepts "a1"; a pattern
        // that must cover the whole text has to carry its own ^ and $.
        if (!std::regex_search(text, std::regex(form.pattern))) continue;
      }
      return true;
    } catch (const rpc::ParamError&) {
    } catch (const std::regex_error&) {
      return true;  // a pattern this program cannot read: leave the value to the server
    }
  }
  // An empty list of forms ends here too, which is why problem() tests for one before it calls.
  return false;
}

// Words the forms for an error message, in their order and without repeats: an integer, a boolean
// and plain text become "an integer, a boolean (true, false, 1 or 0) or text".
std::string formWords(const std::vector<ValueForm>& forms) {
  const bool integer = std::any_of(forms.begin(), forms.end(), [](const ValueForm& f) {
    return f.kind == bit(ParamKind::Integer);
  });
  std::vector<std::string> words;
  for (const ValueForm& f : forms) {
    std::string word;
    if (f.kind == bit(ParamKind::Integer)) word = "an integer";
    if (f.kind == bit(ParamKind::Boolean)) word = "a boolean (true, false, 1 or 0)";
    if (f.kind == bit(ParamKind::Text)) {
      if (f.pattern.empty()) word = "text";
      // An integer's text form says nothing the word "integer" does not.
      else if (!(integer && common::ascii::istartsWith(f.about, "an integer")))
        word = f.about.empty() ? "text of the form " + f.pattern : f.about;
    }
    // The word is still empty for a text form left out above, and such a form must not leave a gap
    // in the list.
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end())
      words.push_back(word);
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
  return out;
}

// A value as the user would write it (1.5, not 1.5E0).
std::string shown(const json::value& v) {
  if (!v.is_double()) return json::serialize(v);
  char buf[32];
  // This to_chars writes the shortest digits that read back as the same double, at most 24
  // characters, so the buffer cannot run out. It adds no terminating zero, hence the length from
  // r.ptr.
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
    size_t d = common::ascii::ieditDistance(name, c);
    if (d > best) continue;
    // A nearer candidate drops the farther ones kept so far, while an equally near one joins them:
    // distances 2, 1, 1 leave the last two.
    if (d < best) closest.clear();
    best = d;
    if (closest.size() < 3) closest.push_back(c);
  }
  return closest;
}

FunctionCatalog::FunctionCatalog(const json::value& document) {
  const json::value* methods =
      document.is_object() ? document.as_object().if_contains("methods") : nullptr;
  // Only a missing or malformed "methods" list is an error; a single entry without a name in text
  // form is passed over below.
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
        DeclaredParam param{std::string(pname->as_string()), {}};
        addForms(p.as_object().if_contains("schema"), param.forms);
        const json::value* required = p.as_object().if_contains("required");
        // An absent or non-boolean "required" makes the parameter optional.
        param.required = required && required->is_bool() && required->as_bool();
        fn.params.push_back(std::move(param));
      }
    }
    functions_.push_back(std::move(fn));
  }
}

// The pointer leads into functions_ and holds as long as the catalogue does, since the list is not
// changed after construction. Null when no name matches.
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
    // Without the test for empty forms, a parameter whose kind is unknown here would be refused
    // whatever its value.
    if (!declared->forms.empty() && !readable(params, name, declared->forms))
      return "parameter " + name + " of " + fn->name + " must be " + formWords(declared->forms) +
             ", not " + shown(value);
  }
  // A JSON null counts as absent on the server too.
  for (const DeclaredParam& p : fn->params) {
    if (!p.required) continue;
    const json::value* given = params.if_contains(p.name);
    if (!given || given->is_null())
      return fn->name + " needs its parameter " + p.name + " (" + p.name + "=...)";
  }
  return std::nullopt;
}

std::optional<std::string> configTypeWarning(std::string_view method, const json::object& params) {
  if (!common::ascii::iequals(method, "Config.SetConnection")) return std::nullopt;
  const json::value* type = params.if_contains("CONFIG_TYPE");
  if (!type || !type->is_string() || type->as_string() == "EMBEDDED") return std::nullopt;
  std::string_view text = type->as_string();
  const size_t first = text.find_first_not_of(" \t\r\n");
  // A blank text has nothing to compare, and substr() would throw on npos.
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  // With the blanks cut off, " embedded " matches and is warned about, while a different word such
  // as "OTHER" passes without a warning.
  if (!common::ascii::iequals(text, "EMBEDDED")) return std::nullopt;
  // Serializing keeps the quotes, so blanks around the word can be seen in the warning.
  return "warning: CONFIG_TYPE " + json::serialize(*type) +
         " is not exactly EMBEDDED, so the server takes it as not embedded and opens the "
         "shared PostgreSQL store; sending it as given";
}

}  // namespace orv::client
