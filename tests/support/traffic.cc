// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/traffic.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/behaviour.h"
#include "tests/support/net.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Sends head and body as one datagram. A send that the kernel refuses for
// want of buffer space is tried again after a millisecond, up to a second
// in all; false if it never went or failed otherwise.
bool SendParts(int sock, const sockaddr_in& to, std::string_view head, std::string_view body) {
  // Gathering two parts spares joining header and body in a new string. The casts are needed
  // because iovec has no const form; sendmsg only reads the bytes. Two empty parts make an empty
  // datagram, for which 0 bytes sent is success.
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  for (int tries = 0; tries < 1000; ++tries) {
    const ssize_t n = sendmsg(sock, &msg, 0);
    if (n >= 0) return static_cast<std::size_t>(n) == head.size() + body.size();
    if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) return false;
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

OutputReader::OutputReader(int fd, const Stamper& stamper, OutputKind kind)
    : fd_(fd), kind_(kind), checker_(stamper) {
  // Started in the constructor's body, when all members that Run uses are built. The checker keeps
  // a reference to stamper, which must therefore outlive the reader.
  thread_ = std::thread([this] { Run(); });
}

OutputReader::~OutputReader() { Stop(); }

// Can be called again, as the destructor does after Finish: a joined thread is no longer joinable.
void OutputReader::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void OutputReader::Run() {
  std::vector<char> buf(1 << 18);
  while (!stop_) {
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const bool datagrams = kind_ == OutputKind::kDatagrams;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // The short timeout lets the loop look at stop_ and paused_ again while no output comes.
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = datagrams ? recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)
                                : read(fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of 0 bytes means something different for each kind: a pipe whose writers have all
    // closed, a file with nothing more yet, or an empty datagram. Only the first ends the loop.
    if (n < 0 || (n == 0 && kind_ == OutputKind::kPipe)) break;
    if (n == 0 && kind_ == OutputKind::kFile) {  // not written yet
      // poll reports a regular file as ready even at its end, so without this sleep the loop would
      // spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (datagrams && n == 0) {
      ++empties_;
    } else {
      checker_.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      if (datagrams) checker_.Finish();  // a datagram holds one record, whole
    }
    {
      // Other threads wait on these copies, as checker_ itself is used without a lock while the
      // thread runs. reads_ also rises for a read that brings no new sequence number.
      const std::lock_guard<std::mutex> lock(mutex_);
      last_seq_ = checker_.Stats().last_seq;
      ++reads_;
    }
    progress_.notify_all();
  }
}

std::uint32_t OutputReader::LastSeq() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return last_seq_;
}

// A later sequence number satisfies the wait too, so a dropped seq does not hold it up once its
// successor is read.
bool OutputReader::WaitPast(std::uint32_t seq, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return progress_.wait_until(lock, deadline, [&] { return last_seq_ >= seq; });
}

StreamStats OutputReader::Finish(std::uint32_t seq, std::chrono::milliseconds quiet) {
  // A reader left paused would never drain the output, and the wait below would only time out.
  paused_ = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (last_seq_ < seq) {
      const std::uint64_t reads = reads_;
      // Each read starts the quiet period afresh, so a slow but steady output is read to the end;
      // the wait is given up only when a whole period passes without a read.
      if (!progress_.wait_for(lock, quiet, [&] { return reads_ != reads; })) break;
    }
  }
  // The thread has to be joined before checker_ is touched from here.
  Stop();
  checker_.Finish();
  return checker_.Stats();
}

