// SPDX-License-Identifier: BSD-2-Clause
#include "pkg/listener/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace listener {
namespace {

// One scripted outcome of write(2): a byte count, or -1 with an errno.
struct Step {
  ssize_t result;
  int error = 0;
};

// What a scripted request did: the (offset, length) of each write call and
// how often it waited for the descriptor.
struct Trace {
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  int waits = 0;
};

struct Case {
  std::string name;
  std::size_t len;
  std::vector<Step> script;
  bool wait_succeeds;
  WriteResult want;
  std::vector<std::pair<std::size_t, std::size_t>> want_calls;
  int want_waits;
};

// Runs WriteFull over a buffer of len bytes against the script; a call past
// the end of the script fails the test.
WriteResult RunScript(const Case& c, Trace& trace) {
  const std::string data(c.len, 'x');
  std::size_t next = 0;
  auto write_fn = [&](int, const char* p, std::size_t n) -> ssize_t {
    trace.calls.emplace_back(static_cast<std::size_t>(p - data.data()), n);
    if (next == c.script.size()) {
      ADD_FAILURE() << "write called more often than scripted";
      errno = EIO;
      return -1;
    }
    const Step step = c.script[next++];
    errno = step.error;
    return step.result;
  };
  auto wait_fn = [&](int) {
    ++trace.waits;
    return c.wait_succeeds;
  };
  return WriteFull(1, data.data(), data.size(), write_fn, wait_fn);
}

class WriteFullTest : public testing::TestWithParam<Case> {};

TEST_P(WriteFullTest, FollowsTheScript) {
  const Case& c = GetParam();
  Trace trace;
  EXPECT_EQ(RunScript(c, trace), c.want);
  EXPECT_EQ(trace.calls, c.want_calls);
  EXPECT_EQ(trace.waits, c.want_waits);
}

using C = std::vector<std::pair<std::size_t, std::size_t>>;

INSTANTIATE_TEST_SUITE_P(
    Scripts, WriteFullTest,
    testing::Values(
        Case{"WholeAtOnce", 10, {{10}}, true, WriteResult::kDone, C{{0, 10}}, 0},
        Case{"ShortWritesContinue",
             10,
             {{3}, {2}, {5}},
             true,
             WriteResult::kDone,
             C{{0, 10}, {3, 7}, {5, 5}},
             0},
        Case{"EintrRepeats",
             10,
             {{-1, EINTR}, {4}, {-1, EINTR}, {6}},
             true,
             WriteResult::kDone,
             C{{0, 10}, {0, 10}, {4, 6}, {4, 6}},
             0},
        Case{"EagainWaitsThenGoesOn",
             10,
             {{4}, {-1, EAGAIN}, {6}},
             true,
             WriteResult::kDone,
             C{{0, 10}, {4, 6}, {4, 6}},
             1},
        Case{"EwouldblockWaits",
             10,
             {{-1, EWOULDBLOCK}, {10}},
             true,
             WriteResult::kDone,
             C{{0, 10}, {0, 10}},
             1},
        Case{"FailedWaitEndsRequest",
             10,
             {{-1, EAGAIN}},
             false,
             WriteResult::kFailed,
             C{{0, 10}},
             1},
        Case{"EpipeIsPeerGone",
             10,
             {{2}, {-1, EPIPE}},
             true,
             WriteResult::kPeerGone,
             C{{0, 10}, {2, 8}},
             0},
        Case{"OtherErrorEndsRequest",
             10,
             {{4}, {-1, EIO}},
             true,
             WriteResult::kFailed,
             C{{0, 10}, {4, 6}},
             0},
        Case{"EmptyRequestStillWrites", 0, {{0}}, true, WriteResult::kDone, C{{0, 0}}, 0},
        Case{"EmptyRequestRepeatsOnEintr",
             0,
             {{-1, EINTR}, {0}},
             true,
             WriteResult::kDone,
             C{{0, 0}, {0, 0}},
             0},
        Case{"NoProgressDoesNotSpin", 10, {{0}}, true, WriteResult::kFailed, C{{0, 10}}, 0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace listener
