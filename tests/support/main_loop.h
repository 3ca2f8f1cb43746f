#pragma once
// Runs the real GLib main loop of the test's thread until a condition holds or a time limit passes.

#include <functional>

namespace testing_support {

// Returns whether `done` became true within `seconds`.
bool runMainLoopUntil(const std::function<bool()>& done, double seconds);

}  // namespace testing_support
