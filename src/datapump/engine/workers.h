// The engine's parallel steps (the transfers of a run, the tables of a verification):
// the same work on a number of threads, each taking the next item until none is left.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace orv::pump {

// Runs work(0) .. work(workers - 1), each on a thread of its own (on the calling thread when
// there is one worker), and returns once all have ended. `work` must not throw.
inline void runWorkers(std::size_t workers, const std::function<void(std::size_t)>& work) {
  if (workers <= 1) return work(0);
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) threads.emplace_back(work, w);
  for (auto& t : threads) t.join();
}

}  // namespace orv::pump
