// SPDX-License-Identifier: BSD-2-Clause
// Standard output: each write request is carried out in full, or ended by
// an error that the caller may ignore, and a vanished reader ends the
// process by SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace listener {

enum class WriteResult {
  kDone,      // every byte was taken
  kFailed,    // an error ended the request; some bytes may be lost
  kPeerGone,  // the reading end of a pipe or socket has gone
};

// What one wait for a writable descriptor saw.
enum class WaitResult {
  kReady,     // the descriptor reported room or an error condition
  kTimedOut,  // nothing reported within the longest wait, or interrupted
  kFailed,    // poll() itself failed, or fd is not open
};

// The longest single wait: a reader that shuts its end down without closing
// it wakes no wait, so a write is tried at least this often to notice it.
constexpr int kLongestWaitMs = 1000;

// Pauses after a wait that reported the descriptor ready when the write
// still took nothing: they start here, double each time, stop growing at
// the longest, and start again after any progress.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 1000;

// The pause that follows one of ms: twice as long, up to the longest.
constexpr int NextPauseMs(int ms) { return ms * 2 > kLongestPauseMs ? kLongestPauseMs : ms * 2; }

// What a write error other than EINTR and EAGAIN means for the request.
// ECONNRESET comes from a stream or seqpacket reader that closed with data
// still unread: gone as surely as one that closed cleanly (EPIPE).
template <typename KindFn>
WriteResult WriteFailure(int fd, int error, KindFn is_unix_datagram) {
  if (error == EPIPE || error == ECONNRESET) {
    return WriteResult::kPeerGone;
  }
  if ((error == ECONNREFUSED || error == ENOTCONN) && is_unix_datagram(fd)) {
    return WriteResult::kPeerGone;
  }
  return WriteResult::kFailed;
}

// Writes data[0, len) to fd as one request through write_fn, which has the
// shape of write(2). A short write goes on with the rest, EINTR repeats the
// call, and EAGAIN waits in wait_writable(fd) before trying again, so a
// non-blocking descriptor behaves like a blocking one without spinning:
//  - A wait that timed out is followed by the write at once: that is how a
//    reader who shut down without closing is found (the write says EPIPE).
//  - A wait that said ready, followed by a write that still takes nothing,
//    means the descriptor's readiness says nothing about room (an error
//    nobody collects, a memory limit); the next wait then comes after
//    pause(ms), growing as above, so the process sleeps instead of spinning.
//    A full pipe or socket reports ready only with room, so it never pauses.
//  - A wait that failed (poll() itself refused, as when the descriptor
//    limit is lowered to 0 under a running process) says nothing about
//    room either: the pause comes first, then the write, whose own error
//    decides (EBADF on a closed descriptor ends the request).
// EPIPE and ECONNRESET mean the reader has gone. So do ECONNREFUSED and ENOTCONN on a Unix
// datagram socket (its reader closed), which is_unix_datagram(fd) decides
// only then: on an IP datagram socket they report ICMP errors and are
// ordinary failures.
// A request of zero bytes still makes one call: on a datagram socket that
// call is an empty datagram.
template <typename WriteFn, typename WaitFn, typename PauseFn, typename KindFn>
WriteResult WriteFull(int fd, const char* data, std::size_t len, WriteFn write_fn,
                      WaitFn wait_writable, PauseFn pause, KindFn is_unix_datagram) {
  std::size_t done = 0;
  bool wait_said_ready = false;
  int next_pause_ms = kFirstPauseMs;
  for (;;) {
    const ssize_t n = write_fn(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (done >= len) {
        return WriteResult::kDone;
      }
      wait_said_ready = false;
      next_pause_ms = kFirstPauseMs;
      continue;
    }
    // Zero bytes taken without an error: done if nothing was asked for,
    // otherwise give up rather than spin.
    if (n == 0) {
      return done >= len ? WriteResult::kDone : WriteResult::kFailed;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error != EAGAIN && error != EWOULDBLOCK) {
      return WriteFailure(fd, error, is_unix_datagram);
    }
    if (wait_said_ready) {
      pause(next_pause_ms);
      next_pause_ms = NextPauseMs(next_pause_ms);
    }
    const WaitResult waited = wait_writable(fd);
    if (waited == WaitResult::kFailed) {
      pause(next_pause_ms);
      next_pause_ms = NextPauseMs(next_pause_ms);
    }
    wait_said_ready = waited == WaitResult::kReady;
  }
}

// Waits in poll() until fd can take bytes or reports an error condition,
// for at most kLongestWaitMs.
WaitResult WaitWritable(int fd);

// Sleeps for ms milliseconds, or less if a signal interrupts it.
void PauseMillis(int ms);

// True if fd is a Unix-domain datagram socket.
bool IsUnixDatagramSocket(int fd);

// Writes text to standard output in full, as one request. A vanished reader
// ends the process by SIGPIPE. Any other failure ends the request and goes
// no further: every caller carries on the same way whether or not the
// bytes arrived, so there is nothing to return.
void WriteStdout(std::string_view text);

}  // namespace listener
