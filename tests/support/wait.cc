// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/wait.h"

#include <thread>

namespace testing_support {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // Sleeps are not trimmed to the deadline, so a wait can overrun by about one step plus the
    // time that done() itself takes.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support
