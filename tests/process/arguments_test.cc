// SPDX-License-Identifier: BSD-2-Clause
// The command line and the messages: each refused argument list gives its
// one line and exit status 0, each accepted spelling of a port opens that
// port, and a port that cannot be opened gives the start error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

struct MessageCase {
  std::vector<std::string> args;
  std::string want;
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

// Each message is one line on standard output, in one write (one datagram
// when standard output is a datagram socket), nothing on standard error,
// and exit status 0.
TEST_P(MessageTest, OneLineInOneWriteThenExitZero) {
  std::string shown;
  for (const std::string& arg : GetParam().args) shown += " [" + arg + "]";
  SCOPED_TRACE("arguments:" + shown);
  FdPair err = MakePipe();
  ListenerOptions options = WithArgs(GetParam().args);
  options.spec.stderr_fd = err.write.Get();
  Listener l = StartListener(MakeDatagramPair(), options);
  err.write.Reset();

  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::milliseconds(0)), GetParam().want);
  EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::milliseconds(0)), std::nullopt)
      << "a second write";
  EXPECT_EQ(ReadAvailable(err.read.Get()), "");
}

INSTANTIATE_TEST_SUITE_P(Usage, MessageTest,
                         testing::Values(MessageCase{{}, kUsage},
                                         MessageCase{{"5000", "5001"}, kUsage},
                                         MessageCase{{"", ""}, kUsage},
                                         MessageCase{{"a", "b", "c"}, kUsage}));

INSTANTIATE_TEST_SUITE_P(
    RefusedNumber, MessageTest,
    testing::Values(MessageCase{{""}, kBadPort}, MessageCase{{"+"}, kBadPort},
                    MessageCase{{"-"}, kBadPort}, MessageCase{{" 5000"}, kBadPort},
                    MessageCase{{"5000 "}, kBadPort}, MessageCase{{"0x10"}, kBadPort},
                    MessageCase{{"1_000"}, kBadPort}, MessageCase{{"5e3"}, kBadPort},
                    MessageCase{{"\xd9\xa5\xd9\xa0\xd9\xa0\xd9\xa0"}, kBadPort},
                    MessageCase{{"9223372036854775808"}, kBadPort},
                    MessageCase{{"-9223372036854775809"}, kBadPort}));

// Parsed, but no port: the listener refuses them without binding, and the
// whole 64-bit value counts (4294967376 is 2^32 + 80, not port 80).
INSTANTIATE_TEST_SUITE_P(OutOfRangePort, MessageTest,
                         testing::Values(MessageCase{{"-1"}, kStartError},
                                         MessageCase{{"65536"}, kStartError},
                                         MessageCase{{"4294967376"}, kStartError},
                                         MessageCase{{"-4294967296"}, kStartError},
                                         MessageCase{{"9223372036854775807"}, kStartError},
                                         MessageCase{{"-9223372036854775808"}, kStartError}));

// Sends a datagram to the listener and reads it back; the listener is
// then receiving on that port and copying.
testing::AssertionResult Copies(const Listener& l, int port, const std::string& bytes) {
  const UniqueFd sender = UdpSocket(AF_INET);
  if (!SendTo(sender.Get(), port, bytes)) return testing::AssertionFailure() << "send failed";
  return SameBytes(ReadBytes(l.output.Get(), bytes.size(), kPatience), bytes);
}

class PortFormTest : public testing::TestWithParam<std::string> {};

// Each accepted spelling of a port opens that very port.
TEST_P(PortFormTest, OpensThePortItNames) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  Listener l = StartListener(MakePipe(), WithArgs({GetParam() + std::to_string(port)}));
  EXPECT_EQ(l.port, port);
  EXPECT_TRUE(Copies(l, port, "x"));
}

INSTANTIATE_TEST_SUITE_P(Forms, PortFormTest, testing::Values("", "+", "000"));

// True if no UDP socket holds port at the moment of asking.
bool PortFree(int port) {
  const UniqueFd probe = UdpSocket(AF_INET);
  sockaddr_in addr = LoopbackAddress(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The top of the range is a port like any other. Another program may take
// it between the look and the listener's bind, so a refusal counts only
// when it happens on every try with the port seen free.
TEST(PortRange, HighestPortOpens) {
  constexpr int kTop = 65535;
  bool seen_free = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!PortFree(kTop)) continue;
    seen_free = true;
    Listener l = StartListener(MakePipe(), WithArgs({std::to_string(kTop)}));
    if (l.port != kTop) continue;
    EXPECT_TRUE(Copies(l, kTop, "top"));
    return;
  }
  if (!seen_free) GTEST_SKIP() << "port " << kTop << " held by another program";
  FAIL() << "port " << kTop << " was free but the listener did not open it";
}

TEST(PortZero, OpensAPortTheSystemChoosesAndSaysNothing) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  EXPECT_TRUE(Copies(l, l.port, "chosen"));
  EXPECT_TRUE(l.child.Running());
}

// ---- A port that is already held ----

// Holds port on an address, the way another program might.
UniqueFd Hold(int port, in_addr_t address, bool reuse_addr, bool reuse_port) {
  UniqueFd sock = UdpSocket(AF_INET);
  const int on = 1;
  if (reuse_addr) setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr = LoopbackAddress(port);
  addr.sin_addr.s_addr = htonl(address);
  if (bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return sock;
}

struct HolderCase {
  const char* name;
  in_addr_t address;
  bool reuse_addr;
  bool reuse_port;
  bool listener;  // the holder is another listener, which must go on running
};

class PortInUseTest : public testing::TestWithParam<HolderCase> {};

TEST_P(PortInUseTest, ReportsStartErrorAndExitsZero) {
  const HolderCase& c = GetParam();
  std::optional<Listener> first;
  UniqueFd holder;
  int port = -1;
  if (c.listener) {
    first.emplace(StartListener());
    port = first->port;
  } else {
    port = FreeUdpPort();
    holder = Hold(port, c.address, c.reuse_addr, c.reuse_port);
    ASSERT_TRUE(holder);
  }
  ASSERT_GT(port, 0);
  Listener l = StartListener(MakePipe(), WithArgs({std::to_string(port)}));
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  EXPECT_EQ(ReadBytes(l.output.Get(), 1000, kPatience), kStartError);
  if (first) {
    EXPECT_TRUE(first->child.Running()) << "the listener that held the port ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortInUseTest,
    testing::Values(HolderCase{"Plain", INADDR_ANY, false, false, false},
                    HolderCase{"ReuseAddr", INADDR_ANY, true, false, false},
                    HolderCase{"ReuseAddrAndPort", INADDR_ANY, true, true, false},
                    HolderCase{"LoopbackOnlyReuseAddr", INADDR_LOOPBACK, true, false, false},
                    HolderCase{"AnotherListener", INADDR_ANY, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_support
