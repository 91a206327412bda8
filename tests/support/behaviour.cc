// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/behaviour.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/abi.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

// Why a process in `state` is not waiting for anything, or "" if it may
// be: sleeping, or running for a moment between waits.
std::string NotWaiting(pid_t pid, char state) {
  std::string why;
  switch (state) {
    case '\0':
      return "gone";
    case 'Z':
    case 'X':
    case 'x':
      why = std::string("ended (state ") + state + ")";
      break;
    case 'T':
      return "stopped by a signal (state T)";
    case 't':
      return "stopped by its tracer (state t)";
    default:
      return "";
  }
  // A child of the tests' own process tells how, before it is reaped.
  const std::optional<int> status = PeekStatus(pid);
  return status ? why + ": " + Describe(status) : why;
}

// True if the system call `number` (from CurrentSyscall) is one of calls.
bool InOneOf(long number, const std::vector<long>& calls) {
  return number >= 0 && std::find(calls.begin(), calls.end(), number) != calls.end();
}

}  // namespace

testing::AssertionResult SleepsThrough(pid_t pid, std::chrono::milliseconds span) {
  const long ticks_before = CpuTicks(pid);
  const long wakeups_before = WakeUps(pid);
  // Looked at all through the span, not only at its ends: a process that
  // is stopped or has ended uses no CPU and never wakes, as a waiting one.
  const auto end = std::chrono::steady_clock::now() + span;
  for (;;) {
    const std::string why = NotWaiting(pid, ProcessState(pid));
    if (!why.empty()) {
      return testing::AssertionFailure() << "process " << pid << " is not waiting: " << why;
    }
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  const long ticks = CpuTicks(pid) - ticks_before;
  const long wakeups = WakeUps(pid) - wakeups_before;
  if (ticks_before < 0 || wakeups_before < 0 || ticks < 0 || wakeups < 0) {
    return testing::AssertionFailure() << "process " << pid << " is gone";
  }
  const long span_ticks = sysconf(_SC_CLK_TCK) * span.count() / 1000;
  const long allowed_wakeups = 2 + 5 * span.count() / 1000;
  if (ticks * 20 >= span_ticks || wakeups > allowed_wakeups) {
    return testing::AssertionFailure()
           << "busy while it should wait: " << ticks << " of " << span_ticks
           << " clock ticks of CPU time, " << wakeups << " wake-ups (at most " << allowed_wakeups
           << ") in " << span.count() << " ms";
  }
  return testing::AssertionSuccess();
}

bool InSleep(pid_t pid) { return InOneOf(CurrentSyscall(pid), CallsOf(pid).sleep); }

// The process's ABI is read once: it cannot change while it is waited for.
std::optional<WaitingFor> WaitUntilWaiting(pid_t pid, std::chrono::milliseconds timeout) {
  const AbiCalls calls = CallsOf(pid);
  std::optional<WaitingFor> found;
  (void)WaitUntil(
      [&] {
        const long number = CurrentSyscall(pid);
        if (InOneOf(number, calls.poll)) found = WaitingFor::kRoom;
        if (InOneOf(number, calls.receiving)) found = WaitingFor::kDatagram;
        return found.has_value();
      },
      timeout);
  return found;
}

bool WaitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitUntil([pid] { return ReceiveQueueBytes(pid).value_or(-1) == 0; }, timeout,
                   std::chrono::milliseconds(5));
}

}  // namespace testing_support
