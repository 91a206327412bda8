// SPDX-License-Identifier: BSD-2-Clause
// In steady state the command makes one receive and one write per datagram
// and no other system call: counted by strace over a few thousand datagrams.
// Every failure of those calls, and of the opening, is handled: each is
// injected by strace in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/abi.h"
#include "tests/support/command.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/small_output.h"
#include "tests/support/temp_file.h"
#include "tests/support/tool.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

// Calls per system call from the table that `strace -c` writes.
std::map<std::string, long> ReadCallCounts(const std::string& path) {
  std::map<std::string, long> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string percent, seconds, per_call;
    long count = 0;
    if (!(fields >> percent >> seconds >> per_call >> count)) continue;
    std::string errors_or_name, name;
    fields >> errors_or_name;
    name = (fields >> name) ? name : errors_or_name;
    if (name != "total") calls[name] += count;
  }
  return calls;
}

// The tests here run the command under strace: it must be installed, the
// command must not run under another wrapper already, and it must make its
// calls as the tests' own build does, by the names used here (its recv(2)
// is strace's recvfrom). Each test writes strace's log to log_.
class Syscalls : public testing::Test {
 protected:
  void SetUp() override {
    QUORVANE_NEEDS_TOOL("strace");
    if (Wrapped()) GTEST_SKIP() << "wrapped already";
    QUORVANE_NEEDS_KNOWN_ABI(IsNativeExecutable(CommandPath()));
    ASSERT_TRUE(log_) << "no file for strace's log";
  }

  const TempFile log_;
};

TEST_F(Syscalls, OneReceiveAndOneWritePerDatagram) {
  ListenerOptions options;
  options.prefix = {"strace", "-f", "-c", "-o", log_.Path()};
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);

  constexpr long kDatagrams = 3000;
  const UniqueFd sender = UdpSocket(AF_INET);
  const std::string payload(100, 'x');
  for (long i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
    ASSERT_EQ(ReadBytes(l.output.Get(), payload.size(), kPatience), payload);
  }
  // One more datagram into a closed pipe ends the command, and strace with it.
  l.output.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
  ASSERT_TRUE(l.child.Wait(2 * kPatience));

  std::map<std::string, long> calls = ReadCallCounts(log_.Path());
  EXPECT_EQ(calls["recvfrom"], kDatagrams + 1);
  EXPECT_EQ(calls["write"], kDatagrams + 1);
  EXPECT_EQ(calls["poll"], 0);
  // Start-up (a sanitizer runtime's included) and the ending add a fixed
  // number; a call made per datagram would add thousands.
  long others = 0;
  for (const auto& [name, count] : calls) {
    if (name != "recvfrom" && name != "write") others += count;
  }
  EXPECT_LT(others, kDatagrams / 4) << "a call other than recvfrom and write per datagram";
}

// What a row of the fault table sends and must see.
enum class Output {
  kDatagrams,  // a datagram socket pair: each write is one datagram there
  kSmallTcp,   // a full non-blocking TCP socket: writes are cut short
  kSmallPipe,  // a full non-blocking pipe: writes wait in poll for room
};

struct FaultRow {
  std::string name;
  // strace -e inject= arguments.
  std::vector<std::string> injections;
  Output output;
  std::vector<std::string> sends;  // datagrams sent to the listener
  std::vector<std::string> want;   // writes the output must see, in order
  bool start_error = false;        // the command must end with status 0
  // How long the reader of a stream output stays away before it reads.
  std::chrono::milliseconds away{300};
  // The pauses the command must take, in milliseconds, in order: none but
  // after a wait that said ready (or failed) and a write that took nothing.
  std::vector<long> pauses_ms = {};
  // Waits that must have ended by their timeout: a reader away for long.
  std::size_t timeouts_at_least = 0;
};

// A failed row names itself, not its bytes.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// The strace log: the system calls of the listener, one a line.
std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The lines of the log that match re, each as its submatches.
std::vector<std::vector<std::string>> Matches(const std::string& log, const std::regex& re) {
  std::vector<std::vector<std::string>> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    found.emplace_back(m.begin() + 1, m.end());
  }
  return found;
}

// True if the log shows a write to standard output that took fewer bytes
// than it was given.
bool ShowsShortWrite(const std::string& log) {
  static const std::regex kWrite(R"(write\(1, .*, (\d+)\) += (\d+)$)");
  for (const auto& m : Matches(log, kWrite)) {
    if (std::stol(m[1]) < std::stol(m[0])) return true;
  }
  return false;
}

