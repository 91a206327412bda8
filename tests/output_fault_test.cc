// SPDX-License-Identifier: BSD-2-Clause
// Faults of standard output and signals during receives and writes: the
// kernel may drop datagrams while the listener waits, but no datagram that
// it received may reach the output cut short, altered or out of order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/child.h"
#include "tests/net.h"
#include "tests/small_socket.h"
#include "tests/stamp.h"
#include "tests/traffic.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// Every datagram of the plan was sent, and what arrived is whole and in order.
void ExpectIntact(const StreamStats& stats, std::uint32_t sent, const SendPlan& plan) {
  std::printf("sent %u: %s\n", sent, Describe(stats).c_str());
  SCOPED_TRACE(Describe(stats));
  EXPECT_EQ(sent, plan.count) << "the sender gave up";
  EXPECT_GT(stats.records, 0u);
  EXPECT_LE(stats.records, sent);
  EXPECT_EQ(stats.corrupted, 0u);
  EXPECT_EQ(stats.reordered, 0u);
  EXPECT_EQ(stats.partial, 0u);
}

// Every datagram sent is either a record in the output or one of the
// kernel's drops for the listener's socket: none was lost by the listener.
void ExpectEveryRecordOrDrop(OutputReader& reader, pid_t pid, std::uint32_t sent,
                             const SendPlan& plan) {
  // Whatever is still queued would be neither a record nor a drop yet.
  (void)WaitForEmptyQueue(pid, std::chrono::seconds(10));
  const StreamStats stats = reader.Finish(sent, milliseconds(1000));
  ExpectIntact(stats, sent, plan);
  const std::optional<unsigned long> drops = SocketDrops(pid);
  ASSERT_TRUE(drops);
  EXPECT_EQ(stats.records + *drops, sent) << "drops " << *drops;
}

// Pauses the reader for `away`, lets it read for `back`, `times` over.
void StopAndResume(OutputReader& reader, milliseconds away, milliseconds back, int times) {
  for (int i = 0; i < times; ++i) {
    reader.Pause(true);
    std::this_thread::sleep_for(away);
    reader.Pause(false);
    std::this_thread::sleep_for(back);
  }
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
  const std::uint32_t sent = SendStamped(l.port, stamper, plan, reader);
  pauses.join();

  ExpectIntact(reader.Finish(sent, milliseconds(1000)), sent, plan);
  for (const testing::AssertionResult& stall : stalls)
    EXPECT_TRUE(stall) << "while the pipe was full";
  EXPECT_TRUE(l.child.Running());
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledPipeTest, testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "NonBlocking" : "Blocking");
                         });

// Every datagram that the kernel queued for the listener is in the file:
// each one sent is either a record there or one of the socket's drops.
// No empty datagrams here: a dropped one counts as a drop but a received
// one leaves no record, so they would blur the account.
TEST(OutputFault, RegularFileGetsEveryRecord) {
  char path[] = "/tmp/quorvane-output-XXXXXX";
  UniqueFd file(mkstemp(path));
  ASSERT_TRUE(file);
  UniqueFd follow(open(path, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(follow);
  unlink(path);
  Listener l = StartListener(FdPair{std::move(follow), std::move(file)});
  ASSERT_GT(l.port, 0);

  const Stamper stamper;
  OutputReader reader(l.output.Get(), stamper, OutputKind::kFile);
  SendPlan plan;
  plan.count = 20000;
  // Sent without waiting for the reader, so that the kernel drops some and
  // both sides of the account are tried.
  plan.window_bytes = SIZE_MAX;
  const std::uint32_t sent = SendStamped(l.port, stamper, plan, reader);
  ExpectEveryRecordOrDrop(reader, l.child.Pid(), sent, plan);
  EXPECT_TRUE(l.child.Running());
}

TEST(OutputFault, DevNullKeepsTheQueueDrained) {
  UniqueFd dev_null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(dev_null);
  Listener l = StartListener(FdPair{UniqueFd(), std::move(dev_null)});
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  const Stamper stamper;
  for (std::uint32_t seq = 1; seq <= 2000; ++seq) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, stamper.Whole(seq, 100)));
    if (seq % 50 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  (void)WaitForEmptyQueue(l.child.Pid(), std::chrono::seconds(10));
  EXPECT_EQ(ReceiveQueueBytes(l.child.Pid()), 0L);
  EXPECT_TRUE(l.child.Running());
}

// Each datagram received is one datagram on the output, whole or cut at
// 1024, and the empty ones stay (empty) datagrams.
TEST(OutputFault, DatagramSocketGetsOneRecordPerDatagram) {
  Listener l = StartListener(MakeDatagramPair());
  ASSERT_GT(l.port, 0);

  const Stamper stamper;
  OutputReader reader(l.output.Get(), stamper, OutputKind::kDatagrams);
  SendPlan plan;
  plan.count = 20000;
  plan.empty_every = 4;
  const std::uint32_t sent = SendStamped(l.port, stamper, plan, reader);
  ExpectIntact(reader.Finish(sent, milliseconds(1000)), sent, plan);
  EXPECT_GT(reader.EmptyDatagrams(), 0u);
}

// SIGSTOP and SIGCONT, sent a few thousand times while the listener waits
// in receives and in writes to a pipe that keeps filling up: the kernel
// restarts the calls they interrupt, and every datagram it queued for the
// listener is in the output, whole and in order; each one sent is a record
// or one of the socket's drops. No empty datagrams, as in the regular
// file's account: a dropped one would count as a drop but leave no record.
TEST(Signals, NothingIsLostAcrossStopAndContinue) {
  const Stamper stamper;
  Listener l = StartListener(SmallPipe(0));
  ASSERT_TRUE(l.output);
  ASSERT_GT(l.port, 0);
  OutputReader reader(l.output.Get(), stamper);
  std::atomic<bool> storming{true};
  std::thread storm([&] {
    while (storming) {
      kill(l.child.Pid(), SIGSTOP);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      kill(l.child.Pid(), SIGCONT);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    kill(l.child.Pid(), SIGCONT);
  });
  std::thread pauses([&] { StopAndResume(reader, milliseconds(150), milliseconds(150), 6); });
  SendPlan plan;
  plan.count = 30000;
  const std::uint32_t sent = SendStamped(l.port, stamper, plan, reader);
  pauses.join();
  storming = false;
  storm.join();
  ExpectEveryRecordOrDrop(reader, l.child.Pid(), sent, plan);
  EXPECT_TRUE(l.child.Running());
}

}  // namespace
}  // namespace testing_support
