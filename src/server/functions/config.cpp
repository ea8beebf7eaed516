// Config.StartTransaction, Config.CommitTransaction, Config.RollbackTransaction: the
// configuration transaction that groups position and visual-state updates.
#include "server/command_handler.h"

namespace orv::server {

void registerConfigFunctions(CommandHandler& h) {
  h.add("Config.StartTransaction", "funcConfigStartTransaction",
        [&h](const rpc::Caller& caller, const rpc::Params&, rpc::Value&) {
          h.startConfigTransaction();
          h.setTransactionOwner(caller.connectionId);
        });
  h.add("Config.CommitTransaction", "funcConfigCommitTransaction",
        [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.commitConfigTransaction(); });
  h.add(
      "Config.RollbackTransaction", "funcConfigRollbackTransaction",
      [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.rollbackConfigTransaction(); });
}

}  // namespace orv::server
