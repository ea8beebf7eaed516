/*
 * Expands the header's row list into one constant table and answers every lookup by scanning it.
 * The table has static storage, so the spans and row pointers handed out stay valid for the
 * program's whole run.
 */
#include "datapump/connections/connection_types.h"

#include "common/ascii.h"
#include "datapump/connections/connection.h"
#include "datapump/connections/name_value_list.h"

namespace orv::pump {

namespace {

constexpr ConnectionTypeInfo kTypes[] = {
#define ORV5_PUMP_ROW(name, number, first, second, style, make) \
  {ConnectionType::name, {first, second}, ParameterStyle::style, &make},
    ORV5_PUMP_CONNECTION_TYPES(ORV5_PUMP_ROW)
#undef ORV5_PUMP_ROW
};

}  // namespace

std::span<const ConnectionTypeInfo> connectionTypes() {
  return kTypes;
}

const ConnectionTypeInfo* findConnectionType(ConnectionType type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

ConnectionType connectionTypeFromName(std::string_view name) {
  std::string_view n = trimView(name);
  for (const auto& t : kTypes) {
    // The number is compared as text, so "3" finds PostgreSQL while "03" does not.
    if (n == std::to_string(static_cast<int>(t.type))) return t.type;
    // A row without a second name holds "" there; skipping it keeps blank input from matching that
    // row.
    for (std::string_view known : t.names)
      if (!known.empty() && common::ascii::iequals(n, known)) return t.type;
  }
  return ConnectionType::Unknown;
}

bool readsCommandLineDetails(ConnectionType type) {
  const ConnectionTypeInfo* t = findConnectionType(type);
  return t && t->style == ParameterStyle::ServerDetails;
}

std::string knownConnectionTypes() {
  std::string out;
  for (const auto& t : kTypes) {
    if (!out.empty()) out += ", ";
    out += std::to_string(static_cast<int>(t.type)) + " " + std::string(t.names[0]);
  }
  return out;
}

}  // namespace orv::pump
