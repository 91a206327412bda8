// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/wait_status.h"

#include <sys/wait.h>

#include <cstring>

namespace testing_support {
namespace {

// The description goes into both outcomes, so a failed check prints how the child really ended, or
// that it still runs.
testing::AssertionResult Verdict(bool as_wanted, std::optional<int> status) {
  return (as_wanted ? testing::AssertionSuccess() : testing::AssertionFailure())
         << Describe(status);
}

std::string SignalName(int sig) {
  // The abbreviation comes without its prefix: 9 gives "KILL", hence "SIGKILL". A number without
  // one gives null and is printed as a number.
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

testing::AssertionResult EndedBy(std::optional<int> status, int sig) {
  return Verdict(status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig, status);
}

testing::AssertionResult ExitedZero(std::optional<int> status) { return ExitedWith(status, 0); }

testing::AssertionResult ExitedWith(std::optional<int> status, int code) {
  return Verdict(status && WIFEXITED(*status) && WEXITSTATUS(*status) == code, status);
}

std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    return "killed by " + SignalName(WTERMSIG(*status)) +
           (WCOREDUMP(*status) ? " (core dumped)" : "");
  }
  return "status " + std::to_string(*status);
}

std::optional<int> PeekStatus(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by a later wait. Under WNOHANG a child still running
  // also returns 0, and only si_pid, left at zero, tells it apart.
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return std::nullopt;
  }
  // waitid reports the code and the value apart; they are packed again for the W* macros. Exit 3
  // becomes 0x300, and signal 6 with a core becomes 0x86.
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_KILLED:
      return W_EXITCODE(0, info.si_status);
    case CLD_DUMPED:
      return W_EXITCODE(0, info.si_status) | WCOREFLAG;
  }
  return std::nullopt;
}

}  // namespace testing_support
