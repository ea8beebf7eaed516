// What a remote function takes and gives back, declared once at its registration. The
// same declaration checks every parameter read (Params) and describes the function to
// clients (rpc.discover), so the description cannot drift from the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
  bool required = false;         // the call fails when it is absent
  std::string_view description;  // what the caller puts there, for the reader
  // Inclusive bounds of an integer the handler checks against these same numbers.
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;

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

// What a function does, in the words rpc.discover gives client authors.
struct About {
  std::string summary;      // one line
  std::string description;  // more, where the line is not enough; may be empty
};

struct Signature {
  About about;
  std::vector<ParamSpec> params;
  ResultSpec result;

  const ParamSpec* find(std::string_view name) const {
    for (const ParamSpec& p : params)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// The words a registration is written in:
//   about("Deletes the folder."), {integer("ID", "the folder's number"),
//   guid("ServerID", "..."), required(text("ITEM_TYPE", "..."))}, returnsInteger()
namespace declare {

inline About about(std::string summary, std::string description = {}) {
  return {std::move(summary), std::move(description)};
}

constexpr ParamSpec param(std::string_view name, uint8_t kinds, std::string_view description,
                          TextForm form = TextForm::Plain, bool required = false) {
  ParamSpec p;
  p.name = name;
  p.kinds = kinds;
  p.description = description;
  p.form = form;
  p.required = required;
  return p;
}
constexpr uint8_t bit(ParamKind kind) {
  return static_cast<uint8_t>(kind);
}

constexpr ParamSpec integer(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Integer), description);
}
constexpr ParamSpec text(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Text), description);
}
constexpr ParamSpec boolean(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Boolean), description);
}
// Read as integer or as text, which one depending on another parameter (the description
// says).
constexpr ParamSpec integerOrText(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Integer) | bit(ParamKind::Text), description);
}
// GUID text and SQL literal text ("IDStr"): an absent one fails the call.
constexpr ParamSpec guid(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Text), description, TextForm::Guid, true);
}
constexpr ParamSpec sqlLiteral(std::string_view name, std::string_view description) {
  return param(name, bit(ParamKind::Text), description, TextForm::SqlLiteral, true);
}
constexpr ParamSpec required(ParamSpec p) {
  p.required = true;
  return p;
}
// An integer from `minimum` to `maximum`; the handler checks it against p.minimum and
// p.maximum, so that the description and the check cannot disagree.
constexpr ParamSpec within(ParamSpec p, int64_t minimum, int64_t maximum) {
  p.minimum = minimum;
  p.maximum = maximum;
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
