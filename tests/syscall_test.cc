// SPDX-License-Identifier: BSD-2-Clause
// In steady state the command makes one receive and one write per datagram
// and no other system call: counted by strace over a few thousand datagrams.
// Every failure of those calls, and of the opening, is handled: each is
// injected by strace in turn.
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

#include "tests/child.h"
#include "tests/net.h"
#include "tests/proc.h"
#include "tests/small_socket.h"
#include "tests/tool.h"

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
    if (name != "total") calls[name] = count;
  }
  return calls;
}

TEST(Syscalls, OneReceiveAndOneWritePerDatagram) {
  QUORVANE_NEEDS_TOOL("strace");
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapped already";
  char path[] = "/tmp/quorvane-strace-XXXXXX";
  const UniqueFd log(mkstemp(path));
  ASSERT_TRUE(log);

  ListenerOptions options;
  options.tracer = {"strace", "-f", "-c", "-o", path};
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);

  constexpr long kDatagrams = 3000;
  const UniqueFd sender = UdpSocket(AF_INET);
  const std::string payload(100, 'x');
  for (long i = 0; i < kDatagrams; ++i) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
    ASSERT_EQ(ReadBytes(l.output.Get(), payload.size(), std::chrono::seconds(10)), payload);
  }
  // One more datagram into a closed pipe ends the command, and strace with it.
  l.output.Reset();
  ASSERT_TRUE(SendTo(sender.Get(), l.port, payload));
  ASSERT_TRUE(l.child.Wait(std::chrono::seconds(20)));

  std::map<std::string, long> calls = ReadCallCounts(path);
  unlink(path);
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
};

struct FaultRow {
  std::string name;
  std::vector<std::string> injections;  // strace -e inject= arguments
  Output output;
  std::vector<std::string> sends;  // datagrams sent to the listener
  std::vector<std::string> want;   // writes the output must see, in order
  bool start_error = false;        // the command must end with status 0
};

// A failed row names itself, not its bytes.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

const std::string kStartError = "error starting udp server\n";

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

// True if the log shows a write to standard output that took fewer bytes
// than it was given.
bool ShowsShortWrite(const std::string& log) {
  static const std::regex kWrite(R"(write\(1, .*, (\d+)\) += (\d+)$)");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kWrite) && std::stol(m[2]) < std::stol(m[1])) return true;
  }
  return false;
}

// 1000-byte datagrams, each of its own letter.
std::vector<std::string> Letters(int count) {
  std::vector<std::string> all;
  for (int i = 0; i < count; ++i) all.emplace_back(1000, static_cast<char>('a' + i % 26));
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

class FaultTableTest : public testing::TestWithParam<FaultRow> {};

// Each system call of the listener's, failed in the way that strace injects
// (or, for a write cut short, by a real output): every row fails if the
// listener's handling of that failure is taken away.
TEST_P(FaultTableTest, HandlesTheFault) {
  QUORVANE_NEEDS_TOOL("strace");
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapped already";
  const FaultRow& row = GetParam();
  char path[] = "/tmp/quorvane-strace-XXXXXX";
  const UniqueFd log(mkstemp(path));
  ASSERT_TRUE(log);

  FdPair out = row.output == Output::kDatagrams ? MakeDatagramPair() : SmallTcpPair();
  ASSERT_TRUE(out.read && out.write);
  ListenerOptions options;
  options.tracer = {"strace", "-f", "-qq", "-o", path, "-E", NoLeakCheck()};
  for (const std::string& injection : row.injections) {
    options.tracer.insert(options.tracer.end(), {"-e", "inject=" + injection});
  }
  Listener l = StartListener(std::move(out), options);

  if (row.start_error) {
    EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::seconds(10)), kStartError);
    const std::optional<int> status = l.child.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  } else {
    ASSERT_GT(l.port, 0);
    const UniqueFd sender = UdpSocket(AF_INET);
    for (const std::string& datagram : row.sends) {
      ASSERT_TRUE(SendTo(sender.Get(), l.port, datagram));
    }
    if (row.output == Output::kDatagrams) {
      for (const std::string& datagram : row.want) {
        EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::seconds(10)), datagram);
      }
      EXPECT_EQ(ReceiveOne(l.output.Get(), std::chrono::milliseconds(200)), std::nullopt);
    } else {
      // The reader stayed away while the datagrams came; now it takes all.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string whole;
      for (const std::string& datagram : row.want) whole += datagram;
      EXPECT_EQ(ReadBytes(l.output.Get(), whole.size(), std::chrono::seconds(20)), whole);
    }
    EXPECT_TRUE(l.child.Running());
  }
  const std::string calls = ReadLog(path);
  unlink(path);
  EXPECT_GE(Occurrences(calls, "(INJECTED)"), row.injections.size()) << "a fault was not injected";
  if (row.output == Output::kSmallTcp) {
    EXPECT_TRUE(ShowsShortWrite(calls)) << "no write was cut short";
  }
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
        // An interrupted receive is not a failed one: no empty write.
        FaultRow{"ReceiveInterrupted",
                 {"recvfrom:error=EINTR:when=1"},
                 Output::kDatagrams,
                 {"first", "second"},
                 {"first", "second"}},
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
        // strace can only fake a short write, skipping the real one; a full
        // TCP socket makes real ones, which must go on with the rest.
        FaultRow{"WriteCutShort", {}, Output::kSmallTcp, Letters(60), Letters(60)}),
    [](const testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

}  // namespace
}  // namespace testing_support
