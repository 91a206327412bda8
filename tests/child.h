// SPDX-License-Identifier: BSD-2-Clause
// Starting the built command as a child process, with chosen standard
// streams and signal state, and ending it however a test leaves.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/listener/unique_fd.h"
#include "tests/net.h"
// Every test that starts a child looks at it through these.
#include "tests/proc.h"
#include "tests/wait.h"

namespace testing_support {

// The lines the command writes when it does not start.
inline const std::string kUsage = "usage: quorvane_listener <udpport>\n";
inline const std::string kBadPort = "please provide a valid udpport\n";
inline const std::string kStartError = "error starting udp server\n";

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
// A test that fails after the child ended by itself is told how it ended,
// whatever step failed: a dead child explains most failures that follow.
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
  // True once the child has ended and is reaped (status_ holds how), or
  // when it cannot be waited for at all.
  bool Reaped();

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string program_;  // argv[0], for messages
};

// How to start a listener. The defaults give `quorvane_listener 0` (a port
// that the system chooses) with standard input and standard error on
// /dev/null and every signal in its default state.
struct ListenerOptions {
  std::vector<std::string> args{"0"};  // the command's arguments
  // Standard input and error, signal state and descriptor limit. Its
  // argv is not used; its stdout_fd, unless set (to kClosed, say), becomes
  // the write end of the output.
  SpawnSpec spec;
  // A program with its options (strace, say) that runs the command as its
  // own child. Empty: the command runs itself, under QUORVANE_TEST_WRAPPER
  // if that is set.
  std::vector<std::string> tracer;
};

// The default options with these arguments.
ListenerOptions WithArgs(std::vector<std::string> args);

// How the parent left a signal when it started the listener.
enum class SignalStart { kDefault, kIgnored, kBlocked };

// The default options with sig left as `start` says.
ListenerOptions WithSignal(int sig, SignalStart start);

// "Default", "Ignored" or "Blocked", for test names and messages.
std::string StartName(SignalStart start);
void PrintTo(SignalStart start, std::ostream* os);

// ---- Wait status (nullopt: still running) ----

// Each fails with how the child did end, so that a test need not say it.
testing::AssertionResult EndedBy(std::optional<int> status, int sig);
testing::AssertionResult ExitedZero(std::optional<int> status);
testing::AssertionResult ExitedWith(std::optional<int> status, int code);
// "still running", "exit 3", "killed by SIGKILL", "killed by SIGABRT (core
// dumped)".
std::string Describe(std::optional<int> status);

// The wait status of process pid, a child of this process, once it has
// ended, without reaping it: nullopt while it runs, and for a process that
// is no child of this one (a traced command, a namespace's init).
std::optional<int> PeekStatus(pid_t pid);

// A started listener.
struct Listener {
  // The test's end of the output (empty if none was given). Declared first
  // so that it is closed last: closed before the child is looked at, it
  // could end the child by SIGPIPE and hide how it had ended.
  UniqueFd output;
  Child child;
  // The port it bound, or -1 if none was bound within kPatience or the
  // command ended first (after a message, say).
  int port = -1;
};

// Starts the command with its standard output on output.write, which is
// closed here once the child holds its copy, and waits for its port.
Listener StartListener(FdPair output = MakePipe(), const ListenerOptions& options = {});

// The path of the command under test: this tree's build, or the one that
// QUORVANE_TEST_COMMAND names (another architecture's build, say).
std::string CommandPath();

// The words of QUORVANE_TEST_WRAPPER (valgrind or qemu-user with their
// options, say), put before the command; empty or unset, there are none.
std::vector<std::string> WrapperWords();

// True when a wrapper runs the command: then the process that the tests
// see is the wrapper's, with its own descriptors and system calls.
bool Wrapped();

// CommandPath() with args, and the wrapper's words put before it.
std::vector<std::string> CommandLine(const std::vector<std::string>& args);

}  // namespace testing_support