// The sleeps in the log (nanosleep or clock_nanosleep, any ABI), in ms;
// a span that is no whole number of milliseconds counts as -1.
std::vector<long> PausesMs(const std::string& log) {
  static const std::regex kSleep(R"(nanosleep\w*\(.*\{tv_sec=(\d+), tv_nsec=(\d+)\})");
  std::vector<long> pauses;
  for (const auto& m : Matches(log, kSleep)) {
    const long nsec = std::stol(m[1]);
    pauses.push_back(nsec % 1000000 != 0 ? -1 : std::stol(m[0]) * 1000 + nsec / 1000000);
  }
  return pauses;
}

// Every wait in the log asks for room on standard output, for at most a
// second; returns the first one that does not, or "" if all do, and
// counts those that timed out.
std::string OddWait(const std::string& log, std::size_t& timeouts) {
  static const std::regex kPoll(R"((poll\(.*\)) += (.*))");
  timeouts = 0;
  for (const auto& m : Matches(log, kPoll)) {
    if (m[0] != "poll([{fd=1, events=POLLOUT}], 1, 1000)") return m[0];
    if (m[1].rfind("0 (Timeout)", 0) == 0) ++timeouts;
  }
  return "";
}

// `count` distinct 1000-byte datagrams.
std::vector<std::string> Patterns(int count) {
  std::vector<std::string> all;
  for (int i = 0; i < count; ++i) all.push_back(Pattern(1000, i));
  return all;
}

// The sanitizers' leak check cannot run in a process that strace traces
// (it stops the threads with ptrace itself) and fails every normal exit
// there; the sanitizer builds check leaks in the untraced process tests.
std::string NoLeakCheck() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options && *options ? std::string(options) + ":" : "") +
         "detect_leaks=0";
}

FdPair RowOutput(Output output) {
  switch (output) {
    case Output::kDatagrams:
      return MakeDatagramPair();
    case Output::kSmallTcp:
      return SmallTcpPair();
    case Output::kSmallPipe:
      return SmallPipe(O_NONBLOCK);
  }
  return {};
}

class FaultTableTest : public Syscalls, public testing::WithParamInterface<FaultRow> {};

// Each system call of the listener's, failed in the way that strace injects
// (or, for a write cut short or a wait for room, by a real output): every
// row fails if the listener's handling of that failure is taken away. Every
// row also holds the waits to their promises: each asks poll() for room on
// standard output for at most a second, and the only pauses are those the
// row names.
TEST_P(FaultTableTest, HandlesTheFault) {
  const FaultRow& row = GetParam();

  FdPair out = RowOutput(row.output);
  ASSERT_TRUE(out.read && out.write);
  ListenerOptions options;
  options.prefix = {"strace", "-f", "-qq", "-o", log_.Path(), "-E", NoLeakCheck()};
  for (const std::string& injection : row.injections) {
    options.prefix.insert(options.prefix.end(), {"-e", "inject=" + injection});
  }
  Listener l = StartListener(std::move(out), options);

  if (row.start_error) {
    EXPECT_EQ(ReceiveOne(l.output.Get(), kPatience), kStartError);
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  } else {
    ASSERT_GT(l.port, 0);
    const UniqueFd sender = UdpSocket(AF_INET);
    for (const std::string& datagram : row.sends) {
      ASSERT_TRUE(SendTo(sender.Get(), l.port, datagram));
    }
    if (row.output == Output::kDatagrams) {
      for (const std::string& datagram : row.want) {
        EXPECT_EQ(ReceiveOne(l.output.Get(), kPatience), datagram);
      }
      EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::milliseconds(200)), std::nullopt);
    } else {
      // The reader stayed away while the datagrams came; now it takes all.
      std::this_thread::sleep_for(row.away);
      std::string whole;
      for (const std::string& datagram : row.want) whole += datagram;
      EXPECT_TRUE(SameBytes(ReadBytes(l.output.Get(), whole.size(), 2 * kPatience), whole));
    }
    EXPECT_TRUE(l.child.Running());
  }
  const std::string calls = ReadLog(log_.Path());
  EXPECT_GE(Occurrences(calls, "(INJECTED)"), row.injections.size()) << "a fault was not injected";
  if (row.output == Output::kSmallTcp) {
    EXPECT_TRUE(ShowsShortWrite(calls)) << "no write was cut short";
  }
  EXPECT_EQ(PausesMs(calls), row.pauses_ms) << "pauses, in ms (-1: not whole milliseconds)";
  std::size_t timeouts = 0;
  EXPECT_EQ(OddWait(calls, timeouts), "") << "a wait not for room on standard output within 1 s";
  EXPECT_GE(timeouts, row.timeouts_at_least) << "waits that timed out";
}

