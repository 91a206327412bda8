// SPDX-License-Identifier: BSD-2-Clause
#include "pkg/listener/output.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "pkg/listener/signals.h"
#include "pkg/listener/write_full.h"

namespace listener {
namespace {

// Waits in poll() until fd can take bytes or reports an error condition,
// for at most kLongestWaitMs.
WaitResult WaitWritable(int fd) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  const int ready = poll(&p, 1, kLongestWaitMs);
  if (ready > 0) {
    // POLLERR or POLLHUP also end the wait: the next write reports them.
    return (p.revents & POLLNVAL) == 0 ? WaitResult::kReady : WaitResult::kFailed;
  }
  // An interrupted wait is just another try: the write comes next.
  if (ready == 0 || errno == EINTR) {
    return WaitResult::kNotReady;
  }
  return WaitResult::kFailed;
}

// Sleeps for ms milliseconds, or less if a signal interrupts it.
void PauseMillis(int ms) {
  const timespec span{.tv_sec = ms / 1000, .tv_nsec = static_cast<long>(ms % 1000) * 1000000L};
  // Only EINTR can end it early here (the span is valid), and a shorter
  // pause only brings the next try sooner.
  (void)nanosleep(&span, nullptr);
}

// True if fd is a Unix-domain datagram socket.
bool IsUnixDatagramSocket(int fd) {
  int domain = 0;
  socklen_t size = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return false;
  }
  int type = 0;
  size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    return false;
  }
  return type == SOCK_DGRAM;
}

}  // namespace

void WriteStdout(std::string_view text) {
  const WriteResult result = WriteFull(STDOUT_FILENO, text.data(), text.size(), ::write,
                                       WaitWritable, PauseMillis, IsUnixDatagramSocket);
  if (result == WriteResult::kPeerGone) {
    DieOf(SIGPIPE);
  }
}

}  // namespace listener
