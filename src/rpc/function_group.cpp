#include "rpc/function_group.h"

#include <stdexcept>

namespace orv::rpc {
namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

void FunctionGroup::add(Function function) {
  std::string key = lower(function.name);
  if (functions_.count(key)) throw std::logic_error("duplicate function " + function.name);
  functions_.emplace(std::move(key), std::move(function));
}

const Function* FunctionGroup::find(std::string_view name) const {
  auto it = functions_.find(lower(name));
  return it == functions_.end() ? nullptr : &it->second;
}

}  // namespace orv::rpc
