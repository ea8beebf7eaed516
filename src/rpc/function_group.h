// A named set of remote functions, kept in the order they were added (the order
// rpc.discover lists them in). Lookup ignores ASCII letter case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rpc/params.h"
#include "rpc/signature.h"
#include "rpc/value.h"

namespace orv::rpc {

// Who is calling: the connection the request arrived on.
struct Caller {
  uint64_t connectionId = 0;
};

using Handler = std::function<void(const Caller&, const Params&, Value& result)>;

struct Function {
  std::string name;  // as registered, e.g. "EM.Servers.LoadServers"
  Signature signature;
  Handler onExecute;
};

class FunctionGroup {
 public:
  void add(Function function);
  const Function* find(std::string_view name) const;
  size_t size() const { return functions_.size(); }
  // Every function, in the order added.
  const std::vector<const Function*>& all() const { return order_; }

 private:
  std::unordered_map<std::string, Function> functions_;  // key: lower-case name
  std::vector<const Function*> order_;                   // into functions_ (nodes stay put)
};

}  // namespace orv::rpc
