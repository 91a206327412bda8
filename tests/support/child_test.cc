// SPDX-License-Identifier: BSD-2-Clause
// What the process tests say of a child: how it ended, and whether it
// waits. A check that took a stopped or dead process for a sleeping one
// would pass the very fault it looks for, and a failure that does not say
// how the child ended cannot be told from a slow machine.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/behaviour.h"
#include "tests/support/proc.h"
#include "tests/support/spawn.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

Child Start(std::vector<std::string> argv) {
  SpawnSpec spec;
  spec.argv = std::move(argv);
  return Child(spec);
}

// The message of a result, whichever way it went.
std::string Message(const testing::AssertionResult& result) { return result.message(); }

TEST(ChildStatus, RunningSaysHowItEnded) {
  Child sleeper = Start({"sleep", "10"});
  EXPECT_TRUE(sleeper.Running());
  ASSERT_EQ(kill(sleeper.Pid(), SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return !sleeper.Running(); }, kPatience));
  const testing::AssertionResult running = sleeper.Running();
  EXPECT_FALSE(running);
  EXPECT_EQ(Message(running), "the child had ended: killed by SIGKILL");
}

TEST(ChildStatus, ChecksSayHowItDidEnd) {
  Child exits = Start({"sh", "-c", "exit 3"});
  const std::optional<int> status = exits.Wait(kPatience);
  EXPECT_TRUE(ExitedWith(status, 3));
  const testing::AssertionResult zero = ExitedZero(status);
  EXPECT_FALSE(zero);
  EXPECT_EQ(Message(zero), "exit 3");
  const testing::AssertionResult killed = EndedBy(status, SIGTERM);
  EXPECT_FALSE(killed);
  EXPECT_EQ(Message(killed), "exit 3");
  EXPECT_EQ(Message(EndedBy(std::nullopt, SIGTERM)), "still running");
}

struct SleepCase {
  std::string name;
  std::vector<std::string> argv;
  int sig;           // sent once it sleeps; 0: none
  char state;        // the state to wait for before watching it
  std::string want;  // part of the failure; empty: it sleeps through
};

void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }

class SleepsThroughTest : public testing::TestWithParam<SleepCase> {};

// Only a process that waits passes: one stopped or ended uses no CPU and
// wakes no more than a sleeping one, and must still fail, saying why.
TEST_P(SleepsThroughTest, PassesOnlyAWaitingProcess) {
  const SleepCase& c = GetParam();
  Child child = Start(c.argv);
  if (c.argv.front() == "sleep") {
    ASSERT_TRUE(WaitUntil([&] { return InSleep(child.Pid()); }, kPatience));
  }
  if (c.sig != 0) {
    ASSERT_EQ(kill(child.Pid(), c.sig), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return ProcessState(child.Pid()) == c.state; }, kPatience))
      << "state " << ProcessState(child.Pid());
  const testing::AssertionResult result = SleepsThrough(child.Pid(), milliseconds(300));
  if (c.want.empty()) {
    EXPECT_TRUE(result);
  } else {
    EXPECT_FALSE(result);
    EXPECT_NE(Message(result).find(c.want), std::string::npos) << Message(result);
  }
  if (c.sig == SIGSTOP) kill(child.Pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(
    Processes, SleepsThroughTest,
    testing::Values(SleepCase{"Asleep", {"sleep", "10"}, 0, 'S', ""},
                    SleepCase{"Stopped", {"sleep", "10"}, SIGSTOP, 'T', "stopped by a signal"},
                    SleepCase{"Killed", {"sleep", "10"}, SIGKILL, 'Z', "killed by SIGKILL"},
                    SleepCase{"Exited", {"sh", "-c", "exit 3"}, 0, 'Z', "ended (state Z): exit 3"}),
    [](const testing::TestParamInfo<SleepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace testing_support
