// Config.StartTransaction, Config.CommitTransaction, Config.RollbackTransaction: the
// configuration transaction that groups position and visual-state updates.
#include "server/command_handler.h"

namespace orv::server {

void RegisterConfigFunctions(TdmodCommandHandler& h) {
  h.Add("Config.StartTransaction", "funcConfigStartTransaction",
        [&h](const rpc::Caller& caller, const rpc::Params&, rpc::Value&) {
          h.StartConfigTransaction();
          h.SetTransactionOwner(caller.connectionId);
        });
  h.Add("Config.CommitTransaction", "funcConfigCommitTransaction",
        [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.CommitConfigTransaction(); });
  h.Add(
      "Config.RollbackTransaction", "funcConfigRollbackTransaction",
      [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.RollbackConfigTransaction(); });
}

}  // namespace orv::server
