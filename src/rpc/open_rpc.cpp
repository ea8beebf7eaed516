/*
 * Turns the declared signatures of a function group into one OpenRPC document, serialized as JSON
 * text. openRpcDocument goes through the group's functions and has paramSchema describe each
 * parameter and resultSchema the result; a dataset result goes on to datasetSchema. addDiscover
 * registers a function that builds this document on its first call and keeps it for the later
 * ones. The parameter schemas have to follow the conversions in Params, so a change to what is
 * accepted there needs a matching change here.
 */
#include "rpc/open_rpc.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <memory>

namespace orv::rpc {
namespace json = boost::json;

namespace {

// Case-insensitive hex in the 8-4-4-4-12 grouping, with both braces or none.
constexpr const char* kGuidPattern =
    "^(\\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\}|"
    "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})$";
// No sign is allowed, which agrees with the minimum of 0 that paramSchema gives the integer
// alternative: "17" and "NULL" match, "-1" does not.
constexpr const char* kSqlLiteralPattern = "^([0-9]+|[Nn][Uu][Ll][Ll])$";

// What Params::integer takes from a text: an optional sign and decimal digits.
constexpr const char* kIntegerTextPattern = "^[+-]?[0-9]+$";

// A bound appears only when the declaration sets it, so a parameter not declared through within()
// is described as a plain integer with no limits.
json::object integerSchema(const ParamSpec& p) {
  json::object schema{{"type", "integer"}};
  if (p.minimum) schema["minimum"] = *p.minimum;
  if (p.maximum) schema["maximum"] = *p.maximum;
  return schema;
}

// The schema of what the server accepts for the parameter, which is more than one JSON
// type where a number may come as text: an integer parameter also takes the text of an
// integer, and an SQL literal also takes a JSON integer (its digits).
json::value paramSchema(const ParamSpec& p) {
  // The two special forms are tested before the kinds: guid() and sqlLiteral() declare them as
  // Text, so further down they would end as plain strings and lose their patterns.
  if (p.form == TextForm::Guid)
    return json::object{{"type", "string"},
                        {"pattern", kGuidPattern},
                        {"description", "GUID, with or without braces, in any letter case"}};
  if (p.form == TextForm::SqlLiteral)
    return json::object{
        {"oneOf",
         json::array{json::object{{"type", "string"},
                                  {"pattern", kSqlLiteralPattern},
                                  {"description", "decimal digits, or null in any letter case"}},
                     json::object{{"type", "integer"}, {"minimum", 0}}}}};
  // This has to come before the integer-only case, because reads(Integer) is true for both. The
  // text alternative carries no pattern here, since the parameter may be read as arbitrary text.
  // In each oneOf the alternatives have different JSON types, so a value can never match two of
  // them, which oneOf would reject.
  if (p.reads(ParamKind::Integer) && p.reads(ParamKind::Text))
    return json::object{{"oneOf", json::array{integerSchema(p), json::object{{"type", "string"}}}}};
  if (p.reads(ParamKind::Integer))
    return json::object{
        {"oneOf",
         json::array{integerSchema(p), json::object{{"type", "string"},
                                                    {"pattern", kIntegerTextPattern},
                                                    {"description", "an integer as text"}}}}};
  if (p.reads(ParamKind::Boolean)) return json::object{{"type", "boolean"}};
  return json::object{{"type", "string"}};
}

// The JSON type a cell of this field travels as.
const char* cellType(FieldType type) {
  // A cell kind without its own case is described as a string.
  switch (cellKind(type)) {
    case CellKind::Integer:
      return "integer";
    case CellKind::Boolean:
      return "boolean";
    case CellKind::Number:
      return "number";
    default:
      return "string";
  }
}

// One pass over the fields fills three things: the tuple that pins the field definitions, the
// properties of a row object, and the readable list in the description. A field ID with type
// number 3 and size 0, for example, adds "ID (3)" to the list and "field type 3" as its cell's
// description.
json::value datasetSchema(const DatasetSpec& ds) {
  json::array fields;
  json::object cells;
  std::string list;
  for (const FieldDef& f : ds.fields) {
    const int type = static_cast<int>(f.type);
    // Each field as an object of constants: a tuple schema that validators check exactly
    // and that client generators turn into types (a `const` array they do not).
    fields.push_back(json::object{
        {"type", "object"},
        {"properties",
         json::object{{"name", json::object{{"type", "string"}, {"const", f.name}}},
                      {"type", json::object{{"type", "integer"}, {"const", type}}},
                      {"size", json::object{{"type", "integer"}, {"const", f.size}}},
                      {"required", json::object{{"type", "boolean"}, {"const", f.required}}}}},
        {"required", json::array{"name", "type", "size", "required"}},
        {"additionalProperties", false}});
    // A size of 0 is left out of this text, but the tuple above still states it as a constant.
    std::string about = "field type " + std::to_string(type);
    if (f.size) about += ", size " + std::to_string(f.size);
    if (f.type == FieldType::WideMemo) about += "; base64 of UTF-16LE text";
    cells[f.name] = json::object{{"type", cellType(f.type)}, {"description", about}};
    if (!list.empty()) list += ", ";
    list += std::string(f.name) + " (" + std::to_string(type) + ")";
  }
  // In the schema below, equal minItems and maxItems demand exactly as many entries as there are
  // fields, as tuple items alone would also accept a shorter array. Rows name no required cells,
  // so a row that omits one still validates, while a cell with an unknown name does not.
  std::string description = "Dataset with the fields " + list;
  if (!ds.when.empty()) description += ", when " + std::string(ds.when);
  return json::object{
      {"type", "object"},
      {"description", description},
      {"required", json::array{"fields", "rows"}},
      {"properties",
       json::object{
           {"fields", json::object{{"type", "array"},
                                   {"minItems", ds.fields.size()},
                                   {"maxItems", ds.fields.size()},
                                   {"items", std::move(fields)},
                                   {"additionalItems", false}}},
           {"rows", json::object{{"type", "array"},
                                 {"items", json::object{{"type", "object"},
                                                        {"properties", std::move(cells)},
                                                        {"additionalProperties", false}}}}}}}};
}

// Dataset is the one kind that leaves the switch, because its schema depends on how many
// alternatives were declared.
json::value resultSchema(const ResultSpec& r) {
  switch (r.kind) {
    case ResultKind::Nothing:
      return json::object{{"type", "null"}};
    case ResultKind::Integer:
      return json::object{{"type", "integer"}};
    case ResultKind::Document:
      return json::object{{"type", "object"}};
    case ResultKind::Dataset:
      break;
  }
  // A single dataset stands by itself, without a oneOf around it. The list must not be empty for
  // this kind: the result would be an empty oneOf, which JSON Schema does not allow.
  if (r.datasets.size() == 1) return datasetSchema(r.datasets[0]);
  json::array alternatives;
  for (const DatasetSpec& ds : r.datasets) alternatives.push_back(datasetSchema(ds));
  return json::object{{"oneOf", std::move(alternatives)}};
}

}  // namespace

std::string openRpcDocument(const FunctionGroup& group, std::string_view title,
                            std::string_view version) {
  json::array methods;
  for (const Function* fn : group.all()) {
    // Required parameters first: a generated client takes them by position, and an
    // optional one before a required one is not a valid signature in most languages.
    // The server matches by name, so the order is free.
    std::vector<const ParamSpec*> ordered;
    // Pointers are sorted instead of the specs, so the signature keeps its registration order and
    // the group must not change while the document is being built.
    for (const ParamSpec& p : fn->signature.params) ordered.push_back(&p);
    // The sort must be stable to keep the declared order within each half: optional A, required B,
    // optional C, required D becomes B, D, A, C.
    std::stable_sort(ordered.begin(), ordered.end(), [](const ParamSpec* a, const ParamSpec* b) {
      return a->required && !b->required;
    });
    json::array params;
    for (const ParamSpec* p : ordered) {
      json::object param{{"name", p->name}, {"required", p->required}};
      if (!p->description.empty()) param["description"] = p->description;
      param["schema"] = paramSchema(*p);
      params.push_back(std::move(param));
    }
    const About& about = fn->signature.about;
    json::object method{{"name", fn->name}};
    // Empty texts leave their key out, so the document holds no blank summary or description.
    if (!about.summary.empty()) method["summary"] = about.summary;
    if (!about.description.empty()) method["description"] = about.description;
    method["paramStructure"] = "by-name";
    method["params"] = std::move(params);
    method["result"] =
        json::object{{"name", "result"}, {"schema", resultSchema(fn->signature.result)}};
    methods.push_back(std::move(method));
  }
  json::object doc{{"openrpc", "1.2.6"},
                   {"info", json::object{{"title", title}, {"version", version}}},
                   {"methods", std::move(methods)}};
  return json::serialize(doc);
}

// The handler holds `group` by reference, so the group must stay alive and in place for as long as
// the function can be called. The cache sits behind a shared pointer, which lets the handler fill
// it although its captures are const, and makes copies of the handler share one document.
void addDiscover(FunctionGroup& group, std::string title, std::string version) {
  auto cache = std::make_shared<JsonDocument>();
  group.add({"rpc.discover",
             {declare::about("Describes every function of this server as an OpenRPC document.",
                             "Generated from the declarations the handlers read their parameters "
                             "by: each function's parameters with their kinds and ranges, and "
                             "its result."),
              {},
              declare::returnsDocument()},
             [&group, cache, title = std::move(title), version = std::move(version)](
                 const Caller&, const Params&, Value& result) {
               // Functions added after this first build do not appear in the document, as the
               // cached text is never rebuilt.
               if (!cache->text)
                 cache->text =
                     std::make_shared<const std::string>(openRpcDocument(group, title, version));
               result = *cache;
             }});
}

}  // namespace orv::rpc
