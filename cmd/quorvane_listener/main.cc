// SPDX-License-Identifier: BSD-2-Clause
// quorvane_listener: copies the UDP datagrams that reach one IPv4 port to
// standard output.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "cmd/quorvane_listener/parse_port.h"
#include "pkg/listener/listener.h"
#include "pkg/listener/output.h"

namespace {

constexpr std::string_view kUsage = "usage: quorvane_listener <udpport>\n";
constexpr std::string_view kBadPort = "please provide a valid udpport\n";

// Lets SIGINT, SIGTERM and SIGHUP end the process even when a parent left
// them blocked. One that was started ignored stays ignored: nohup and
// background jobs rely on that. Cannot fail with these arguments.
void UnblockEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  (void)sigprocmask(SIG_UNBLOCK, &ending, nullptr);
}

// Ends the process as a death by sig would have, in the way shells and
// container runtimes report one: exit status 128 + sig.
extern "C" void ExitAsKilledBy(int sig) { _exit(128 + sig); }

// The init of a PID namespace (a container's first process, started
// without an init in front of it) never dies of a signal whose action is
// the default: the kernel drops it. There SIGINT, SIGTERM and SIGHUP get a
// handler that ends the process, unless they were started ignored.
// sigaction cannot fail for these signals; if it did, that signal would
// only stay as harmless as the kernel makes it.
void EndOnSignalsAsInit() {
  if (getpid() != 1) {
    return;
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction ending {};
    ending.sa_handler = ExitAsKilledBy;
    (void)sigaction(sig, &ending, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  EndOnSignalsAsInit();
  UnblockEndingSignals();
  listener::IgnoreStraySigpipe();

  if (argc != 2) {
    listener::WriteStdout(kUsage);
    return 0;
  }
  const std::optional<std::int64_t> port = cli::ParsePort(argv[1]);
  if (!port) {
    listener::WriteStdout(kBadPort);
    return 0;
  }
  listener::RunListener(*port);
  return 0;
}
