// SPDX-License-Identifier: BSD-2-Clause
// What a child process does over time, judged from what /proc shows of it
// (tests/support/proc.h): whether it sleeps while it should wait, which
// call it waits in, and whether it has drained its socket's queue.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>

namespace testing_support {

// Watches process pid for `span` while it should be waiting. Fails if it
// used a twentieth of that span or more in CPU time, or woke up more than
// twice plus five times a second: a waiting listener sleeps in one call.
// Fails too if at any look it had ended (a zombie, or gone) or was stopped
// (by a signal, or by a tracer): those use no CPU either, yet wait for
// nothing.
testing::AssertionResult SleepsThrough(pid_t pid, std::chrono::milliseconds span);

// True while process pid is inside nanosleep(2) or clock_nanosleep(2), by
// the numbers of the ABI it runs (tests/support/abi.h); never for an ABI
// the tests do not know.
bool InSleep(pid_t pid);

// What a listener that has taken a datagram goes on to wait for: room in
// its output (in poll), or the next datagram (in its receive).
enum class WaitingFor { kRoom, kDatagram };

// Waits until process pid is inside poll or its receive, and says which;
// nullopt on timeout, and for an ABI the tests do not know.
std::optional<WaitingFor> WaitUntilWaiting(pid_t pid, std::chrono::milliseconds timeout);

// Waits until process pid's bound UDP socket has nothing queued; false on
// timeout.
bool WaitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace testing_support
