#include "tests/support/wait.h"

#include <thread>

namespace orv::test {

testing::AssertionResult waitUntil(const std::function<bool()>& ready, std::string_view what,
                                   std::chrono::milliseconds bound) {
  // Short enough that a test waits hardly longer than the event takes, long enough that
  // polling does not take the cores from what is being waited for.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ready()) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline)
      return testing::AssertionFailure()
             << what << ": did not happen within " << bound.count() << " ms";
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace orv::test
