// Config.StartTransaction, Config.CommitTransaction, Config.RollbackTransaction: the
// configuration transaction that groups position and visual-state updates.
#include "server/functions/handler.h"

namespace orv::server {

void registerConfigFunctions(CommandHandler& h) {
  h.add("Config.StartTransaction", {}, returnsNothing(),
        [&h](const rpc::Caller& caller, const rpc::Params&, rpc::Value&) {
          h.startConfigTransaction(caller.connectionId);
        });
  h.add("Config.CommitTransaction", {}, returnsNothing(),
        [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.commitConfigTransaction(); });
  h.add(
      "Config.RollbackTransaction", {}, returnsNothing(),
      [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.rollbackConfigTransaction(); });
}

}  // namespace orv::server
