// Config.StartTransaction, Config.CommitTransaction, Config.RollbackTransaction: the
// configuration transaction that groups position and visual-state updates.
#include "server/functions/handler.h"

namespace orv::server {

// The three calls only forward to the handler, which keeps the transaction open from one client
// call to the next. A client sends Start, then its position and visual-state updates, then either
// Commit or Rollback.
void registerConfigFunctions(CommandHandler& h) {
  h.add("Config.StartTransaction",
        about("Opens the configuration transaction and holds the database lock for this "
              "connection.",
              "Until it ends, the calls that take the lock themselves fail, whoever makes them; "
              "the visual-state and position calls work only inside it. Closing the "
              "connection rolls it back."),
        {}, returnsNothing(), [&h](const rpc::Caller& caller, const rpc::Params&, rpc::Value&) {
          // The connection's id goes along so that the transaction belongs to that connection,
          // which is what lets closing the connection roll it back.
          h.startConfigTransaction(caller.connectionId);
        });
  h.add("Config.CommitTransaction",
        about("Commits the configuration transaction and releases the lock."), {}, returnsNothing(),
        [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) { h.commitConfigTransaction(); });
  h.add("Config.RollbackTransaction",
        about("Rolls the configuration transaction back and releases the lock."), {},
        returnsNothing(), [&h](const rpc::Caller&, const rpc::Params&, rpc::Value&) {
          h.rollbackConfigTransaction();
        });
}

}  // namespace orv::server
