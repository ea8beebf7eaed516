/*
 * Follows the configuration's changes by long polling: each wait sends the last sequence number
 * printed, and the rows that come back are printed and move that number on. The number outlives
 * the connection, so a new connection resumes where the old one stopped. An RpcError either ends
 * the watch or is retried, as worthRetrying decides, while a system_error leads to a pause and a
 * new connection.
 */
#include "cli/watch.h"

#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "common/clock_text.h"

namespace orv::client {
namespace {

namespace json = boost::json;

// Sent as TimeoutMs. An answer without rows just leads to the next wait with the same Since.
constexpr int64_t kWaitMs = 25'000;
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr int kShuttingDown = -32001;

// A database that is not open yet (the IDE has not configured the server) is worth
// waiting for; any other refusal is not.
bool worthRetrying(const RpcError& e) {
  // The unopened database is known only by its message, so this text must match the server's
  // wording.
  return e.code() == kShuttingDown ||
         std::string_view(e.what()).find("call Config.SetConnection first") !=
             std::string_view::npos;
}

// "  by ann@build-7" from the row's author; nothing for a change of unknown author (an
// earlier server's) or from a server that does not say.
std::string byWhom(const json::object& row) {
  const json::value* user = row.if_contains("User");
  const json::value* host = row.if_contains("Host");
  // A host without a user prints nothing; a user without a host prints as "  by ann".
  if (!user || !user->is_string() || user->as_string().empty()) return {};
  std::string who = "  by " + std::string(user->as_string());
  if (host && host->is_string() && !host->as_string().empty())
    who += "@" + std::string(host->as_string());
  return who;
}

}  // namespace

int watchChanges(const Connector& connect) {
  std::optional<int64_t> since;
  // The last problem reported, so that one repeated at every retry is printed once.
  std::string lastProblem;
  for (bool first = true;; first = false) {
    std::unique_ptr<RpcClient> client = connect(!first);
    // Only a failure of the very first connection ends the program; later ones are retried
    // quietly.
    if (!client && first) return 1;
    if (!client) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    try {
      // Asked once: asking again after a reconnect would skip the changes made in between.
      if (!since) since = client->call("Config.GetChangeSequence").to_number<int64_t>();
      if (!lastProblem.empty()) std::cerr << "orv5_cli: watching again\n";
      lastProblem.clear();
      for (;;) {
        json::value ds =
            client->call("Config.WaitForChanges", {{"Since", *since}, {"TimeoutMs", kWaitMs}});
        for (const json::value& row : ds.at("rows").as_array()) {
          int64_t sequence = row.at("Sequence").to_number<int64_t>();
          std::string area(row.at("Area").as_string());
          std::string function(row.at("Function").as_string());
          if (area == "*") function = "(anything may have changed: reload)";
          // The flush of endl shows each change at once, even through a pipe.
          std::cout << common::localNowText() << "  " << sequence << "  " << area << "  "
                    << function << byWhom(row.as_object()) << std::endl;
          // Moved on row by row: if 42 is printed and 43 throws, the next wait starts from 42.
          since = sequence;
        }
      }
    } catch (const RpcError& e) {
      if (!worthRetrying(e)) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      if (lastProblem != e.what()) std::cerr << "orv5_cli: " << e.what() << " (retrying)\n";
      lastProblem = e.what();
    } catch (const boost::system::system_error& e) {
      std::string problem = "lost the server (" + e.code().message() + ")";
      if (lastProblem != problem) std::cerr << "orv5_cli: " << problem << "; reconnecting\n";
      lastProblem = problem;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace orv::client
