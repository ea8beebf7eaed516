// What a remote function takes and gives back, declared once at its registration. The
// same declaration checks every parameter read (Params) and describes the function to
// clients (rpc.discover), so the description cannot drift from the code.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rpc/value.h"

namespace orv::rpc {

// How a handler reads a parameter; a bit set, since a few parameters are read as one
// kind or another depending on a sibling parameter.
enum class ParamKind : uint8_t { Integer = 1, Text = 2, Boolean = 4 };

// What a text parameter must hold beyond being text (checked by the handler).
enum class TextForm : uint8_t { Plain, Guid, SqlLiteral };

struct ParamSpec {
  std::string_view name;
  uint8_t kinds = 0;  // ParamKind bits
  TextForm form = TextForm::Plain;
  bool required = false;  // the call fails when it is absent
  std::string_view note;  // for the reader of the description; may be empty

  bool reads(ParamKind kind) const { return kinds & static_cast<uint8_t>(kind); }
};

enum class ResultKind : uint8_t { Nothing, Integer, Dataset, Document };

// One dataset a function may answer; `when` tells the alternatives apart.
struct DatasetSpec {
  std::vector<FieldDef> fields;
  std::string_view when;
};

struct ResultSpec {
  ResultKind kind = ResultKind::Nothing;
  std::vector<DatasetSpec> datasets;  // Dataset only: one or more alternatives
};

struct Signature {
  std::vector<ParamSpec> params;
  ResultSpec result;

  const ParamSpec* find(std::string_view name) const {
    for (const ParamSpec& p : params)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// The words a registration is written in:
//   {integer("ID"), guid("ServerID"), required(text("ITEM_TYPE"))}, returnsInteger()
namespace declare {

constexpr ParamSpec param(std::string_view name, uint8_t kinds, TextForm form = TextForm::Plain,
                          bool required = false) {
  ParamSpec p;
  p.name = name;
  p.kinds = kinds;
  p.form = form;
  p.required = required;
  return p;
}
constexpr uint8_t bit(ParamKind kind) {
  return static_cast<uint8_t>(kind);
}

constexpr ParamSpec integer(std::string_view name) {
  return param(name, bit(ParamKind::Integer));
}
constexpr ParamSpec text(std::string_view name) {
  return param(name, bit(ParamKind::Text));
}
constexpr ParamSpec boolean(std::string_view name) {
  return param(name, bit(ParamKind::Boolean));
}
// Read as integer or as text, which one depending on another parameter (`note` says).
constexpr ParamSpec integerOrText(std::string_view name, std::string_view note) {
  ParamSpec p = param(name, bit(ParamKind::Integer) | bit(ParamKind::Text));
  p.note = note;
  return p;
}
// GUID text and SQL literal text ("IDStr"): an absent one fails the call.
constexpr ParamSpec guid(std::string_view name) {
  return param(name, bit(ParamKind::Text), TextForm::Guid, true);
}
constexpr ParamSpec sqlLiteral(std::string_view name) {
  return param(name, bit(ParamKind::Text), TextForm::SqlLiteral, true);
}
constexpr ParamSpec required(ParamSpec p) {
  p.required = true;
  return p;
}
constexpr ParamSpec withNote(ParamSpec p, std::string_view note) {
  p.note = note;
  return p;
}

inline ResultSpec returnsNothing() {
  return {};
}
inline ResultSpec returnsInteger() {
  return {ResultKind::Integer, {}};
}
inline ResultSpec returnsDocument() {
  return {ResultKind::Document, {}};
}
inline ResultSpec returnsDataset(std::vector<DatasetSpec> alternatives) {
  return {ResultKind::Dataset, std::move(alternatives)};
}
inline ResultSpec returnsDataset(const std::vector<FieldDef>& fields) {
  return {ResultKind::Dataset, {{fields, {}}}};
}

}  // namespace declare
}  // namespace orv::rpc
