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
// background jobs rely on that.
bool UnblockEndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  return sigprocmask(SIG_UNBLOCK, &ending, nullptr) == 0;
}

// Ends the process as a death by sig would have, in the way shells and
// container runtimes report one: exit status 128 + sig.
extern "C" void ExitAsKilledBy(int sig) { _exit(128 + sig); }

// The init of a PID namespace (a container's first process, started
// without an init in front of it) never dies of a signal whose action is
// the default: the kernel drops it. There SIGINT, SIGTERM and SIGHUP get a
// handler that ends the process, unless they were started ignored.
bool EndOnSignalsAsInit() {
  if (getpid() != 1) {
    return true;
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) {
      return false;
    }
    if (old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction ending {};
    ending.sa_handler = ExitAsKilledBy;
    if (sigaction(sig, &ending, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // None can fail with these arguments; if one did, the process would
  // still run, only less guarded against signals from outside.
  (void)EndOnSignalsAsInit();
  (void)UnblockEndingSignals();
  (void)listener::IgnoreStraySigpipe();

  if (argc != 2) {
    (void)listener::WriteStdout(kUsage);
    return 0;
  }
  const std::optional<std::int64_t> port = cli::ParsePort(argv[1]);
  if (!port) {
    (void)listener::WriteStdout(kBadPort);
    return 0;
  }
  listener::RunListener(*port);
  return 0;
}
