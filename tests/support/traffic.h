// SPDX-License-Identifier: BSD-2-Clause
// Stamped traffic into a running listener and a checking reader of its
// output, each bounded in time, and the account that a run must give.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/stamp.h"

namespace testing_support {

// How the output is read: a pipe ends at end of file, a regular file is
// followed as it grows, and each datagram of a socket holds one record.
enum class OutputKind { kPipe, kFile, kDatagrams };

// Reads the listener's output on its own thread and checks every record.
class OutputReader {
 public:
  OutputReader(int fd, const Stamper& stamper, OutputKind kind = OutputKind::kPipe);
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader();

  // While paused the reader takes nothing, so the output fills up.
  void Pause(bool paused) { paused_ = paused; }
  OutputKind Kind() const { return kind_; }
  // The sequence number of the last good record read.
  std::uint32_t LastSeq() const;
  std::uint64_t EmptyDatagrams() const { return empties_; }

  // Waits, asleep, until the record of seq or a later one has been read;
  // false if none was by deadline.
  bool WaitPast(std::uint32_t seq, std::chrono::steady_clock::time_point deadline) const;

  // Waits until seq has been read or nothing has come for quiet; then
  // stops reading and returns the totals.
  StreamStats Finish(std::uint32_t seq, std::chrono::milliseconds quiet);

 private:
  void Run();
  // Ends the reading thread; what it read stays in checker_.
  void Stop();

  const int fd_;
  const OutputKind kind_;
  StreamChecker checker_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> empties_{0};
  // What has been read so far, for the waits above.
  mutable std::mutex mutex_;
  mutable std::condition_variable progress_;
  std::uint32_t last_seq_ = 0;  // the last good record read
  std::uint64_t reads_ = 0;     // reads that returned bytes or an empty datagram
  std::thread thread_;
};

struct SendPlan {
  std::uint32_t first_seq = 1;
  std::uint32_t count = 1000;
  std::function<std::size_t(std::uint32_t)> size = MixedSize;
  std::uint32_t empty_every = 0;         // an empty datagram after every n-th; 0: none
  std::size_t window_bytes = 150000;     // unread bytes allowed in flight
  std::chrono::milliseconds stall{100};  // then count the window as dropped
  std::chrono::seconds time_limit{60};   // then stop sending
};

// What a sender got out: stamped and empty datagrams.
struct Sent {
  std::uint32_t stamped = 0;
  std::uint32_t empty = 0;
};

// Sends plan.count stamped datagrams to 127.0.0.1:port, keeping at most
// window_bytes sent but not yet read by reader. Stops early when a send
// fails or time_limit has passed.
Sent SendStamped(int port, const Stamper& stamper, const SendPlan& plan,
                 const OutputReader& reader);

// Ends a run of SendStamped into the listener pid: waits until the
// listener has taken whatever was queued for it, reads the rest of its
// output, and checks that the sender sent the whole plan, that every
// record arrived whole and in order, and that the listener lost nothing:
// each datagram sent is a record in the output or one of the kernel's
// drops for its socket. An empty datagram that a stream output received
// leaves no trace, so there each one sent may be either.
void ExpectEveryDatagramAccountedFor(OutputReader& reader, pid_t pid, const Sent& sent,
                                     const SendPlan& plan);

}  // namespace testing_support
