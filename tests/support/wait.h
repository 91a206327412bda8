// SPDX-License-Identifier: BSD-2-Clause
// How long the tests wait for the command, and how they wait.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// The bound on any single wait for the command: long enough for a loaded
// machine, qemu-user or valgrind, and the only such bound the tests name.
// A wait that covers more than one step of the command says so as a
// multiple of it.
constexpr std::chrono::milliseconds kPatience{10000};

// Asks done() every `step` until it says true (then true) or timeout has
// passed (then false). done() is asked at least once, and once more at
// the end, so that a timeout of zero is a single look.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(2));

}  // namespace testing_support
