// SPDX-License-Identifier: BSD-2-Clause
#include "tests/traffic.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tests/net.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// A plain integer, so that the reading thread can publish it in an atomic and Finish can subtract
// it.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Sends head and body as one datagram. A send that the kernel refuses for
// want of buffer space is tried again after a millisecond, up to a second
// in all; false if it never went or failed otherwise.
bool SendParts(int sock, const sockaddr_in& to, std::string_view head, std::string_view body) {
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
    // An interrupted send is retried at once, but still uses up one of the 1000 tries.
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

OutputReader::OutputReader(int fd, const Stamper& stamper, OutputKind kind)
    : fd_(fd), kind_(kind), checker_(stamper) {
  // Set before the thread starts, so that if nothing ever arrives the quiet time runs from
  // construction and not from the clock's epoch.
  last_read_ns_ = NowNs();
  thread_ = std::thread([this] { Run(); });
}

OutputReader::~OutputReader() { Stop(); }

void OutputReader::Stop() {
  // The thread sees the flag on its next turn. A second call, as from the destructor after Finish,
  // finds nothing to join.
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
    // The timeout brings the loop back to stop_ and paused_ even when no output comes.
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = datagrams ? recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)
                                : read(fd_, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 || (n == 0 && kind_ == OutputKind::kPipe)) break;
    // A regular file polls readable even at its end, so without this sleep the loop would spin.
    if (n == 0 && kind_ == OutputKind::kFile) {  // not written yet
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    last_read_ns_ = NowNs();
    if (datagrams && n == 0) {
      ++empties_;
      continue;
    }
    checker_.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (datagrams) checker_.Finish();  // a datagram holds one record, whole
    // Published only after the record is checked. SendStamped frees its window by this number.
    last_seq_ = checker_.Stats().last_seq;
  }
}

StreamStats OutputReader::Finish(std::uint32_t seq, std::chrono::milliseconds quiet) {
  // A reader left paused would never get to seq.
  paused_ = false;
  const std::int64_t quiet_ns = std::chrono::nanoseconds(quiet).count();
  // If the last datagram was dropped, last_seq_ stays below seq and only the quiet time ends the
  // wait.
  while (last_seq_ < seq && NowNs() - last_read_ns_ < quiet_ns) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // checker_ has no lock: the thread must be joined before it is used here.
  Stop();
  checker_.Finish();
  return checker_.Stats();
}

std::uint32_t SendStamped(int port, const Stamper& stamper, const SendPlan& plan,
                          const OutputReader& reader) {
  const UniqueFd sock = UdpSocket(AF_INET);
  const sockaddr_in to = LoopbackAddress(port);

  std::deque<std::pair<std::uint32_t, std::size_t>> in_flight;
  std::size_t in_flight_bytes = 0;
  std::uint32_t sent = 0;
  const auto give_up_at = Clock::now() + plan.time_limit;
  for (std::uint32_t i = 0; i < plan.count && Clock::now() < give_up_at; ++i) {
    const std::uint32_t seq = plan.first_seq + i;
    const std::size_t size = plan.size(seq);
    // What a datagram costs the socket's queue is more than its payload.
    const std::size_t cost = size + 1024;
    const auto stalled_at = Clock::now() + plan.stall;
    for (;;) {
      const std::uint32_t read_up_to = reader.LastSeq();
      // Reading a later record also releases earlier ones that were lost: once 7 is read, 5 and 6
      // leave the window too.
      while (!in_flight.empty() && in_flight.front().first <= read_up_to) {
        in_flight_bytes -= in_flight.front().second;
        in_flight.pop_front();
      }
      // With 1000-byte payloads each costs 2024, so 74 fit into the default 150000. An empty
      // window lets through even a datagram that costs more than the whole of it, which would
      // otherwise wait in vain.
      if (in_flight_bytes + cost <= plan.window_bytes || in_flight.empty()) break;
      // If everything in flight was lost, no later record would come to release it, and the loop
      // would not end.
      if (Clock::now() >= stalled_at) {  // the kernel dropped what is missing
        in_flight.clear();
        in_flight_bytes = 0;
        break;
      }
      std::this_thread::yield();
    }
    if (!SendParts(sock.Get(), to, stamper.Header(seq, size), stamper.Body(seq, size))) break;
    in_flight.emplace_back(seq, cost);
    in_flight_bytes += cost;
    ++sent;
    // Tied to the sequence number, not to i: with empty_every 10, one follows 10, 20 and so on,
    // whatever first_seq is. Empty datagrams are neither charged to the window nor counted in the
    // result.
    if (plan.empty_every != 0 && seq % plan.empty_every == 0) {
      (void)SendParts(sock.Get(), to, {}, {});
    }
  }
  return sent;
}

}  // namespace testing_support
