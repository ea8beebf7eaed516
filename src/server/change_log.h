// The change log: one row per committed change of the configuration, numbered in commit
// order by a sequence kept in the configuration database itself, so that every server on
// one shared PostgreSQL database sees the same numbers. Rows are written inside the
// committing transaction; the newest kChangesKept (at least) are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/value.h"
#include "storage/database.h"

namespace orv::server::changes {

inline constexpr int64_t kChangesKept = 10'000;
inline constexpr size_t kMaxRowsPerAnswer = 1000;
// The PostgreSQL channel every changing transaction notifies at its commit.
inline constexpr const char* kChannel = "orv5_config_changes";

// The fields of Config.WaitForChanges' answer.
inline const std::vector<rpc::FieldDef> kChangeFields{{"Sequence", rpc::FieldType::LargeInt},
                                                      {"Area", rpc::FieldType::WideString, 256},
                                                      {"Function", rpc::FieldType::WideString, 256},
                                                      {"User", rpc::FieldType::WideString, 256},
                                                      {"Host", rpc::FieldType::WideString, 256}};

struct Change {
  int64_t sequence = 0;
  std::string area;      // the function's name without its last dotted part; "*": anything
  std::string function;  // the full name as registered
  std::string user;      // who committed it: the committing server's OS user ("" unknown)
  std::string host;      // and that server's host name
};

// Who this server's changes are by: its operating-system user and host, read once.
struct Author {
  std::string user;
  std::string host;
};
const Author& thisServer();

// Creates the change log when the database has none, and gives an earlier one the columns
// of who committed each change and which change it undid; runs inside the upgrade
// transaction.
void ensureChangeLog(storage::Database& db);

// Appends one row per function, in order, as the last work of the open transaction before
// its commit, and gives the history's rows of the transaction their numbers (`marks`: each
// call's history::rowMark in a configuration transaction, else empty). `undoes`: the change
// the last function undid. On PostgreSQL it first takes a transaction-level advisory lock,
// so that numbers are handed out in commit order across servers, and queues the
// notification. Answers the last number (0 when there are no functions).
int64_t append(storage::Database& db, const std::vector<const std::string*>& functions,
               const std::vector<int64_t>& marks = {}, std::optional<int64_t> undoes = {},
               const Author& author = thisServer());

// The newest number; 0 when nothing has changed yet. The value Config.GetChangeSequence
// answers (and Config.GetConnectionInfo's ChangeSequence).
int64_t newestSequence(storage::Database& db);

// What a waiter with `since` is told now: changes numbered above it (oldest first, at most
// kMaxRowsPerAnswer), one "*" row when some may be lost to it (older than the oldest kept,
// or a number this log never reached), or nothing.
std::vector<Change> changesSince(storage::Database& db, int64_t since);

// The "*" row for `newest`: anything may have changed up to that number.
Change anythingChanged(int64_t newest);

std::string areaOf(std::string_view function);

}  // namespace orv::server::changes
