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
  kPeerGone,  // the reading end of a pipe or socket has gone (EPIPE)
};

// Writes data[0, len) to fd as one request through write_fn, which has the
// shape of write(2). A short write goes on with the rest, EINTR repeats the
// call, and EAGAIN waits in wait_writable(fd) before trying again, so a
// non-blocking descriptor behaves like a blocking one without spinning.
// A request of zero bytes still makes one call: on a datagram socket that
// call is an empty datagram.
template <typename WriteFn, typename WaitFn>
WriteResult WriteFull(int fd, const char* data, std::size_t len, WriteFn write_fn,
                      WaitFn wait_writable) {
  std::size_t done = 0;
  for (;;) {
    const ssize_t n = write_fn(fd, data + done, len - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (done >= len) {
        return WriteResult::kDone;
      }
      // No progress and no error: give up rather than spin.
      if (n == 0) {
        return WriteResult::kFailed;
      }
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(fd)) {
        return WriteResult::kFailed;
      }
      continue;
    }
    return errno == EPIPE ? WriteResult::kPeerGone : WriteResult::kFailed;
  }
}

// Blocks until fd can take bytes or reports an error condition.
// Returns false if fd cannot be waited on at all.
bool WaitWritable(int fd);

// Makes a SIGPIPE that another process sends harmless, so that only a
// failed write to standard output can end the process that way.
// Returns false if the disposition could not be changed.
bool IgnoreStraySigpipe();

// Ends the process by SIGPIPE with its default action, whatever the
// disposition and mask it was started with. Returns only if that failed.
void DieOfSigpipe();

// Writes text to standard output in full, as one request. A vanished reader
// ends the process by SIGPIPE; any other failure is returned.
bool WriteStdout(std::string_view text);

}  // namespace listener