// Twelve writes that say EAGAIN while each wait says ready: the pauses
// between them double from 1 ms and stop growing at 1 s.
FaultRow ReadyWithoutRoomPauses() {
  FaultRow row{"ReadyWithoutRoomPauses",
               {"write:error=EAGAIN:when=1..12"},
               Output::kDatagrams,
               {"first"},
               {"first"}};
  row.pauses_ms = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000};
  return row;
}

// Waits that said ready before writes that took nothing, with waits that
// timed out between them: only a wait that said ready is followed by a
// pause, and the pauses go on doubling across a timed-out wait, which is
// no progress. A pause after a timed-out wait would only delay the write
// that finds a reader who shut down.
FaultRow ReadyAndTimedOutWaitsMixed() {
  FaultRow row{"ReadyAndTimedOutWaitsMixed",
               {"write:error=EAGAIN:when=1..5", "poll:retval=0:when=2+2"},
               Output::kDatagrams,
               {"first"},
               {"first"}};
  row.pauses_ms = {1, 2};
  return row;
}

// A full pipe whose reader is away for over two seconds: the waits end by
// their timeout, never pause, and every byte arrives once it reads.
FaultRow FullPipeWaitsWithoutPausing() {
  FaultRow row{"FullPipeWaitsWithoutPausing", {}, Output::kSmallPipe, Patterns(20), Patterns(20)};
  row.away = std::chrono::milliseconds(2500);
  row.timeouts_at_least = 2;
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTableTest,
    testing::Values(
        FaultRow{"SocketFails", {"socket:error=EMFILE"}, Output::kDatagrams, {}, {}, true},
        // Without the broadcast option the port would still open: the
        // failure must be noticed, not ignored.
        FaultRow{"SetsockoptFails", {"setsockopt:error=ENOMEM"}, Output::kDatagrams, {}, {}, true},
        // A failed receive is an empty datagram; the next one comes whole.
        FaultRow{"ReceiveFails",
                 {"recvfrom:error=ENOMEM:when=1"},
                 Output::kDatagrams,
                 {"next"},
                 {"", "next"}},
        // An interrupted receive is not a failed one: no empty write of its
        // own, and the receive tried again takes the next datagram whole,
        // an empty one with its empty write.
        FaultRow{"ReceiveInterrupted",
                 {"recvfrom:error=EINTR:when=1"},
                 Output::kDatagrams,
                 {"", "next"},
                 {"", "next"}},
        FaultRow{"WriteInterrupted",
                 {"write:error=EINTR:when=1"},
                 Output::kDatagrams,
                 {"first", "second"},
                 {"first", "second"}},
        FaultRow{"WriteWouldBlock",
                 {"write:error=EAGAIN:when=1"},
                 Output::kDatagrams,
                 {"first", "second"},
                 {"first", "second"}},
        FaultRow{"WaitInterrupted",
                 {"write:error=EAGAIN:when=1", "poll:error=EINTR:when=1"},
                 Output::kDatagrams,
                 {"first", "second"},
                 {"first", "second"}},
        // poll() itself failing (as when the descriptor limit drops to 0):
        // the write again, a pause before each wait that follows, and
        // nothing is lost.
        FaultRow{"WaitFails",
                 {"write:error=EAGAIN:when=1..3", "poll:error=EINVAL:when=1..3"},
                 Output::kDatagrams,
                 {"first", "second"},
                 {"first", "second"},
                 false,
                 std::chrono::milliseconds(300),
                 {1, 2}},
        ReadyWithoutRoomPauses(), ReadyAndTimedOutWaitsMixed(), FullPipeWaitsWithoutPausing(),
        // strace can only fake a short write, skipping the real one; a full
        // TCP socket makes real ones, which must go on with the rest.
        FaultRow{"WriteCutShort", {}, Output::kSmallTcp, Patterns(60), Patterns(60)}),
    [](const testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

}  // namespace
}  // namespace testing_support
