// SPDX-License-Identifier: BSD-2-Clause
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/listener/write_full.h"

namespace listener {
namespace {

// One scripted outcome of write(2): a byte count, or -1 with an errno.
struct Step {
  ssize_t result;
  int error = 0;
};

constexpr WaitResult kReady = WaitResult::kReady;
constexpr WaitResult kNotReady = WaitResult::kNotReady;
constexpr WaitResult kWaitFails = WaitResult::kFailed;

// A request of len bytes against scripted writes and waits. The trace names
// every call in order: "write OFFSET+LENGTH", "wait", "pause MS" and "kind"
// (the look at the socket's kind).
struct Case {
  std::string name;
  std::size_t len;
  std::vector<Step> writes;
  std::vector<WaitResult> waits;
  WriteResult want;
  std::vector<std::string> want_trace;
  bool unix_datagram = false;
};

// Runs WriteFull against the script; a call past the end of the script
// fails the test.
WriteResult RunScript(const Case& c, std::vector<std::string>& trace) {
  const std::string data(c.len, 'x');
  std::size_t next_write = 0;
  std::size_t next_wait = 0;
  auto write_fn = [&](int, const char* p, std::size_t n) -> ssize_t {
    trace.push_back("write " + std::to_string(p - data.data()) + "+" + std::to_string(n));
    if (next_write == c.writes.size()) {
      ADD_FAILURE() << "write called more often than scripted";
      errno = EIO;
      return -1;
    }
    const Step step = c.writes[next_write++];
    errno = step.error;
    return step.result;
  };
  auto wait_fn = [&](int) {
    trace.emplace_back("wait");
    if (next_wait == c.waits.size()) {
      ADD_FAILURE() << "waited more often than scripted";
      return kWaitFails;
    }
    return c.waits[next_wait++];
  };
  auto pause_fn = [&](int ms) { trace.push_back("pause " + std::to_string(ms)); };
  auto kind_fn = [&](int) {
    trace.emplace_back("kind");
    return c.unix_datagram;
  };
  return WriteFull(1, data.data(), data.size(), write_fn, wait_fn, pause_fn, kind_fn);
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriteFullTest : public testing::TestWithParam<Case> {};

TEST_P(WriteFullTest, FollowsTheScript) {
  const Case& c = GetParam();
  std::vector<std::string> trace;
  EXPECT_EQ(RunScript(c, trace), c.want);
  EXPECT_EQ(trace, c.want_trace);
}

using T = std::vector<std::string>;
const Step kEagain{-1, EAGAIN};

// Thirteen waits that each say ready while every write says EAGAIN: the
// pauses between them double from the first and stop growing at the
// longest; the fourteenth write goes through.
Case PausesGrowToTheLongest() {
  Case c{"PausesGrowToTheLongest", 10, {}, {}, WriteResult::kDone, {}};
  for (int i = 0; i < 13; ++i) {
    c.writes.push_back(kEagain);
    c.waits.push_back(kReady);
  }
  c.writes.push_back({10});
  const int pauses[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000};
  c.want_trace.emplace_back("write 0+10");
  c.want_trace.emplace_back("wait");
  for (const int ms : pauses) {
    c.want_trace.emplace_back("write 0+10");
    c.want_trace.push_back("pause " + std::to_string(ms));
    c.want_trace.emplace_back("wait");
  }
  c.want_trace.emplace_back("write 0+10");
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, WriteFullTest,
    testing::Values(
        Case{"WholeAtOnce", 10, {{10}}, {}, WriteResult::kDone, T{"write 0+10"}},
        Case{"ShortWritesContinue",
             10,
             {{3}, {2}, {5}},
             {},
             WriteResult::kDone,
             T{"write 0+10", "write 3+7", "write 5+5"}},
        Case{"EintrRepeats",
             10,
             {{-1, EINTR}, {4}, {-1, EINTR}, {6}},
             {},
             WriteResult::kDone,
             T{"write 0+10", "write 0+10", "write 4+6", "write 4+6"}},
        Case{"EagainWaitsThenGoesOn",
             10,
             {{4}, kEagain, {6}},
             {kReady},
             WriteResult::kDone,
             T{"write 0+10", "write 4+6", "wait", "write 4+6"}},
        Case{"EwouldblockWaits",
             10,
             {{-1, EWOULDBLOCK}, {10}},
             {kReady},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10"}},
        // poll() itself failing tells nothing about room: the write is
        // tried again at once, and while it takes nothing each wait comes
        // after a pause, growing, until a byte is taken.
        Case{"FailedWaitPausesBeforeTheNext",
             10,
             {kEagain, kEagain, kEagain, {4}, kEagain, kEagain, {6}},
             {kWaitFails, kWaitFails, kWaitFails, kWaitFails, kWaitFails},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "pause 1", "wait", "write 0+10", "pause 2",
               "wait", "write 0+10", "write 4+6", "wait", "write 4+6", "pause 1", "wait",
               "write 4+6"}},
        Case{"FailedWaitOnAClosedDescriptorEndsRequest",
             10,
             {kEagain, {-1, EBADF}},
             {kWaitFails},
             WriteResult::kFailed,
             T{"write 0+10", "wait", "write 0+10"}},
        // A wait that said ready without room, then one that failed: one
        // pause, before the wait, and none more after it.
        Case{"ReadyThenFailedWaitPausesOnce",
             10,
             {kEagain, kEagain, {10}},
             {kReady, kWaitFails},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "pause 1", "wait", "write 0+10"}},
        // Ready, yet nothing taken: the next wait comes after a pause.
        Case{"ReadyWithoutRoomPauses",
             10,
             {kEagain, kEagain, kEagain, {10}},
             {kReady, kReady, kReady},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "pause 1", "wait", "write 0+10", "pause 2",
               "wait", "write 0+10"}},
        PausesGrowToTheLongest(),
        // Any byte taken starts the pauses again from the first.
        Case{"ProgressResetsThePause",
             10,
             {kEagain, kEagain, kEagain, {3}, kEagain, kEagain, {7}},
             {kReady, kReady, kReady, kReady, kReady},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "pause 1", "wait", "write 0+10", "pause 2",
               "wait", "write 0+10", "write 3+7", "wait", "write 3+7", "pause 1", "wait",
               "write 3+7"}},
        // A wait that reported nothing (it timed out, or a signal cut it
        // short) is followed by the write at once, and does not make the
        // next one pause.
        Case{"NotReadyRetriesWithoutPause",
             10,
             {kEagain, kEagain, kEagain, {10}},
             {kNotReady, kNotReady, kNotReady},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "wait", "write 0+10", "wait", "write 0+10"}},
        // Only a wait that said ready (or failed) makes the next one pause:
        // one that reported nothing between them does not carry it over,
        // nor start the pauses again, since nothing was taken.
        Case{"NotReadyAfterReadyDoesNotPause",
             10,
             {kEagain, kEagain, kEagain, kEagain, kEagain, {10}},
             {kReady, kNotReady, kReady, kNotReady, kReady},
             WriteResult::kDone,
             T{"write 0+10", "wait", "write 0+10", "pause 1", "wait", "write 0+10", "wait",
               "write 0+10", "pause 2", "wait", "write 0+10", "wait", "write 0+10"}},
        // A reader that shut down without closing: found by the write that
        // follows a wait that timed out.
        Case{"NotReadyFindsAShutDownReader",
             10,
             {kEagain, {-1, EPIPE}},
             {kNotReady},
             WriteResult::kPeerGone,
             T{"write 0+10", "wait", "write 0+10"}},
        Case{"EpipeIsPeerGone",
             10,
             {{2}, {-1, EPIPE}},
             {},
             WriteResult::kPeerGone,
             T{"write 0+10", "write 2+8"}},
        // A stream or seqpacket reader that closed with data unread.
        Case{"EconnresetIsPeerGone",
             10,
             {{-1, ECONNRESET}},
             {},
             WriteResult::kPeerGone,
             T{"write 0+10"}},
        Case{"UnixDatagramRefusedIsPeerGone",
             10,
             {{-1, ECONNREFUSED}},
             {},
             WriteResult::kPeerGone,
             T{"write 0+10", "kind"},
             true},
        Case{"UnixDatagramNotConnectedIsPeerGone",
             10,
             {{-1, ENOTCONN}},
             {},
             WriteResult::kPeerGone,
             T{"write 0+10", "kind"},
             true},
        Case{"OtherRefusedEndsRequest",
             10,
             {{-1, ECONNREFUSED}},
             {},
             WriteResult::kFailed,
             T{"write 0+10", "kind"}},
        Case{"OtherNotConnectedEndsRequest",
             10,
             {{-1, ENOTCONN}},
             {},
             WriteResult::kFailed,
             T{"write 0+10", "kind"}},
        // Only those two errors look at the kind.
        Case{"OtherErrorEndsRequest",
             10,
             {{4}, {-1, EIO}},
             {},
             WriteResult::kFailed,
             T{"write 0+10", "write 4+6"},
             true},
        Case{"EmptyRequestStillWrites", 0, {{0}}, {}, WriteResult::kDone, T{"write 0+0"}},
        Case{"EmptyRequestRepeatsOnEintr",
             0,
             {{-1, EINTR}, {0}},
             {},
             WriteResult::kDone,
             T{"write 0+0", "write 0+0"}},
        Case{"NoProgressDoesNotSpin", 10, {{0}}, {}, WriteResult::kFailed, T{"write 0+10"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace listener
