// Config.GetChangeSequence and Config.WaitForChanges: the change log as clients see it.
#include "server/change_log.h"
#include "server/functions/handler.h"

namespace orv::server {
namespace {

// These bounds are also what the handler of Config.WaitForChanges checks against and quotes in its
// message, so a new range is set here alone.
constexpr rpc::ParamSpec kTimeoutMs = within(
    integer("TimeoutMs", "how long to wait for a change, in ms; 25000 when absent"), 0, 60'000);

}  // namespace

void registerConfigChangeFunctions(CommandHandler& h) {
  h.addRead("Config.GetChangeSequence", about("Answers the number of the newest committed change."),
            {}, returnsInteger(), [&h](const Caller&, const Params&, Value& result) {
              result =
                  h.snapshot([](storage::Database& db) { return changes::newestSequence(db); });
            });

  h.addAsync(
      "Config.WaitForChanges",
      about("Waits for changes numbered above Since and lists them, oldest first.",
            "Answers as soon as there is one, or after TimeoutMs with no rows. A single row of "
            "area \"*\" says that anything may have changed."),
      {integer("Since", "the newest sequence number the caller has seen; 0 when absent"),
       kTimeoutMs},
      returnsDataset(changes::kChangeFields),
      [&h](const Caller& caller, const Params& p, const rpc::Reply& reply) {
        const int64_t since = p.integer("Since");
        // Presence is tested because 0 is a valid timeout of its own: TimeoutMs 0 stays 0, and
        // only a missing value becomes 25000.
        const int64_t timeout = p.has("TimeoutMs") ? p.integer("TimeoutMs") : 25'000;
        // Both ends are allowed: 60000 passes, 60001 is refused before any wait begins.
        if (timeout < *kTimeoutMs.minimum || timeout > *kTimeoutMs.maximum)
          throw std::runtime_error("TimeoutMs must be from " + std::to_string(*kTimeoutMs.minimum) +
                                   " to " + std::to_string(*kTimeoutMs.maximum) + ".");
        // The handler returns without a result of its own; the reply is handed over with the wait
        // and answered from there, at once or later. The connection's id goes along to tie the
        // wait to its caller.
        h.changes().wait(caller.connectionId, since, std::chrono::milliseconds(timeout), reply);
      });
}

}  // namespace orv::server
