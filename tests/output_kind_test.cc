// SPDX-License-Identifier: BSD-2-Clause
// Outputs whose readiness says little: a socket that reports an error
// nobody collects, a reader that shuts its end down without closing it,
// and datagram sockets whose writes fail with connection errors.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "tests/abi.h"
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

// Sends 1000-byte datagrams one at a time, each once the listener has
// taken the last, until it waits in poll for room: the output is full and
// nothing is left queued. Returns the bytes sent, or nullopt if it never
// waited.
std::optional<std::string> FillUntilWaiting(pid_t pid, int port) {
  const UniqueFd sender = UdpSocket(AF_INET);
  std::string sent;
  for (int i = 0; i < 500; ++i) {
    const std::string payload = Payload(i, 1000);
    if (!SendTo(sender.Get(), port, payload) || !WaitForEmptyQueue(pid, seconds(10))) {
      return std::nullopt;
    }
    sent += payload;
    if (WaitUntilInPoll(pid, milliseconds(100))) return sent;
  }
  return std::nullopt;
}

// A Unix socket pair of the type, the listener's end with a small send
// buffer and non-blocking if asked. Empty ends on failure.
FdPair UnixPair(int type, bool non_blocking) {
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return {};
  FdPair out{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int small = 4096;
  if (setsockopt(out.write.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
      (non_blocking && !SetNonBlocking(out.write.Get()))) {
    return {};
  }
  return out;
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
  // Found by the write after the next timed-out wait: about a second, and
  // never the ten that a longer wait would take.
  const std::optional<int> status = l.child.Wait(seconds(5));
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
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

// ---- A reader that goes while the listener writes or waits ----

// A reader who leaves while the listener waits for room in a full
// non-blocking output: the hang-up ends that wait, and the write it was
// waiting for ends the process by SIGPIPE, with no further datagram. A
// pipe reports it as POLLERR, a Unix stream socket as POLLHUP.
class ReaderLeavingDuringWaitTest : public testing::TestWithParam<bool> {};

TEST_P(ReaderLeavingDuringWaitTest, EndsItBySigpipe) {
  FdPair out = GetParam() ? UnixPair(SOCK_STREAM, true) : SmallPipe(O_NONBLOCK);
  ASSERT_TRUE(out.read && out.write);
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);
  QUORVANE_NEEDS_KNOWN_ABI(ProcessAbi(l.child.Pid()));
  ASSERT_TRUE(FillUntilWaiting(l.child.Pid(), l.port)) << "never waited in poll";

  l.output.Reset();
  const std::optional<int> status = l.child.Wait(seconds(10));
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReaderLeavingDuringWaitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnixStream" : "Pipe";
                         });

// A stream or seqpacket reader that closes with data still unread resets
// the connection: the next write fails with ECONNRESET, not EPIPE, and
// ends the process by SIGPIPE all the same.
class ReaderClosingWithUnreadDataTest : public testing::TestWithParam<int> {};

TEST_P(ReaderClosingWithUnreadDataTest, NextWriteEndsItBySigpipe) {
  FdPair out = GetParam() == 0 ? SmallTcpPair() : UnixPair(GetParam(), false);
  ASSERT_TRUE(out.read && out.write);
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);

  ASSERT_TRUE(SendTo(sender.Get(), l.port, "unread"));
  pollfd arrived{.fd = l.output.Get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&arrived, 1, 10000), 1) << "the first datagram never arrived";
  l.output.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "next"));
  const std::optional<int> status = l.child.Wait(seconds(10));
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderClosingWithUnreadDataTest,
                         testing::Values(0, SOCK_STREAM, SOCK_SEQPACKET),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0             ? "Tcp"
                                  : info.param == SOCK_STREAM ? "UnixStream"
                                                              : "UnixSeqpacket";
                         });

// ---- Sockets that never had a reader ----

struct UnconnectedCase {
  std::string name;
  int domain;
  int type;
  bool ends;  // true: the first datagram ends it by SIGPIPE
};

void PrintTo(const UnconnectedCase& c, std::ostream* os) { *os << c.name; }

class UnconnectedOutputTest : public testing::TestWithParam<UnconnectedCase> {};

// A Unix datagram socket says ENOTCONN and a TCP socket EPIPE: a reader
// that is not there. The other kinds fail their writes (ENOTCONN,
// EDESTADDRREQ), which are ignored.
TEST_P(UnconnectedOutputTest, EndsOnlyWhereNoReaderCanBe) {
  const UnconnectedCase& c = GetParam();
  UniqueFd output(socket(c.domain, c.type | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(output);
  Listener l = StartListener(FdPair{UniqueFd(), std::move(output)});
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "nobody"));
    if (!c.ends) {
      ASSERT_TRUE(WaitForEmptyQueue(l.child.Pid(), seconds(10)));
    }
  }
  if (c.ends) {
    const std::optional<int> status = l.child.Wait(seconds(10));
    EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
  } else {
    const std::optional<int> status = l.child.Wait(milliseconds(200));
    EXPECT_FALSE(status) << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, UnconnectedOutputTest,
    testing::Values(UnconnectedCase{"UnixDatagram", AF_UNIX, SOCK_DGRAM, true},
                    UnconnectedCase{"Tcp", AF_INET, SOCK_STREAM, true},
                    UnconnectedCase{"UnixStream", AF_UNIX, SOCK_STREAM, false},
                    UnconnectedCase{"UnixSeqpacket", AF_UNIX, SOCK_SEQPACKET, false},
                    UnconnectedCase{"Udp", AF_INET, SOCK_DGRAM, false}),
    [](const testing::TestParamInfo<UnconnectedCase>& info) { return info.param.name; });

// ---- A wait that cannot be made ----

// poll() fails with EINVAL while the descriptor limit is below one. The
// listener then pauses and tries the write again, sleeping while it does,
// and every datagram arrives once the limit is back and the reader reads.
TEST(OutputKind, FailingPollLosesNothing) {
  Listener l = StartListener(SmallPipe(O_NONBLOCK));
  ASSERT_TRUE(l.output);
  ASSERT_GT(l.port, 0);
  QUORVANE_NEEDS_KNOWN_ABI(ProcessAbi(l.child.Pid()));
  std::optional<std::string> sent = FillUntilWaiting(l.child.Pid(), l.port);
  ASSERT_TRUE(sent) << "never waited in poll";

  rlimit before{};
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  for (int i = 0; i < 5; ++i) {
    const std::string payload = Payload(100 + i, 1000);
    ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
    *sent += payload;
  }
  // Past the wait that began before the limit fell, and the first pauses.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), seconds(2))) << "while poll() failed";
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, &before, nullptr), 0);

  const std::string got = ReadBytes(l.output.Get(), sent->size(), seconds(20));
  EXPECT_TRUE(got == *sent) << got.size() << " of " << sent->size() << " bytes, or others";
  EXPECT_TRUE(l.child.Running());
}

}  // namespace
}  // namespace testing_support
