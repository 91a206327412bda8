// SPDX-License-Identifier: BSD-2-Clause
// Stamped traffic into a running listener and a checking reader of its
// output, each bounded in time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "tests/stamp.h"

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
  std::uint32_t LastSeq() const { return last_seq_; }
  std::uint64_t EmptyDatagrams() const { return empties_; }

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
  std::atomic<std::uint32_t> last_seq_{0};
  std::atomic<std::uint64_t> empties_{0};
  std::atomic<std::int64_t> last_read_ns_{0};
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

// Sends plan.count stamped datagrams to 127.0.0.1:port, keeping at most
// window_bytes sent but not yet read by reader. Stops early when a send
// fails or time_limit has passed. Returns how many were sent.
std::uint32_t SendStamped(int port, const Stamper& stamper, const SendPlan& plan,
                          const OutputReader& reader);

}  // namespace testing_support