Sent SendStamped(int port, const Stamper& stamper, const SendPlan& plan,
                 const OutputReader& reader) {
  const UniqueFd sock = UdpSocket(AF_INET);
  const sockaddr_in to = LoopbackAddress(port);

  std::deque<std::pair<std::uint32_t, std::size_t>> in_flight;
  std::size_t in_flight_bytes = 0;
  Sent sent;
  const auto give_up_at = Clock::now() + plan.time_limit;
  for (std::uint32_t i = 0; i < plan.count && Clock::now() < give_up_at; ++i) {
    const std::uint32_t seq = plan.first_seq + i;
    const std::size_t size = plan.size(seq);
    // What a datagram costs the socket's queue is more than its payload.
    const std::size_t cost = size + 1024;
    // One deadline covers the whole wait for this datagram; progress does not extend it.
    const auto stalled_at = Clock::now() + plan.stall;
    // With nothing in flight the datagram goes out even if it alone exceeds the window, so a small
    // window cannot block the loop for good.
    while (!in_flight.empty() && in_flight_bytes + cost > plan.window_bytes) {
      // Asleep until the reader has had the oldest one in flight; if it
      // never does, the kernel dropped what is missing.
      if (!reader.WaitPast(in_flight.front().first, stalled_at)) {
        in_flight.clear();
        in_flight_bytes = 0;
        break;
      }
      const std::uint32_t read_up_to = reader.LastSeq();
      // Everything up to the highest number read is released, dropped ones included: with 3, 4 and
      // 5 in flight and 5 read, all three leave even if 4 never arrived.
      while (!in_flight.empty() && in_flight.front().first <= read_up_to) {
        in_flight_bytes -= in_flight.front().second;
        in_flight.pop_front();
      }
    }
    if (!SendParts(sock.Get(), to, stamper.Header(seq, size), stamper.Body(seq, size))) break;
    in_flight.emplace_back(seq, cost);
    in_flight_bytes += cost;
    ++sent.stamped;
    // Empty datagrams carry no sequence number, so they are left out of the window, and one that
    // fails to go is just not counted.
    if (plan.empty_every != 0 && seq % plan.empty_every == 0 && SendParts(sock.Get(), to, {}, {})) {
      ++sent.empty;
    }
  }
  return sent;
}

void ExpectEveryDatagramAccountedFor(OutputReader& reader, pid_t pid, const Sent& sent,
                                     const SendPlan& plan) {
  // Whatever is still queued would be neither a record nor a drop yet.
  EXPECT_TRUE(WaitForEmptyQueue(pid, kPatience)) << "the listener stopped receiving";
  const StreamStats stats = reader.Finish(plan.first_seq + sent.stamped - 1, kPatience / 10);
  const std::optional<unsigned long> drops = SocketDrops(pid);
  ASSERT_TRUE(drops) << "the listener's socket is gone";
  std::printf("sent %u and %u empty: %s; the kernel dropped %lu\n", sent.stamped, sent.empty,
              Describe(stats).c_str(), *drops);
  // Kept in the test's XML report as well (--gtest_output=xml).
  testing::Test::RecordProperty("sent", std::to_string(sent.stamped));
  testing::Test::RecordProperty("sent_empty", std::to_string(sent.empty));
  testing::Test::RecordProperty("records", std::to_string(stats.records));
  testing::Test::RecordProperty("dropped_by_kernel", std::to_string(*drops));
  SCOPED_TRACE(Describe(stats) + "; the kernel dropped " + std::to_string(*drops));
  EXPECT_EQ(sent.stamped, plan.count) << "the sender gave up";
  EXPECT_GT(stats.records, 0u);
  EXPECT_EQ(stats.corrupted, 0u);
  EXPECT_EQ(stats.reordered, 0u);
  EXPECT_EQ(stats.partial, 0u);
  const std::uint64_t seen = stats.records + *drops;
  if (reader.Kind() == OutputKind::kDatagrams) {
    EXPECT_EQ(seen + reader.EmptyDatagrams(), std::uint64_t{sent.stamped} + sent.empty)
        << "records, empty datagrams and drops against all sent";
  } else {
    EXPECT_GE(seen, sent.stamped) << "records and drops against the stamped ones sent";
    EXPECT_LE(seen, std::uint64_t{sent.stamped} + sent.empty)
        << "records and drops against all sent";
  }
}

}  // namespace testing_support
