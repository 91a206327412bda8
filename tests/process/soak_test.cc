// SPDX-License-Identifier: BSD-2-Clause
// A million stamped datagrams of mixed sizes, empty ones among them, through
// the built command: every record that arrives must be whole, in order and
// unaltered, and every datagram sent must be a record in the output or one
// that the kernel counted as dropped when the listener's queue was full.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <utility>

#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/stamp.h"
#include "tests/support/traffic.h"

namespace testing_support {
namespace {

TEST(Soak, MillionMixedDatagramsArriveWholeAndInOrder) {
  const Stamper stamper;
  FdPair out = MakePipe();
  fcntl(out.write.Get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; not required
  Listener l = StartListener(std::move(out));
  ASSERT_GT(l.port, 0);

  OutputReader reader(l.output.Get(), stamper);
  SendPlan plan;
  plan.count = 1000000;
  plan.empty_every = 5;
  plan.time_limit = std::chrono::seconds(600);  // within the test's timeout
  const auto start = std::chrono::steady_clock::now();
  const Sent sent = SendStamped(l.port, stamper, plan, reader);
  ExpectEveryDatagramAccountedFor(reader, l.child.Pid(), sent, plan);
  // Shown by `ctest -V`, or by running the test program itself, after the
  // account's own line.
  std::cout << "soak: "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << " s\n";
  EXPECT_TRUE(l.child.Running()) << "the listener ended during the soak";
}

}  // namespace
}  // namespace testing_support
