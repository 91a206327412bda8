// SPDX-License-Identifier: BSD-2-Clause
// A slow or full output: the listener waits for room without using the
// processor (in write, in poll, or in pauses that grow to a second when
// the output says it is ready but takes nothing), loses nothing that it
// received, and splits no record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/abi.h"
#include "tests/support/behaviour.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/proc.h"
#include "tests/support/small_output.h"
#include "tests/support/stamp.h"
#include "tests/support/traffic.h"
#include "tests/support/wait.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A non-blocking pipe that stays full: the listener waits in poll without
// spending CPU, loses and splits nothing, and leaves the pipe non-blocking.
TEST(FullOutput, NonBlockingFullPipeLosesNothing) {
  Listener l = StartListener(SmallPipe(O_NONBLOCK));
  ASSERT_TRUE(l.output);
  ASSERT_GT(l.port, 0);

  const UniqueFd sender = UdpSocket(AF_INET);
  std::string want;
  for (int i = 0; i < 40; ++i) {
    const std::string d = Pattern(1000, i);
    ASSERT_TRUE(SendTo(sender.Get(), l.port, d));
    want += d;
  }
  // The reader is away: the pipe fills at once, and the listener waits.
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), milliseconds(1000))) << "while the pipe was full";

  EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), want.size(), kPatience), want));
  EXPECT_NE(FdFlags(l.child.Pid(), STDOUT_FILENO) & O_NONBLOCK, 0) << "blocking mode changed";
  EXPECT_TRUE(l.child.Running());
}

class StalledPipeTest : public testing::TestWithParam<bool> {};

// A small pipe whose reader stays away for a second at a time: the listener
// waits (in write, or in poll when the pipe is non-blocking) without
// spinning, and every record it writes arrives whole.
TEST_P(StalledPipeTest, ReaderThatStopsAndResumesGetsWholeRecords) {
  const Stamper stamper;
  Listener l = StartListener(SmallPipe(GetParam() ? O_NONBLOCK : 0));
  ASSERT_TRUE(l.output);
  ASSERT_GT(l.port, 0);
  OutputReader reader(l.output.Get(), stamper);
  // How the listener spent each time that the full pipe kept it waiting.
  std::vector<testing::AssertionResult> stalls;
  std::thread pauses([&] {
    for (int i = 0; i < 2; ++i) {
      reader.Pause(true);
      std::this_thread::sleep_for(milliseconds(200));  // the pipe fills
      stalls.push_back(SleepsThrough(l.child.Pid(), milliseconds(800)));
      reader.Pause(false);
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  SendPlan plan;
  plan.count = 20000;
  plan.empty_every = 7;
  // The sender waits for the reader through each stall, so that the kernel
  // has no cause to drop a datagram, empty ones included, and the account
  // below is exact: every stamped datagram must be a record.
  plan.stall = seconds(2);
  const Sent sent = SendStamped(l.port, stamper, plan, reader);
  pauses.join();

  ExpectEveryDatagramAccountedFor(reader, l.child.Pid(), sent, plan);
  for (const testing::AssertionResult& stall : stalls)
    EXPECT_TRUE(stall) << "while the pipe was full";
  EXPECT_TRUE(l.child.Running());
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledPipeTest, testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "NonBlocking" : "Blocking");
                         });

// Transmit timestamps that nobody collects keep POLLERR set on the socket
// whether or not it has room: the listener then pauses between tries
// instead of spinning, and every byte arrives once the reader reads.
TEST(FullOutput, UncollectedErrorsCostNoCpuWhileFull) {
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

  EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), sent->size(), 2 * kPatience), *sent));
  EXPECT_TRUE(l.child.Running());
}

// poll() fails with EINVAL while the descriptor limit is below one. The
// listener then tries the write again and pauses before each wait after
// it, sleeping while it does, and every datagram arrives once the limit is
// back and the reader reads.
TEST(FullOutput, FailingPollLosesNothing) {
  Listener l = StartListener(SmallPipe(O_NONBLOCK));
  ASSERT_TRUE(l.output);
  ASSERT_GT(l.port, 0);
  QUORVANE_NEEDS_KNOWN_ABI(IsNativeProcess(l.child.Pid()));
  std::optional<std::string> sent = FillUntilWaiting(l.child.Pid(), l.port);
  ASSERT_TRUE(sent) << "never waited in poll";

  rlimit before{};
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  for (int i = 0; i < 5; ++i) {
    const std::string payload = Pattern(1000, 100 + i);
    ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
    *sent += payload;
  }
  // Past the wait that began before the limit fell, and the first pauses.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), seconds(2))) << "while poll() failed";
  ASSERT_EQ(prlimit(l.child.Pid(), RLIMIT_NOFILE, &before, nullptr), 0);

  EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), sent->size(), 2 * kPatience), *sent));
  EXPECT_TRUE(l.child.Running());
}

}  // namespace
}  // namespace testing_support
