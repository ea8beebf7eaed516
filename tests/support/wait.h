// Test support: waiting for an event (a line of output, a published port, a committed row)
// instead of sleeping a time that must be long enough. The bound is generous, since on a
// busy machine everything takes longer; a fault shows as the bound passing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace orv::test {

// How long any test waits at most for something that must happen.
inline constexpr std::chrono::seconds kEventBound{60};

// Checks `ready` every few milliseconds until it holds. Use as
// ASSERT_TRUE(waitUntil(...)): a failure names `what` did not happen within `bound`.
testing::AssertionResult waitUntil(const std::function<bool()>& ready, std::string_view what,
                                   std::chrono::milliseconds bound = kEventBound);

}  // namespace orv::test
