// A named set of remote functions, kept in the order they were added (the order
// rpc.discover lists them in). Lookup ignores ASCII letter case.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// How a call that answers later delivers its answer: a result, or an error code and
// message (result null). Only the first answer counts.
class Reply {
 public:
  using Sink = std::function<void(Value* result, int code, const std::string& error)>;
  explicit Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }
  void succeed(Value result) const { deliver(&result, 0, {}); }
  void fail(int code, const std::string& message) const { deliver(nullptr, code, message); }

  // Set by whoever queues the call's work: a function that takes the call back if its work
  // has not begun, and says whether it did (the work then never runs, and the caller
  // answers the call itself). Called on the serving thread, at most once.
  void onWithdraw(std::function<bool()> withdraw) const { state_->withdraw = std::move(withdraw); }
  std::function<bool()> withdrawal() const { return std::move(state_->withdraw); }

 private:
  struct State {
    Sink sink;
    std::function<bool()> withdraw;
  };
  void deliver(Value* result, int code, const std::string& error) const {
    if (!state_->sink) return;
    Sink sink = std::move(state_->sink);
    state_->sink = nullptr;
    sink(result, code, error);
  }
  std::shared_ptr<State> state_;
};

// A function whose answer may come after it returns (a wait): it reads its parameters
// before returning, and throws for errors it finds at once.
using AsyncHandler = std::function<void(const Caller&, const Params&, const Reply& reply)>;

struct Function {
  std::string name;  // as registered, e.g. "EM.Servers.LoadServers"
  Signature signature;
  Handler onExecute;
  AsyncHandler onStart = {};  // set instead of onExecute by a function that answers later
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
