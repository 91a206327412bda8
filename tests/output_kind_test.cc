// SPDX-License-Identifier: BSD-2-Clause
// Outputs whose readiness says little: a socket that reports an error
// nobody collects, a reader that shuts its end down without closing it,
// and datagram sockets whose writes fail with connection errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/child.h"
#include "tests/net.h"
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

// Bytes queued on the UDP socket bound to port, from /proc/net/udp; nullopt
// if no socket is bound to it.
std::optional<long> QueuedOnPort(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (std::stoi(local.substr(local.find(':') + 1), nullptr, 16) == port) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return std::nullopt;
}

// Waits until the socket bound to port has nothing queued; false on timeout.
bool WaitForDrainedPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (QueuedOnPort(port).value_or(-1) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

bool EndedBySigpipe(Child& child, std::chrono::milliseconds timeout) {
  const std::optional<int> status = child.Wait(timeout);
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE;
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
  int port = -1;
  Child child = StartListener(std::move(out.write), port);
  ASSERT_GT(port, 0);

  const std::optional<std::string> sent = FillOutput(child.Pid(), port, 1000);
  ASSERT_TRUE(sent) << "the output never filled";
  // A second into the wait, the pauses are near their longest; a stretch of
  // waiting from there costs next to nothing.
  const long before = CpuTicks(child.Pid());
  std::this_thread::sleep_for(seconds(2));
  const long used = CpuTicks(child.Pid()) - before;
  EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 20) << "ticks of CPU used in 2 s of waiting";

  EXPECT_EQ(ReadBytes(out.read.Get(), sent->size(), seconds(20)), *sent);
  EXPECT_TRUE(child.Running());
}

// A full non-blocking Unix socket whose reader shuts its end down and keeps
// the descriptor: no wait reports that, yet the listener's next try a
// second later finds it, and the process ends by SIGPIPE.
class ShutDownReaderTest : public testing::TestWithParam<int> {};

TEST_P(ShutDownReaderTest, EndsBySigpipe) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, GetParam() | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd reader(fds[0]);
  UniqueFd output(fds[1]);
  const int small = 4096;
  ASSERT_EQ(setsockopt(output.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(SetNonBlocking(output.Get()));
  int port = -1;
  Child child = StartListener(std::move(output), port);
  ASSERT_GT(port, 0);

  ASSERT_TRUE(FillOutput(child.Pid(), port, 1000)) << "the output never filled";
  ASSERT_EQ(shutdown(reader.Get(), SHUT_RD), 0);
  EXPECT_TRUE(EndedBySigpipe(child, seconds(10)));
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
  int port = -1;
  Child child = StartListener(std::move(out.write), port);
  ASSERT_GT(port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);

  ASSERT_TRUE(SendTo(sender.Get(), port, "first"));
  ASSERT_EQ(ReceiveOne(out.read.Get(), seconds(10)), "first");
  out.read.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), port, "second"));
  EXPECT_TRUE(EndedBySigpipe(child, seconds(10)));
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
  // The output is a bound UDP socket too, so the listener's port is chosen
  // here rather than found among the child's sockets.
  const int port = FreeUdpPort();
  SpawnSpec spec;
  spec.argv = CommandLine({std::to_string(port)});
  spec.stdout_fd = output.Get();
  Child child(spec);
  output.Reset();
  ASSERT_TRUE(WaitForPortTaken(port, seconds(10)));
  const UniqueFd sender = UdpSocket(AF_INET);

  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), port, "refused"));
    ASSERT_TRUE(WaitForDrainedPort(port, seconds(10)));
  }
  ASSERT_TRUE(child.Running()) << "a refused write ended the listener";

  const UniqueFd reader = UdpSocket(AF_INET);
  ASSERT_EQ(bind(reader.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // The first write may still report the last refusal, and send nothing.
  ASSERT_TRUE(SendTo(sender.Get(), port, "arrives"));
  ASSERT_TRUE(SendTo(sender.Get(), port, "arrives"));
  EXPECT_EQ(ReceiveOne(reader.Get(), seconds(10)), "arrives");
  EXPECT_TRUE(child.Running());
}

}  // namespace
}  // namespace testing_support
