#include "rpc/open_rpc.h"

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
constexpr const char* kSqlLiteralPattern = "^([0-9]+|[Nn][Uu][Ll][Ll])$";

json::value paramSchema(const ParamSpec& p) {
  json::array types;
  if (p.reads(ParamKind::Integer)) types.emplace_back("integer");
  if (p.reads(ParamKind::Text)) types.emplace_back("string");
  if (p.reads(ParamKind::Boolean)) types.emplace_back("boolean");
  json::object schema;
  if (types.size() == 1)
    schema["type"] = types[0];
  else
    schema["type"] = std::move(types);
  if (p.form == TextForm::Guid) {
    schema["pattern"] = kGuidPattern;
    schema["description"] = "GUID, with or without braces, in any letter case";
  } else if (p.form == TextForm::SqlLiteral) {
    schema["pattern"] = kSqlLiteralPattern;
    schema["description"] = "decimal digits, or null in any letter case";
  }
  return schema;
}

// The JSON type a cell of this field travels as.
const char* cellType(FieldType type) {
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

json::value datasetSchema(const DatasetSpec& ds) {
  json::array fields;
  json::object cells;
  std::string list;
  for (const FieldDef& f : ds.fields) {
    const int type = static_cast<int>(f.type);
    fields.push_back(
        json::object{{"name", f.name}, {"type", type}, {"size", f.size}, {"required", f.required}});
    std::string about = "field type " + std::to_string(type);
    if (f.size) about += ", size " + std::to_string(f.size);
    if (f.type == FieldType::WideMemo) about += "; base64 of UTF-16LE text";
    cells[f.name] = json::object{{"type", cellType(f.type)}, {"description", about}};
    if (!list.empty()) list += ", ";
    list += std::string(f.name) + " (" + std::to_string(type) + ")";
  }
  std::string description = "Dataset with the fields " + list;
  if (!ds.when.empty()) description += ", when " + std::string(ds.when);
  return json::object{
      {"type", "object"},
      {"description", description},
      {"required", json::array{"fields", "rows"}},
      {"properties",
       json::object{
           {"fields", json::object{{"type", "array"}, {"const", std::move(fields)}}},
           {"rows", json::object{{"type", "array"},
                                 {"items", json::object{{"type", "object"},
                                                        {"properties", std::move(cells)},
                                                        {"additionalProperties", false}}}}}}}};
}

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
    json::array params;
    for (const ParamSpec& p : fn->signature.params) {
      json::object param{{"name", p.name}, {"required", p.required}, {"schema", paramSchema(p)}};
      if (!p.note.empty()) param["description"] = p.note;
      params.push_back(std::move(param));
    }
    methods.push_back(json::object{
        {"name", fn->name},
        {"paramStructure", "by-name"},
        {"params", std::move(params)},
        {"result",
         json::object{{"name", "result"}, {"schema", resultSchema(fn->signature.result)}}}});
  }
  json::object doc{{"openrpc", "1.2.6"},
                   {"info", json::object{{"title", title}, {"version", version}}},
                   {"methods", std::move(methods)}};
  return json::serialize(doc);
}

void addDiscover(FunctionGroup& group, std::string title, std::string version) {
  auto cache = std::make_shared<JsonDocument>();
  group.add({"rpc.discover",
             {{}, declare::returnsDocument()},
             [&group, cache, title = std::move(title), version = std::move(version)](
                 const Caller&, const Params&, Value& result) {
               if (!cache->text)
                 cache->text =
                     std::make_shared<const std::string>(openRpcDocument(group, title, version));
               result = *cache;
             }});
}

}  // namespace orv::rpc
