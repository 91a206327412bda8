// SPDX-License-Identifier: BSD-2-Clause
#include "pkg/listener/output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace listener {

// Kept out of line: poll() takes the address of its pollfd, and inlined
// into the write path that would give every datagram's write a
// stack-protector check that only this rare wait needs.
[[gnu::noinline]] bool WaitWritable(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    const int ready = poll(&p, 1, -1);
    if (ready > 0) {
      // POLLERR or POLLHUP also end the wait: the next write reports them.
      return (p.revents & POLLNVAL) == 0;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool IgnoreStraySigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void DieOfSigpipe() {
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  if (sigaction(SIGPIPE, &fatal, nullptr) != 0) {
    return;
  }
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr) != 0) {
    return;
  }
  (void)raise(SIGPIPE);
}

bool WriteStdout(std::string_view text) {
  const WriteResult result =
      WriteFull(STDOUT_FILENO, text.data(), text.size(), ::write, WaitWritable);
  if (result == WriteResult::kPeerGone) {
    DieOfSigpipe();
  }
  return result == WriteResult::kDone;
}

}  // namespace listener
