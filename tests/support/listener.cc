// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/listener.h"

#include <csignal>
#include <optional>
#include <utility>

#include "tests/support/command.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace testing_support {

// Starts the command under test and hands back its child process, the read end of its output and
// the UDP port it bound. The builders fill a ListenerOptions, which StartListener turns into one
// SpawnSpec. It then spawns the child and looks at /proc until a port shows, the child ends or the
// wait runs out.
ListenerOptions WithArgs(std::vector<std::string> args) {
  ListenerOptions options;
  options.args = std::move(args);
  return options;
}

ListenerOptions WithSignal(int sig, SignalStart start) {
  ListenerOptions options;
  if (start == SignalStart::kIgnored) options.spec.ignored = {sig};
  if (start == SignalStart::kBlocked) options.spec.blocked = {sig};
  return options;
}

std::string StartName(SignalStart start) {
  switch (start) {
    case SignalStart::kDefault:
      return "Default";
    case SignalStart::kIgnored:
      return "Ignored";
    case SignalStart::kBlocked:
      return "Blocked";
  }
  return "Unknown";
}

void PrintTo(SignalStart start, std::ostream* os) { *os << StartName(start); }

Listener StartListener(FdPair output, const ListenerOptions& options) {
  SpawnSpec spec = options.spec;
  spec.argv = options.prefix;
  const std::vector<std::string> command = CommandLine(options.args);
  spec.argv.insert(spec.argv.end(), command.begin(), command.end());
  // Only -1 counts as unset, so a value the caller chose stays.
  if (spec.stdout_fd == -1) spec.stdout_fd = output.write.Get();
  Listener l{std::move(output.read), Child(spec), -1};
  // Must follow the spawn, which needs the descriptor open. While this copy stayed open, the
  // reader would see no end of file after the child ended.
  output.write.Reset();
  // Started by a prefix, the command is a descendant in the child's group.
  const bool prefixed = !options.prefix.empty();
  (void)WaitUntil(
      [&] {
        const pid_t pid = l.child.Pid();
        // The group lookup reads the stat of the processes in /proc, so it runs at the longer
        // interval below.
        const std::optional<int> port = prefixed ? GroupBoundUdpPort(pid) : BoundUdpPort(pid);
        if (port) l.port = *port;
        return port || !l.child.Running();
      },
      kPatience, std::chrono::milliseconds(prefixed ? 10 : 2));
  return l;
}

}  // namespace testing_support
