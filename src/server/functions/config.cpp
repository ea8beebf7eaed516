// Config.StartTransaction, Config.CommitTransaction, Config.RollbackTransaction: the
// configuration transaction that groups position and visual-state updates.
#include "server/command_handler.h"

namespace orv::server {

void registerConfigFunctions(CommandHandler& h) {
  h.add("Config.StartTransaction",
        [&h](const rpc::Caller& caller, const rpc::Params&, rpc::Value&) {
          h.startConfigTransaction();
          h.setTransactionOwner(caller.connectionId);
        });
  h.add("Config.CommitTransaction",
        [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.commitConfigTransaction(); });
  h.add("Config.RollbackTransaction", [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) {
    h.rollbackConfigTransaction();
  });
}

}  // namespace orv::server
