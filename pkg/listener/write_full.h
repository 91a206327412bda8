// SPDX-License-Identifier: BSD-2-Clause
// The write of one request to a descriptor, carried out in full: the loop
// behind WriteStdout, with the system's calls passed in so that its tests
// can script them.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace listener {

enum class WriteResult {
  kDone,      // every byte was taken
  kFailed,    // an error ended the request; some bytes may be lost
  kPeerGone,  // the reading end of a pipe or socket has gone
};

// What one wait for a writable descriptor saw.
enum class WaitResult {
  kReady,     // the descriptor reported room or an error condition
  kNotReady,  // it reported nothing: the longest wait ran out, or a signal came
  kFailed,    // poll() itself failed, or fd is not open
};

// The longest single wait: a reader that shuts its end down without closing
// it wakes no wait, so a write is tried at least this often to notice it.
constexpr int kLongestWaitMs = 1000;

// The pauses after a wait that told nothing about room start here, double
// each time, stop growing at the longest, and start again after progress.
constexpr int kFirstPauseMs = 1;
constexpr int kLongestPauseMs = 1000;

constexpr int NextPauseMs(int ms) { return ms * 2 > kLongestPauseMs ? kLongestPauseMs : ms * 2; }

// What a write error other than EINTR and EAGAIN means for the request.
// ECONNRESET comes from a stream or seqpacket reader that closed with data
// still unread: gone as surely as one that closed cleanly (EPIPE). On a
// Unix datagram socket ECONNREFUSED and ENOTCONN mean its reader closed;
// on an IP one they report ICMP errors, so is_unix_datagram(fd) is asked
// only then.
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
// shape of write(2), so that a non-blocking descriptor behaves like a
// blocking one. Waiting for room in wait_writable(fd) rather than retrying
// keeps the process asleep while the output is full. A wait can also
// report ready with no room behind it (an error nobody collects, a memory
// limit) or fail outright (no descriptor can be had for poll()); waiting
// again at once would then spin, so when the write after such a wait takes
// nothing, the next wait comes after pause(ms), growing until a byte is
// taken. A wait that reported nothing needs no pause (it slept, or a
// signal cut it short): it is how a reader that shut down without closing
// is found, by the write that follows. A request of zero bytes still makes
// one call: on a datagram socket that is an empty datagram.
template <typename WriteFn, typename WaitFn, typename PauseFn, typename KindFn>
WriteResult WriteFull(int fd, const char* data, std::size_t len, WriteFn write_fn,
                      WaitFn wait_writable, PauseFn pause, KindFn is_unix_datagram) {
  std::size_t done = 0;
  // The last wait said ready or failed: if the write after it took nothing
  // as well, that wait told nothing about room, and the next one pauses.
  bool pause_before_wait = false;
  int next_pause_ms = kFirstPauseMs;
  for (;;) {
    const ssize_t n = write_fn(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (done >= len) {
        return WriteResult::kDone;
      }
      pause_before_wait = false;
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
    if (pause_before_wait) {
      pause(next_pause_ms);
      next_pause_ms = NextPauseMs(next_pause_ms);
    }
    pause_before_wait = wait_writable(fd) != WaitResult::kNotReady;
  }
}

}  // namespace listener
