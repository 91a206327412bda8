// SPDX-License-Identifier: BSD-2-Clause
// Outputs whose readiness says little: a socket that reports an error
// nobody collects, a reader that shuts its end down without closing it,
// and datagram sockets whose writes fail with connection errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/child.h"
#include "tests/net.h"
#include "tests/proc.h"
#include "tests/small_socket.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Datagram i of a test: distinct bytes, so that a loss or a swap shows.
std::string Payload(int i, std::size_t size) {
  return std::string(size, static_cast<char>('a' + i % 26));
}

// Sends datagrams to the listener until one stays in its receive queue:
// the listener is then waiting for its output. Returns the bytes sent, or
// nullopt if the output never filled.
std::optional<std::string> FillOutput(pid_t pid, int port, std::size_t size) {
  const UniqueFd sender = UdpSocket(AF_INET);
  std::string sent;
  for (int i = 0; i < 2000; ++i) {
    const std::string payload = Payload(i, size);
    if (!SendTo(sender.Get(), port, payload)) return std::nullopt;
    sent += payload;
    // Still queued after a while: a full output, or a listener that the
    // machine has not run yet, which a second look a second later tells.
    if (!WaitForEmptyQueue(pid, milliseconds(300))) {
      std::this_thread::sleep_for(seconds(1));
      if (ReceiveQueueBytes(pid).value_or(0) > 0) return sent;
    }
  }
  return std::nullopt;
}

// Transmit timestamps that nobody collects keep POLLERR set on the socket
// whether or not it has room: the listener then pauses between tries
// instead of spinning, and every byte arrives once the reader reads.
TEST(OutputKind, UncollectedErrorsCostNoCpuWhileFull) {
  FdPair out = SmallTcpPair();
  ASSERT_TRUE(out.read && out.write);
  const int stamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
                       SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_TX_ACK;
  ASSERT_EQ(setsockopt(out.write.Get(), SOL_SOCKET, SO_TIMESTAMPING, &stamping, sizeof stamping),
            0);
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);

  const std::optional<std::string> sent = FillOutput(l.child.Pid(), l.port, 1000);
  ASSERT_TRUE(sent) << "the output never filled";
  // A second into the wait, the pauses are near their longest; a stretch of
  // waiting from there costs next to nothing.
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), seconds(2)));

  EXPECT_EQ(ReadBytes(l.output.Get(), sent->size(), seconds(20)), *sent);
  EXPECT_TRUE(l.child.Running());
}

// A full non-blocking Unix socket whose reader shuts its end down and keeps
// the descriptor: no wait reports that, yet the listener's next try a
// second later finds it, and the process ends by SIGPIPE.
class ShutDownReaderTest : public testing::TestWithParam<int> {};

TEST_P(ShutDownReaderTest, EndsBySigpipe) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, GetParam() | SOCK_CLOEXEC, 0, fds), 0);
  FdPair out{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int small = 4096;
  ASSERT_EQ(setsockopt(out.write.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(SetNonBlocking(out.write.Get()));
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);

  ASSERT_TRUE(FillOutput(l.child.Pid(), l.port, 1000)) << "the output never filled";
  ASSERT_EQ(shutdown(l.output.Get(), SHUT_RD), 0);
  EXPECT_TRUE(EndedBy(l.child.Wait(seconds(10)), SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(Sockets, ShutDownReaderTest, testing::Values(SOCK_STREAM, SOCK_SEQPACKET),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SOCK_STREAM ? "Stream" : "Seqpacket";
                         });

// A Unix datagram socket whose reader closed fails every write (first
// ECONNREFUSED, then ENOTCONN): its reader has gone, as with a pipe.
class ClosedDatagramReaderTest : public testing::TestWithParam<bool> {};

TEST_P(ClosedDatagramReaderTest, EndsBySigpipe) {
  FdPair out = MakeDatagramPair();
  ASSERT_TRUE(out.read && out.write);
  if (GetParam()) {
    ASSERT_TRUE(SetNonBlocking(out.write.Get()));
  }
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);

  ASSERT_TRUE(SendTo(sender.Get(), l.port, "first"));
  ASSERT_EQ(ReceiveOne(l.output.Get(), seconds(10)), "first");
  l.output.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "second"));
  EXPECT_TRUE(EndedBy(l.child.Wait(seconds(10)), SIGPIPE));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedDatagramReaderTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "NonBlocking" : "Blocking";
                         });

// A UDP socket connected to a closed port gets ICMP port-unreachable
// reports, each of which fails the next write with ECONNREFUSED: an
// ordinary failure, not a gone reader. Once a reader binds the port, the
// datagrams arrive there.
TEST(OutputKind, RefusedUdpOutputKeepsCopying) {
  const int closed_port = FreeUdpPort();
  ASSERT_GT(closed_port, 0);
  UniqueFd output = UdpSocket(AF_INET);
  const sockaddr_in to = LoopbackAddress(closed_port);
  ASSERT_EQ(connect(output.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  Listener l = StartListener(FdPair{UniqueFd(), std::move(output)});
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "refused"));
    ASSERT_TRUE(WaitForEmptyQueue(l.child.Pid(), seconds(10)));
  }
  ASSERT_TRUE(l.child.Running()) << "a refused write ended the listener";

  const UniqueFd reader = UdpSocket(AF_INET);
  ASSERT_EQ(bind(reader.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // The first write may still report the last refusal, and send nothing.
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "arrives"));
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "arrives"));
  EXPECT_EQ(ReceiveOne(reader.Get(), seconds(10)), "arrives");
  EXPECT_TRUE(l.child.Running());
}

}  // namespace
}  // namespace testing_support
