// SPDX-License-Identifier: BSD-2-Clause
// Starting the built command as a child process, with chosen standard
// streams and signal state, and ending it however a test leaves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/listener/unique_fd.h"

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
class Child {
 public:
  explicit Child(const SpawnSpec& spec);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }
  ~Child();

  pid_t Pid() const { return pid_; }

  // The wait status once the child has ended, or nullopt if it is still
  // running after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // True while the child has not ended.
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Starts the command on a port the system chooses, with its standard
// output on `output`, which is closed here once the child holds its copy.
// Sets port to the bound port, or -1 if none was bound within 10 s.
Child StartListener(listener::UniqueFd output, int& port);

// The path of the command under test: this tree's build, or the one that
// QUORVANE_TEST_COMMAND names (another architecture's build, say).
std::string CommandPath();

// CommandPath() with args, and any wrapper (such as valgrind or qemu) from
// QUORVANE_TEST_WRAPPER put before it.
std::vector<std::string> CommandLine(const std::vector<std::string>& args);

// Reads /proc/<pid>/stat: user plus system CPU time in clock ticks.
long CpuTicks(pid_t pid);

}  // namespace testing_support
