// Config.GetChangeSequence and Config.WaitForChanges: the change log as clients see it.
#include "server/change_log.h"
#include "server/functions/handler.h"

namespace orv::server {

void registerConfigChangeFunctions(CommandHandler& h) {
  h.add("Config.GetChangeSequence", {}, returnsInteger(),
        [&h](const Caller&, const Params&, Value& result) {
          result = h.snapshot([](storage::Database& db) { return changes::newestSequence(db); });
        });

  h.addAsync(
      "Config.WaitForChanges",
      {withNote(integer("Since"), "the newest sequence number the caller has seen; 0 when absent"),
       withNote(integer("TimeoutMs"), "0 to 60000; 25000 when absent")},
      returnsDataset(changes::kChangeFields),
      [&h](const Caller& caller, const Params& p, const rpc::Reply& reply) {
        const int64_t since = p.integer("Since");
        const int64_t timeout = p.has("TimeoutMs") ? p.integer("TimeoutMs") : 25'000;
        if (timeout < 0 || timeout > 60'000)
          throw std::runtime_error("TimeoutMs must be from 0 to 60000.");
        h.changes().wait(caller.connectionId, since, std::chrono::milliseconds(timeout), reply);
      });
}

}  // namespace orv::server
