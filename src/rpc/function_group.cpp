/*
 * Stores and finds functions under a lower-cased key, so adding "em.x" after "EM.X" throws
 * std::logic_error.
 */
#include "rpc/function_group.h"

#include <stdexcept>

#include "common/ascii.h"

namespace orv::rpc {
void FunctionGroup::add(Function function) {
  std::string key = common::ascii::lower(function.name);
  if (functions_.count(key)) throw std::logic_error("duplicate function " + function.name);
  auto it = functions_.emplace(std::move(key), std::move(function)).first;
  // Points at the stored element, because `function` has been moved from by now.
  order_.push_back(&it->second);
}

const Function* FunctionGroup::find(std::string_view name) const {
  auto it = functions_.find(common::ascii::lower(name));
  return it == functions_.end() ? nullptr : &it->second;
}

}  // namespace orv::rpc
