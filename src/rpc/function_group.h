// A named set of remote functions. Lookup ignores ASCII letter case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rpc/params.h"
#include "rpc/value.h"

namespace orv::rpc {

// Who is calling: the connection the request arrived on.
struct Caller {
  uint64_t connectionId = 0;
};

using Handler = std::function<void(const Caller&, const Params&, Value& result)>;

struct Function {
  std::string name;  // as registered, e.g. "EM.Servers.LoadServers"
  Handler onExecute;
};

class FunctionGroup {
 public:
  void add(Function function);
  const Function* find(std::string_view name) const;
  size_t size() const { return functions_.size(); }

 private:
  std::unordered_map<std::string, Function> functions_;  // key: lower-case name
};

}  // namespace orv::rpc
