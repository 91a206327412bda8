// SPDX-License-Identifier: BSD-2-Clause
// A gone reader: when the reader of standard output has gone (a pipe, FIFO,
// stream or seqpacket socket whose reader closed, reset the connection or
// shut its reading side down, or a Unix datagram socket whose reader
// closed), the next write ends the command by SIGPIPE, however SIGPIPE was
// left; an output that merely fails its writes is no gone reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/abi.h"
#include "tests/support/behaviour.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/small_output.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

struct GoneReaderCase {
  std::string name;
  std::function<FdPair()> output;
  SignalStart sigpipe;  // how SIGPIPE was left at start
  bool read_first;      // the reader took the first datagram before it left
};

void PrintTo(const GoneReaderCase& c, std::ostream* os) { *os << c.name; }

class GoneReaderTest : public testing::TestWithParam<GoneReaderCase> {};

// A reader that leaves is noticed at the next write and not before, and
// that write ends the process by SIGPIPE. A stream or seqpacket reader
// that closes with data unread resets the connection, so that the write
// fails with ECONNRESET rather than EPIPE; a Unix datagram socket fails it
// with ECONNREFUSED, then ENOTCONN.
TEST_P(GoneReaderTest, NextWriteEndsItBySigpipe) {
  const GoneReaderCase& c = GetParam();
  FdPair out = c.output();
  ASSERT_TRUE(out.read && out.write);
  Listener l = StartListener(std::move(out), WithSignal(SIGPIPE, c.sigpipe));
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);

  ASSERT_TRUE(SendTo(sender.Get(), l.port, "first"));
  pollfd arrived{.fd = l.output.Get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&arrived, 1, static_cast<int>(kPatience.count())), 1)
      << "the first datagram never arrived";
  if (c.read_first) {
    char got[16];
    ASSERT_EQ(read(l.output.Get(), got, sizeof got), 5);
  }
  l.output.Reset();
  const std::optional<int> before = l.child.Wait(milliseconds(100));
  EXPECT_FALSE(before) << "ended before the next write: " << Describe(before);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "next"));
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, GoneReaderTest,
    testing::Values(
        GoneReaderCase{"PipeSigpipeDefault", MakePipe, SignalStart::kDefault, true},
        GoneReaderCase{"PipeSigpipeIgnored", MakePipe, SignalStart::kIgnored, true},
        GoneReaderCase{"PipeSigpipeBlocked", MakePipe, SignalStart::kBlocked, true},
        GoneReaderCase{"UnixDatagram", [] { return SmallUnixPair(SOCK_DGRAM, false); },
                       SignalStart::kDefault, true},
        GoneReaderCase{"UnixDatagramNonBlocking", [] { return SmallUnixPair(SOCK_DGRAM, true); },
                       SignalStart::kDefault, true},
        GoneReaderCase{"TcpResetWithUnreadData", SmallTcpPair, SignalStart::kDefault, false},
        GoneReaderCase{"UnixStreamResetWithUnreadData",
                       [] { return SmallUnixPair(SOCK_STREAM, false); }, SignalStart::kDefault,
                       false},
        GoneReaderCase{"UnixSeqpacketResetWithUnreadData",
                       [] { return SmallUnixPair(SOCK_SEQPACKET, false); }, SignalStart::kDefault,
                       false}),
    [](const testing::TestParamInfo<GoneReaderCase>& info) { return info.param.name; });

class MessageToGoneReaderTest : public testing::TestWithParam<SignalStart> {};

// The messages are writes too: to a pipe with no reader, each ends the
// command by SIGPIPE, however SIGPIPE was left.
TEST_P(MessageToGoneReaderTest, EndsItBySigpipe) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"-1"}}) {
    FdPair out = MakePipe();
    out.read.Reset();
    ListenerOptions options = WithSignal(SIGPIPE, GetParam());
    options.args = args;
    Listener l = StartListener(std::move(out), options);
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(EndedBy(status, SIGPIPE)) << args.size() << " arguments: " << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(ParentState, MessageToGoneReaderTest,
                         testing::Values(SignalStart::kDefault, SignalStart::kIgnored,
                                         SignalStart::kBlocked),
                         [](const auto& info) { return StartName(info.param); });

// A full non-blocking Unix socket whose reader shuts its end down and keeps
// the descriptor: no wait reports that, yet the listener's next try a
// second later finds it, and the process ends by SIGPIPE.
class ShutDownReaderTest : public testing::TestWithParam<int> {};

TEST_P(ShutDownReaderTest, EndsBySigpipe) {
  FdPair out = SmallUnixPair(GetParam(), true);
  ASSERT_TRUE(out.read && out.write);
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);

  ASSERT_TRUE(FillOutput(l.child.Pid(), l.port, 1000)) << "the output never filled";
  ASSERT_EQ(shutdown(l.output.Get(), SHUT_RD), 0);
  // Found by the write after the next timed-out wait: about a second, and
  // never the ten that a longer wait would take.
  const std::optional<int> status = l.child.Wait(std::chrono::seconds(5));
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Sockets, ShutDownReaderTest, testing::Values(SOCK_STREAM, SOCK_SEQPACKET),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SOCK_STREAM ? "Stream" : "Seqpacket";
                         });

// A reader who leaves while the listener waits for room in a full
// non-blocking output: the hang-up ends that wait, and the write it was
// waiting for ends the process by SIGPIPE, with no further datagram. A
// pipe reports it as POLLERR, a Unix stream socket as POLLHUP.
class ReaderLeavingDuringWaitTest : public testing::TestWithParam<bool> {};

TEST_P(ReaderLeavingDuringWaitTest, EndsItBySigpipe) {
  FdPair out = GetParam() ? SmallUnixPair(SOCK_STREAM, true) : SmallPipe(O_NONBLOCK);
  ASSERT_TRUE(out.read && out.write);
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);
  QUORVANE_NEEDS_KNOWN_ABI(IsNativeProcess(l.child.Pid()));
  ASSERT_TRUE(FillUntilWaiting(l.child.Pid(), l.port)) << "never waited in poll";

  l.output.Reset();
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ReaderLeavingDuringWaitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "UnixStream" : "Pipe";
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
      ASSERT_TRUE(WaitForEmptyQueue(l.child.Pid(), kPatience));
    }
  }
  if (c.ends) {
    const std::optional<int> status = l.child.Wait(kPatience);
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

// A UDP socket connected to a closed port gets ICMP port-unreachable
// reports, each of which fails the next write with ECONNREFUSED: an
// ordinary failure, not a gone reader. Once a reader binds the port, the
// datagrams arrive there.
TEST(NoGoneReader, RefusedUdpOutputKeepsCopying) {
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
    ASSERT_TRUE(WaitForEmptyQueue(l.child.Pid(), kPatience));
  }
  ASSERT_TRUE(l.child.Running()) << "a refused write ended the listener";

  const UniqueFd reader = UdpSocket(AF_INET);
  ASSERT_EQ(bind(reader.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // The first write may still report the last refusal, and send nothing.
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "arrives"));
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "arrives"));
  EXPECT_EQ(ReceiveOne(reader.Get(), kPatience), "arrives");
  EXPECT_TRUE(l.child.Running());
}

}  // namespace
}  // namespace testing_support
