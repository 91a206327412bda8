// SPDX-License-Identifier: BSD-2-Clause
// Copying: each datagram's payload reaches standard output byte for byte,
// cut to 1024, in order of arrival, as one write, with nothing added; and
// every datagram the kernel queued for the listener is in the output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/behaviour.h"
#include "tests/support/command.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/proc.h"
#include "tests/support/spawn.h"
#include "tests/support/stamp.h"
#include "tests/support/temp_file.h"
#include "tests/support/tool.h"
#include "tests/support/traffic.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

// Each datagram's bytes reach the output whole, cut to 1024, with nothing
// added, before the next one is sent: a held-back byte fails the read.
TEST(Copy, PayloadsByteForByteAndAtOnce) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  const std::vector<std::string> datagrams = {std::string("a\0b", 3),
                                              "\n",
                                              "",
                                              Pattern(1023, 1),
                                              Pattern(1024, 2),
                                              Pattern(1025, 3),
                                              "",
                                              Pattern(1500, 4),
                                              Pattern(65507, 5),
                                              std::string("\0", 1),
                                              "end\n"};
  for (const std::string& d : datagrams) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, d));
    const std::string want = d.substr(0, 1024);
    if (!want.empty()) {
      EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), want.size(), kPatience), want))
          << "datagram of " << d.size() << " bytes";
    }
  }
  // Nothing of any cut tail came after: the last read ended on "end\n".
  EXPECT_EQ(ReadAvailable(l.output.Get()), "");
  EXPECT_TRUE(l.child.Running());
}

TEST(Copy, TwoSendersInOrderOfArrival) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const UniqueFd a = UdpSocket(AF_INET);
  const UniqueFd b = UdpSocket(AF_INET);
  std::string want;
  for (int i = 0; i < 50; ++i) {
    const std::string from_a = "A" + std::to_string(i) + ";";
    const std::string from_b = "B" + std::to_string(i) + ";";
    ASSERT_TRUE(SendTo(a.Get(), l.port, from_a));
    ASSERT_TRUE(SendTo(b.Get(), l.port, from_b));
    want += from_a + from_b;
  }
  EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), want.size(), kPatience), want));
}

// On a datagram socket the output keeps the datagrams apart, the empty one
// included: one write per datagram, of exactly its (cut) length.
TEST(Copy, OneWritePerDatagram) {
  Listener l = StartListener(MakeDatagramPair());
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  const std::vector<std::string> datagrams = {"a", "", Pattern(1500, 1), "bc"};
  for (const std::string& d : datagrams) ASSERT_TRUE(SendTo(sender.Get(), l.port, d));
  for (const std::string& d : datagrams) {
    const std::optional<std::string> got = ReceiveOne(l.output.Get(), kPatience);
    ASSERT_TRUE(got) << "datagram of " << d.size() << " bytes never came";
    EXPECT_TRUE(SameBytes(*got, d.substr(0, 1024)));
  }
}

TEST(Copy, Ipv6DatagramsAreNotReceived) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const UniqueFd six = UdpSocket(AF_INET6);
  if (!six || !SendTo(six.Get(), l.port, "six")) GTEST_SKIP() << "no IPv6 loopback";
  const UniqueFd four = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(four.Get(), l.port, "four"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 4, kPatience), "four");
}

// A sender that is not ours: socat, as users run it.
TEST(Copy, RealSenderSocat) {
  QUORVANE_NEEDS_TOOL("socat");
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  FdPair in = MakePipe();
  SpawnSpec spec;
  spec.argv = {"socat", "-u", "STDIN", "UDP4-SENDTO:127.0.0.1:" + std::to_string(l.port)};
  spec.stdin_fd = in.read.Get();
  Child socat(spec);
  in.read.Reset();
  const std::string line = "hello from socat\n";
  ASSERT_EQ(write(in.write.Get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  in.write.Reset();
  EXPECT_TRUE(ExitedZero(socat.Wait(kPatience)));
  EXPECT_EQ(ReadBytes(l.output.Get(), line.size(), kPatience), line);
}

// ---- Every datagram queued is in the output ----

// Every datagram that the kernel queued for the listener is in the file:
// each one sent is either a record there or one of the socket's drops.
// No empty datagrams here: a dropped one counts as a drop but a received
// one leaves no record, so they would blur the account.
TEST(CopyAll, RegularFileGetsEveryRecord) {
  TempFile file;
  ASSERT_TRUE(file);
  UniqueFd follow(open(file.Path(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(follow);
  Listener l = StartListener(FdPair{std::move(follow), file.TakeFd()});
  ASSERT_GT(l.port, 0);

  const Stamper stamper;
  OutputReader reader(l.output.Get(), stamper, OutputKind::kFile);
  SendPlan plan;
  plan.count = 20000;
  // Sent without waiting for the reader, so that the kernel drops some and
  // both sides of the account are tried.
  plan.window_bytes = SIZE_MAX;
  const Sent sent = SendStamped(l.port, stamper, plan, reader);
  ExpectEveryDatagramAccountedFor(reader, l.child.Pid(), sent, plan);
  EXPECT_TRUE(l.child.Running());
}

// Each datagram received is one datagram on the output, whole or cut at
// 1024, and the empty ones stay (empty) datagrams.
TEST(CopyAll, DatagramSocketGetsOneRecordPerDatagram) {
  Listener l = StartListener(MakeDatagramPair());
  ASSERT_GT(l.port, 0);

  const Stamper stamper;
  OutputReader reader(l.output.Get(), stamper, OutputKind::kDatagrams);
  SendPlan plan;
  plan.count = 20000;
  plan.empty_every = 4;
  const Sent sent = SendStamped(l.port, stamper, plan, reader);
  ExpectEveryDatagramAccountedFor(reader, l.child.Pid(), sent, plan);
  EXPECT_GT(reader.EmptyDatagrams(), 0u);
}

// /dev/null takes every write at once: the listener keeps its queue
// drained, and each datagram sent is one write there or one of the
// kernel's drops (the kernel's count of the listener's write calls tells;
// a wrapper makes write calls of its own, valgrind for its lock, so under
// one the count says nothing).
TEST(CopyAll, DevNullKeepsTheQueueDrained) {
  UniqueFd dev_null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(dev_null);
  Listener l = StartListener(FdPair{UniqueFd(), std::move(dev_null)});
  ASSERT_GT(l.port, 0);
  const long writes_before = WriteCalls(l.child.Pid());
  ASSERT_GE(writes_before, 0) << "no write count for the listener";
  const UniqueFd sender = UdpSocket(AF_INET);
  constexpr long kDatagrams = 2000;
  for (long i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, Pattern(100, static_cast<int>(i))));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitForEmptyQueue(l.child.Pid(), kPatience)) << "the listener stopped receiving";
  EXPECT_TRUE(l.child.Running());
  if (Wrapped()) return;
  const long writes = WriteCalls(l.child.Pid()) - writes_before;
  const std::optional<unsigned long> drops = SocketDrops(l.child.Pid());
  ASSERT_TRUE(drops);
  EXPECT_EQ(writes + static_cast<long>(*drops), kDatagrams)
      << writes << " writes, " << *drops << " dropped by the kernel";
}

}  // namespace
}  // namespace testing_support
