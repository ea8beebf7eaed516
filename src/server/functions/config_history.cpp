// Config.GetHistory, Config.GetChangeRows and Config.Undo: the kept rows of every change,
// and putting a change back.
#include "server/functions/handler.h"
#include "server/history.h"

namespace orv::server {
namespace {

// The handler takes its bounds from here, but its error message spells out 1 and 1000, so a new
// range has to be written there too.
constexpr rpc::ParamSpec kLimit =
    within(integer("Limit", "how many changes to list, newest first; 100 when absent"), 1, 1000);
constexpr rpc::ParamSpec kSequence = required(integer("Sequence", "the change's number"));

// A missing Sequence that reads as 0 is refused here as well, before any database work.
int64_t sequenceParam(const Params& p) {
  const int64_t sequence = p.integer("Sequence");
  if (sequence < 1) throw std::runtime_error("Sequence must be a change number, 1 or more.");
  return sequence;
}

}  // namespace

void registerConfigHistoryFunctions(CommandHandler& h) {
  h.add("Config.GetHistory",
        about("Lists the kept changes numbered at or below Before, newest first.",
              "Each with its time, function, who and where, a short summary, how many rows it "
              "changed, and the change it undid or that undid it."),
        {integer("Before", "the newest change number to list; the newest change when absent"),
         kLimit},
        returnsDataset(history::kHistoryFields),
        [&h](const Caller&, const Params& p, Value& result) {
          // 0 stands for "no Before given" and reaches listHistory() as such.
          const int64_t before = p.has("Before") ? p.integer("Before") : 0;
          const int64_t limit = p.has("Limit") ? p.integer("Limit") : 100;
          if (limit < *kLimit.minimum || limit > *kLimit.maximum)
            throw std::runtime_error("Limit must be from 1 to 1000.");
          // An explicit 0 is refused, so that it cannot pass for the missing value and list from
          // the newest change. Before 1 is the lowest accepted.
          if (p.has("Before") && before < 1)
            throw std::runtime_error("Before must be a change number, 1 or more.");
          // Both checks come before the snapshot, so a bad argument never gets as far as the
          // database.
          result = h.snapshot(
              [&](storage::Database& db) { return history::listHistory(db, before, limit); });
        });

  h.add("Config.GetChangeRows",
        about("Lists the rows one change inserted, updated and deleted, in the order it changed "
              "them, each before and after as a JSON object text."),
        {kSequence}, returnsDataset(history::kChangeRowFields),
        [&h](const Caller&, const Params& p, Value& result) {
          const int64_t sequence = sequenceParam(p);
          result =
              h.snapshot([&](storage::Database& db) { return history::changeRows(db, sequence); });
        });

  h.add("Config.Undo",
        about("Puts every row a change touched back as it was before it, as a new change, and "
              "answers that change's number.",
              "Refused, changing nothing, when a row the change touched has changed since (the "
              "message names the first table and key in the way), when the change is no longer "
              "kept, and while another client holds a configuration transaction. An undo can "
              "itself be undone."),
        {kSequence}, returnsInteger(), [&h](const Caller&, const Params& p, Value& result) {
          const int64_t sequence = sequenceParam(p);
          // The undo and the note of which change it undid belong to one transaction. When undo()
          // refuses by throwing, recordUndo() is not reached and nothing is marked as undone.
          h.ownTransaction([&](storage::Database& db) {
            history::undo(db, sequence);
            h.store().recordUndo(sequence);
          });
          // Read only after ownTransaction has returned: inside the block the undo is not
          // committed yet, so the last committed change would be an earlier one. The answer is the
          // undo's own new number, not the Sequence passed in, and passing it to Config.Undo
          // reverses the undo.
          result = h.store().lastCommitted();
        });
}

}  // namespace orv::server
