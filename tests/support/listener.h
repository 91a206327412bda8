// SPDX-License-Identifier: BSD-2-Clause
// Starting the command under test as a listener: its options, the signal
// state it starts in, and the wait for the port it binds.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "pkg/listener/unique_fd.h"
#include "tests/support/net.h"
#include "tests/support/spawn.h"

namespace testing_support {

// How to start a listener. The defaults give `quorvane_listener 0` (a port
// that the system chooses) with standard input and standard error on
// /dev/null and every signal in its default state.
struct ListenerOptions {
  std::vector<std::string> args{"0"};  // the command's arguments
  // Standard input and error, signal state and descriptor limit. Its
  // argv is not used; its stdout_fd, unless set (to kClosed, say), becomes
  // the write end of the output.
  SpawnSpec spec;
  // Words run before the command, which start it as their own descendant:
  // strace with its options, or unshare making it a namespace's init. Any
  // QUORVANE_TEST_WRAPPER words come after them, right before the command.
  std::vector<std::string> prefix;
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

}  // namespace testing_support
