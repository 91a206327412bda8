// SPDX-License-Identifier: BSD-2-Clause
// Starting a program as a child process, with chosen standard streams,
// signal state and descriptor limit, and ending it however a test leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A standard stream of the child that is closed rather than redirected.
constexpr int kClosed = -2;

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  int stdin_fd = -1;              // -1: /dev/null; kClosed: closed
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<int> ignored;  // signals ignored when the program starts
  std::vector<int> blocked;  // signals blocked when the program starts
  rlim_t fd_limit = 0;       // RLIMIT_NOFILE (soft and hard) to start with; 0: inherited
};

// A running child, the leader of a process group of its own. When it ends
// or the test leaves first, whatever is left in the group (a program that
// it traced or started) is killed with SIGKILL, and the child is reaped.
// A test that fails after the child ended unseen (it never waited for the
// end, nor asked whether the child ran) is told how it ended, whatever
// step failed: a dead child explains most failures that follow.
class Child {
 public:
  explicit Child(const SpawnSpec& spec);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept
      : pid_(other.pid_), status_(other.status_), program_(std::move(other.program_)) {
    other.pid_ = -1;
  }
  ~Child();

  pid_t Pid() const { return pid_; }

  // The wait status once the child has ended, or nullopt if it is still
  // running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Success while the child has not ended; once it has, a failure that
  // says how (its signal or exit status).
  testing::AssertionResult Running();

 private:
  // True once the child has ended and is reaped (status_ holds how).
  bool Reaped();
  // Kills what is left of the group with SIGKILL, then reaps the child.
  void EndGroupAndReap();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string program_;  // argv[0], for messages
};

}  // namespace testing_support
