// orv5_bench_wake COMMIT_PORT WAIT_PORT COUNT: the time from a commit to the wake-up of a
// client waiting for it. A client waits (Config.WaitForChanges) on WAIT_PORT; another
// commits a folder through COMMIT_PORT; the figure is from sending the commit until the
// waiter has its answer. Both servers must be configured on one database (or be the same
// server). Prints one line: RESULT p50_us=... p99_us=... commit_p50_us=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/rpc_client.h"

namespace {
using Clock = std::chrono::steady_clock;

long percentile(std::vector<long> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: orv5_bench_wake COMMIT_PORT WAIT_PORT COUNT\n");
    return 2;
  }
  orv::client::RpcClient committer(static_cast<uint16_t>(std::atoi(argv[1])));
  orv::client::RpcClient waiter(static_cast<uint16_t>(std::atoi(argv[2])));
  const int count = std::atoi(argv[3]);
  std::vector<long> wake, commit;
  for (int i = 0; i < count; ++i) {
    int64_t since = waiter.call("Config.GetChangeSequence").to_number<int64_t>();
    auto answered = std::async(std::launch::async, [&] {
      auto ds = waiter.call("Config.WaitForChanges", {{"Since", since}, {"TimeoutMs", 10000}});
      auto at = Clock::now();
      if (ds.at("rows").as_array().empty()) {
        std::fprintf(stderr, "orv5_bench_wake: a wait timed out\n");
        std::exit(1);
      }
      return at;
    });
    // Long enough for the wait to be registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = Clock::now();
    committer.call("EM.Folders.InsertFolder",
                   {{"NewFolderName", "Wake " + std::to_string(i)}, {"ParentFolderIDStr", "null"}});
    commit.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    wake.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(answered.get() - start).count());
  }
  std::printf("RESULT p50_us=%ld p99_us=%ld commit_p50_us=%ld\n", percentile(wake, 0.5),
              percentile(wake, 0.99), percentile(commit, 0.5));
  return 0;
}
