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

constexpr int64_t kWaitMs = 25'000;
// The pause before the next try: doubled after each failure in a row, back to the first as
// soon as a wait succeeds, so a store that is down for long is asked every half minute, not
// every second by every watch of a team.
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);

// A refusal of the request itself (the server does not know the function or its
// parameters) would be refused again; anything else (the store failing, restarting, not
// open yet, the server quitting) may pass and is tried again.
bool worthRetrying(const RpcError& e) {
  return e.code() > -32600 || e.code() < -32700;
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

int watchChanges(const Connector& connect, bool asJson) {
  std::optional<int64_t> since;
  std::string lastProblem;
  auto pause = kFirstPause;
  // Says what went wrong once per problem (not at every try), and waits.
  auto retryAfter = [&](const std::string& problem, const char* doing) {
    if (lastProblem != problem) {
      std::string said = problem;
      while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
      std::cerr << "orv5_cli: " << said << "; " << doing << " in " << pause.count()
                << " s, then less and less often\n";
    }
    lastProblem = problem;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  };
  for (bool first = true;; first = false) {
    std::unique_ptr<RpcClient> client = connect(!first);
    if (!client && first) return 1;
    if (!client) {
      std::this_thread::sleep_for(kFirstPause);
      continue;
    }
    try {
      if (!since) since = client->call("Config.GetChangeSequence").to_number<int64_t>();
      for (;;) {
        // After a failure, a look that answers at once tells that it works again.
        const int64_t timeout = lastProblem.empty() ? kWaitMs : 0;
        json::value ds =
            client->call("Config.WaitForChanges", {{"Since", *since}, {"TimeoutMs", timeout}});
        if (!lastProblem.empty()) std::cerr << "orv5_cli: watching again\n";
        lastProblem.clear();
        pause = kFirstPause;
        for (const json::value& row : ds.at("rows").as_array()) {
          int64_t sequence = row.at("Sequence").to_number<int64_t>();
          std::string area(row.at("Area").as_string());
          std::string function(row.at("Function").as_string());
          if (area == "*") function = "(anything may have changed: reload)";
          if (asJson)  // one JSON object a line, the change's row as the server sent it
            std::cout << json::serialize(row) << std::endl;
          else
            std::cout << common::localNowText() << "  " << sequence << "  " << area << "  "
                      << function << byWhom(row.as_object()) << std::endl;
          since = sequence;
        }
      }
    } catch (const RpcError& e) {
      if (!worthRetrying(e)) {
        std::cerr << e.what() << "\n";
        return 1;
      }
      retryAfter(e.what(), "retrying");
    } catch (const boost::system::system_error& e) {
      retryAfter("lost the server (" + e.code().message() + ")", "reconnecting");
    }
  }
}

}  // namespace orv::client
