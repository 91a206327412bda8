// SPDX-License-Identifier: BSD-2-Clause
// A million stamped datagrams of mixed sizes, empty ones among them, through
// the built command: every record that arrives must be whole, in order and
// unaltered. The kernel may drop datagrams when its queue is full; that is
// reported, not judged.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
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
  const std::uint32_t sent = SendStamped(l.port, stamper, plan, reader).stamped;
  const StreamStats stats = reader.Finish(plan.first_seq + sent - 1, std::chrono::seconds(2));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A drop at the very end shows as a shortfall, not as a skipped number.
  const std::uint64_t lost = sent - stats.records;

  // Shown by `ctest -V`, or by running the test program itself.
  std::cout << "soak: sent " << sent << " stamped (and " << sent / plan.empty_every
            << " empty) datagrams in " << seconds << " s; " << Describe(stats) << "; not received "
            << lost << "\n";
  RecordProperty("sent", static_cast<int>(sent));
  RecordProperty("received", static_cast<int>(stats.records));
  RecordProperty("dropped_by_kernel", static_cast<int>(lost));

  EXPECT_EQ(sent, plan.count);
  EXPECT_GT(stats.records, 0u);
  EXPECT_EQ(stats.corrupted, 0u);
  EXPECT_EQ(stats.reordered, 0u);
  EXPECT_EQ(stats.partial, 0u);
  EXPECT_TRUE(l.child.Running()) << "the listener ended during the soak";
}

}  // namespace
}  // namespace testing_support
