// SPDX-License-Identifier: BSD-2-Clause
// The built command, run as a child process against real loopback traffic.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/child.h"
#include "tests/net.h"
#include "tests/tool.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{10000};  // bound on any wait for the child

const std::string kUsage = "usage: quorvane_listener <udpport>\n";
const std::string kBadPort = "please provide a valid udpport\n";
const std::string kStartError = "error starting udp server\n";

// A byte pattern of length n that differs from datagram to datagram.
std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 31) % 256);
  return s;
}

// Compares byte strings without printing them whole: the first difference
// is what matters, and payloads can be long and binary.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size()
         << "; first difference at offset " << (diff.first - got.begin());
}

// ---- Command line and messages ----

struct MessageCase {
  std::vector<std::string> args;
  std::string want;
};

class MessageTest : public testing::TestWithParam<MessageCase> {};

// Each message is one line on standard output, in one write (one datagram
// when standard output is a datagram socket), nothing on standard error,
// and exit status 0.
TEST_P(MessageTest, OneLineInOneWriteThenExitZero) {
  std::string shown;
  for (const std::string& arg : GetParam().args) shown += " [" + arg + "]";
  SCOPED_TRACE("arguments:" + shown);
  FdPair err = MakePipe();
  ListenerOptions options;
  options.args = GetParam().args;
  options.spec.stderr_fd = err.write.Get();
  Listener l = StartListener(MakeDatagramPair(), options);
  err.write.Reset();

  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  EXPECT_EQ(ReceiveOne(l.output.Get(), milliseconds(0)), GetParam().want);
  EXPECT_EQ(ReceiveOne(l.output.Get(), milliseconds(0)), std::nullopt) << "a second write";
  EXPECT_EQ(ReadAvailable(err.read.Get()), "");
}

INSTANTIATE_TEST_SUITE_P(Usage, MessageTest,
                         testing::Values(MessageCase{{}, kUsage},
                                         MessageCase{{"5000", "5001"}, kUsage},
                                         MessageCase{{"", ""}, kUsage},
                                         MessageCase{{"a", "b", "c"}, kUsage}));

INSTANTIATE_TEST_SUITE_P(
    RefusedNumber, MessageTest,
    testing::Values(MessageCase{{""}, kBadPort}, MessageCase{{"+"}, kBadPort},
                    MessageCase{{"-"}, kBadPort}, MessageCase{{" 5000"}, kBadPort},
                    MessageCase{{"5000 "}, kBadPort}, MessageCase{{"0x10"}, kBadPort},
                    MessageCase{{"1_000"}, kBadPort}, MessageCase{{"5e3"}, kBadPort},
                    MessageCase{{"\xd9\xa5\xd9\xa0\xd9\xa0\xd9\xa0"}, kBadPort},
                    MessageCase{{"9223372036854775808"}, kBadPort},
                    MessageCase{{"-9223372036854775809"}, kBadPort}));

// Parsed, but no port: the listener refuses them without binding, and the
// whole 64-bit value counts (4294967376 is 2^32 + 80, not port 80).
INSTANTIATE_TEST_SUITE_P(OutOfRangePort, MessageTest,
                         testing::Values(MessageCase{{"-1"}, kStartError},
                                         MessageCase{{"65536"}, kStartError},
                                         MessageCase{{"4294967376"}, kStartError},
                                         MessageCase{{"-4294967296"}, kStartError},
                                         MessageCase{{"9223372036854775807"}, kStartError},
                                         MessageCase{{"-9223372036854775808"}, kStartError}));

class PortFormTest : public testing::TestWithParam<std::string> {};

// Each accepted spelling of a port opens that very port.
TEST_P(PortFormTest, OpensThePortItNames) {
  const int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  Listener l = StartListener(MakePipe(), WithArgs({GetParam() + std::to_string(port)}));
  EXPECT_EQ(l.port, port);
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), port, "x"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 1, kPatience), "x");
}

INSTANTIATE_TEST_SUITE_P(Forms, PortFormTest, testing::Values("", "+", "000"));

// True if no UDP socket holds port at the moment of asking.
bool PortFree(int port) {
  const UniqueFd probe = UdpSocket(AF_INET);
  sockaddr_in addr = LoopbackAddress(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return bind(probe.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// The top of the range is a port like any other. Another program may take
// it between the look and the listener's bind, so a refusal counts only
// when it happens on every try with the port seen free.
TEST(PortRange, HighestPortOpens) {
  constexpr int kTop = 65535;
  bool seen_free = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!PortFree(kTop)) continue;
    seen_free = true;
    Listener l = StartListener(MakePipe(), WithArgs({std::to_string(kTop)}));
    if (l.port != kTop) continue;
    const UniqueFd sender = UdpSocket(AF_INET);
    ASSERT_TRUE(SendTo(sender.Get(), kTop, "top"));
    EXPECT_EQ(ReadBytes(l.output.Get(), 3, kPatience), "top");
    return;
  }
  if (!seen_free) GTEST_SKIP() << "port " << kTop << " held by another program";
  FAIL() << "port " << kTop << " was free but the listener did not open it";
}

TEST(PortZero, OpensAPortTheSystemChoosesAndSaysNothing) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "chosen"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 6, kPatience), "chosen");
  EXPECT_TRUE(l.child.Running());
}

// ---- A port that is already held ----

// Holds port on an address, the way another program might.
UniqueFd Hold(int port, in_addr_t address, bool reuse_addr, bool reuse_port) {
  UniqueFd sock = UdpSocket(AF_INET);
  const int on = 1;
  if (reuse_addr) setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuse_port) setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(address);
  if (bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return sock;
}

struct HolderCase {
  const char* name;
  in_addr_t address;
  bool reuse_addr;
  bool reuse_port;
};

class PortInUseTest : public testing::TestWithParam<HolderCase> {};

TEST_P(PortInUseTest, ReportsStartErrorAndExitsZero) {
  const int port = FreeUdpPort();
  const HolderCase& c = GetParam();
  const UniqueFd holder = Hold(port, c.address, c.reuse_addr, c.reuse_port);
  ASSERT_TRUE(holder);
  Listener l = StartListener(MakePipe(), WithArgs({std::to_string(port)}));
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  EXPECT_EQ(ReadBytes(l.output.Get(), 1000, kPatience), kStartError);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortInUseTest,
                         testing::Values(HolderCase{"Plain", INADDR_ANY, false, false},
                                         HolderCase{"ReuseAddr", INADDR_ANY, true, false},
                                         HolderCase{"ReuseAddrAndPort", INADDR_ANY, true, true},
                                         HolderCase{"LoopbackOnlyReuseAddr", INADDR_LOOPBACK, true,
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortInUse, SecondListenerOnTheSamePortIsRefused) {
  Listener first = StartListener();
  ASSERT_GT(first.port, 0);
  Listener second = StartListener(MakePipe(), WithArgs({std::to_string(first.port)}));
  const std::optional<int> status = second.child.Wait(kPatience);
  EXPECT_TRUE(ExitedZero(status)) << Describe(status);
  EXPECT_EQ(ReadBytes(second.output.Get(), 1000, kPatience), kStartError);
  EXPECT_TRUE(first.child.Running());
}

// ---- The datagram bytes ----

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
  if (!six || !SendTo6(six.Get(), l.port, "six")) GTEST_SKIP() << "no IPv6 loopback";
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

// ---- Standard output that cannot take bytes at once ----

// A non-blocking pipe that stays full: the listener waits in poll without
// spending CPU, loses and splits nothing, and leaves the pipe non-blocking.
TEST(SlowOutput, NonBlockingFullPipeLosesNothing) {
  FdPair out = MakePipe();
  ASSERT_GE(fcntl(out.write.Get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(out.write.Get(), F_SETFL, O_NONBLOCK), 0);
  Listener l = StartListener(std::move(out));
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

// ---- Signals ----

class EndingSignalTest : public testing::TestWithParam<int> {};

TEST_P(EndingSignalTest, EndsTheProcessBySameSignal) {
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  ASSERT_EQ(kill(l.child.Pid(), GetParam()), 0);
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(EndedBy(status, GetParam())) << Describe(status);
}

TEST_P(EndingSignalTest, EndsItEvenWhenStartedBlocked) {
  ListenerOptions options;
  options.spec.blocked = {GetParam()};
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);
  ASSERT_EQ(kill(l.child.Pid(), GetParam()), 0);
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(EndedBy(status, GetParam())) << Describe(status);
}

// nohup and non-interactive shells start jobs with these ignored; the
// listener leaves them so.
TEST_P(EndingSignalTest, StaysIgnoredWhenStartedIgnored) {
  ListenerOptions options;
  options.spec.ignored = {GetParam()};
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);
  ASSERT_EQ(kill(l.child.Pid(), GetParam()), 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "still here"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 10, kPatience), "still here");
  EXPECT_TRUE(l.child.Running());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// ---- As the init of a PID namespace (a container's first process) ----

// unshare's words that start a program as the init of a new PID namespace,
// as root or in a user namespace of its own; nullopt where neither works.
std::optional<std::vector<std::string>> NewPidNamespace() {
  const std::vector<std::vector<std::string>> ways = {
      {"unshare", "--pid", "--fork"},
      {"unshare", "--user", "--map-root-user", "--pid", "--fork"}};
  for (const std::vector<std::string>& words : ways) {
    SpawnSpec probe;
    probe.argv = words;
    probe.argv.emplace_back("true");
    Child child(probe);
    if (ExitedZero(child.Wait(kPatience))) return words;
  }
  return std::nullopt;
}

struct InitCase {
  std::string name;
  int sig;               // sent from outside; 0: the output's reader leaves
  bool started_ignored;  // sig was ignored when the command started
  int want_exit;         // the exit status; -1: it must go on copying
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class AsInitTest : public testing::TestWithParam<InitCase> {};

// The kernel drops a default-action signal sent to a namespace's init, so
// there the command handles the ending signals itself, and the status is
// what a shell reports for a death by that signal: 128 + its number.
TEST_P(AsInitTest, EndsWithStatusOfTheSignal) {
  const InitCase& c = GetParam();
  const std::optional<std::vector<std::string>> unshare = NewPidNamespace();
  if (!unshare) {
    if (OnCi()) FAIL() << "no PID namespace can be made here, CI=true";
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  ListenerOptions options;
  // The namespace, then any wrapper: the fixture puts the command after.
  options.tracer = *unshare;
  std::vector<std::string> wrapper = CommandLine({});
  options.tracer.insert(options.tracer.end(), wrapper.begin(), wrapper.end() - 1);
  if (c.started_ignored) options.spec.ignored = {c.sig};
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);
  const std::optional<pid_t> init = GroupUdpHolder(l.child.Pid());
  ASSERT_TRUE(init);

  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "as init"));
  ASSERT_EQ(ReadBytes(l.output.Get(), 7, kPatience), "as init");
  if (c.sig == 0) {
    l.output.Reset();
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "into the void"));
  } else {
    ASSERT_EQ(kill(*init, c.sig), 0);
  }
  if (c.want_exit < 0) {
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "still here"));
    EXPECT_EQ(ReadBytes(l.output.Get(), 10, kPatience), "still here");
    EXPECT_TRUE(l.child.Running());
  } else {
    // unshare ends with the status of the namespace's init.
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(ExitedWith(status, c.want_exit)) << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, AsInitTest,
    testing::Values(InitCase{"Term", SIGTERM, false, 128 + SIGTERM},
                    InitCase{"Int", SIGINT, false, 128 + SIGINT},
                    InitCase{"Hup", SIGHUP, false, 128 + SIGHUP},
                    InitCase{"TermStartedIgnored", SIGTERM, true, -1},
                    InitCase{"ReaderLeaves", 0, false, 128 + SIGPIPE}),
    [](const testing::TestParamInfo<InitCase>& info) { return info.param.name; });

// How the parent left SIGPIPE when it started the listener.
enum class PipeSignal { kDefault, kIgnored, kBlocked };

ListenerOptions WithPipeSignal(PipeSignal how) {
  ListenerOptions options;
  if (how == PipeSignal::kIgnored) options.spec.ignored = {SIGPIPE};
  if (how == PipeSignal::kBlocked) options.spec.blocked = {SIGPIPE};
  return options;
}

class ClosedPipeTest : public testing::TestWithParam<PipeSignal> {};

TEST_P(ClosedPipeTest, StraySigpipeHasNoEffect) {
  Listener l = StartListener(MakePipe(), WithPipeSignal(GetParam()));
  ASSERT_GT(l.port, 0);
  ASSERT_EQ(kill(l.child.Pid(), SIGPIPE), 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "alive"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 5, kPatience), "alive");
  EXPECT_TRUE(l.child.Running());
}

TEST_P(ClosedPipeTest, VanishedReaderEndsItBySigpipeAtNextWrite) {
  Listener l = StartListener(MakePipe(), WithPipeSignal(GetParam()));
  ASSERT_GT(l.port, 0);
  l.output.Reset();
  const std::optional<int> before = l.child.Wait(milliseconds(100));
  EXPECT_FALSE(before) << "ended before any write: " << Describe(before);
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "into the void"));
  const std::optional<int> status = l.child.Wait(kPatience);
  EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
}

TEST_P(ClosedPipeTest, MessageToVanishedReaderEndsItBySigpipe) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"-1"}}) {
    FdPair out = MakePipe();
    out.read.Reset();
    ListenerOptions options = WithPipeSignal(GetParam());
    options.args = args;
    Listener l = StartListener(std::move(out), options);
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(EndedBy(status, SIGPIPE)) << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(ParentState, ClosedPipeTest,
                         testing::Values(PipeSignal::kDefault, PipeSignal::kIgnored,
                                         PipeSignal::kBlocked),
                         [](const auto& info) {
                           switch (info.param) {
                             case PipeSignal::kDefault:
                               return std::string("Default");
                             case PipeSignal::kIgnored:
                               return std::string("Ignored");
                             case PipeSignal::kBlocked:
                               return std::string("Blocked");
                           }
                           return std::string("Unknown");
                         });

// ---- Descriptors ----

int GetIntOption(int sock, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(sock, level, name, &value, &len) != 0) return -1;
  return value;
}

// The setting of LD_PRELOAD, for messages.
std::string Preload() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr ? preload : "";
}

// Exactly one socket, close-on-exec, IPv4 datagram, with SO_BROADCAST on
// and no address or port reuse; no other descriptor but the standard
// streams and those that a plain program started here holds as well (a
// preloaded library's).
TEST(Descriptors, OneCloseOnExecBroadcastSocket) {
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapper's own fds";
  const std::optional<std::vector<std::string>> preloaded = StartUpDescriptors({});
  ASSERT_TRUE(preloaded) << "a plain program did not start here";
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const int sock_fd = BoundUdpSocketFd(l.child.Pid());
  ASSERT_GT(sock_fd, STDERR_FILENO);
  std::vector<std::string> unaccounted;
  std::vector<std::string> accounted = *preloaded;
  for (const auto& [fd, target] : OpenFds(l.child.Pid())) {
    if (fd <= STDERR_FILENO || fd == sock_fd) continue;
    const auto same = std::find(accounted.begin(), accounted.end(), MaskDigits(target));
    if (same == accounted.end()) {
      unaccounted.push_back(std::to_string(fd) + " -> " + target);
    } else {
      accounted.erase(same);
    }
  }
  EXPECT_TRUE(unaccounted.empty())
      << "unexpected descriptor " << testing::PrintToString(unaccounted)
      << " (LD_PRELOAD=" << Preload() << ")";

  EXPECT_NE(FdFlags(l.child.Pid(), sock_fd) & O_CLOEXEC, 0);

  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, l.child.Pid(), 0)));
  ASSERT_TRUE(pidfd);
  const UniqueFd copy(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.Get(), sock_fd, 0)));
  if (!copy) GTEST_SKIP() << "cannot borrow the socket: " << strerror(errno);
  EXPECT_EQ(GetIntOption(copy.Get(), SOL_SOCKET, SO_DOMAIN), AF_INET);
  EXPECT_EQ(GetIntOption(copy.Get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  EXPECT_EQ(GetIntOption(copy.Get(), SOL_SOCKET, SO_BROADCAST), 1);
  EXPECT_EQ(GetIntOption(copy.Get(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(GetIntOption(copy.Get(), SOL_SOCKET, SO_REUSEPORT), 0);
  // Bound on every local address, not only on loopback.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(copy.Get(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(bound.sin_family, AF_INET);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_ANY);
  EXPECT_EQ(ntohs(bound.sin_port), l.port);
}

// A limit of 3 descriptors leaves the AddressSanitizer runtime none of its
// own at start-up, and it never gets as far as main. The command is built
// with the same flags as this test.
bool BuiltWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Why a test of the listener under a closed standard stream or a limit of
// 3 descriptors cannot run here, or nullopt if it can: a library preloaded
// into every program (LD_PRELOAD) that keeps descriptors of its own takes
// the closed stream's place or the room that the limit leaves, and one
// that needs descriptors to start cannot start under the limit at all.
std::optional<std::string> PreloadLeavesNoRoom(const SpawnSpec& like) {
  const std::optional<std::vector<std::string>> held = StartUpDescriptors(like);
  if (!held) return "a plain program does not start so here (LD_PRELOAD=" + Preload() + ")";
  if (held->empty()) return std::nullopt;
  return "a plain program started so here already holds " + testing::PrintToString(*held) +
         " (LD_PRELOAD=" + Preload() + ")";
}

// Started with standard output closed, the listener must not take its own
// socket for standard output: the socket goes above the standard streams,
// still close-on-exec. Under a limit of 3 descriptors there is nowhere to
// move it, and it stays on 1, where writes fail harmlessly. Either way the
// port opens, and the listener keeps receiving, writes nowhere, and stays
// idle between datagrams.
class ClosedStandardOutputTest : public testing::TestWithParam<rlim_t> {};

TEST_P(ClosedStandardOutputTest, SocketOffDescriptorOneWhereverItCanBe) {
  // valgrind opens its log on the free descriptor 1 and would take the output.
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapper's own fds";
  if (GetParam() != 0 && BuiltWithAddressSanitizer()) GTEST_SKIP() << "sanitizer runtime's fds";
  ListenerOptions options;
  options.spec.stdout_fd = kClosed;
  options.spec.fd_limit = GetParam();
  if (const auto why = PreloadLeavesNoRoom(options.spec)) GTEST_SKIP() << *why;
  Listener l = StartListener(FdPair{}, options);
  ASSERT_GT(l.port, 0);
  const int sock_fd = BoundUdpSocketFd(l.child.Pid());
  if (GetParam() == 3) {
    EXPECT_EQ(sock_fd, STDOUT_FILENO);
  } else {
    EXPECT_GT(sock_fd, STDERR_FILENO);
  }
  EXPECT_NE(FdFlags(l.child.Pid(), sock_fd) & O_CLOEXEC, 0) << "socket on " << sock_fd;
  const UniqueFd sender = UdpSocket(AF_INET);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(SendTo(sender.Get(), l.port, Pattern(100, i)));
  EXPECT_TRUE(WaitForEmptyQueue(l.child.Pid(), kPatience)) << "stopped receiving";
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), milliseconds(500)));
  EXPECT_TRUE(l.child.Running());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardOutputTest, testing::Values(0, 3),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("FdLimitInherited")
                                                  : "FdLimit" + std::to_string(info.param);
                         });

// With standard input or standard error closed and a limit of 3 descriptors
// the socket takes the free one; there it harms nothing, and the port opens.
class ClosedOtherStreamTest : public testing::TestWithParam<int> {};

TEST_P(ClosedOtherStreamTest, PortOpensUnderLimitOfThree) {
  if (std::getenv("QUORVANE_TEST_WRAPPER") != nullptr) GTEST_SKIP() << "wrapper's own fds";
  if (BuiltWithAddressSanitizer()) GTEST_SKIP() << "sanitizer runtime's fds";
  ListenerOptions options;
  (GetParam() == STDIN_FILENO ? options.spec.stdin_fd : options.spec.stderr_fd) = kClosed;
  options.spec.fd_limit = 3;
  if (const auto why = PreloadLeavesNoRoom(options.spec)) GTEST_SKIP() << *why;
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0) << "the port did not open: " << ReadAvailable(l.output.Get());
  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "limited"));
  EXPECT_EQ(ReadBytes(l.output.Get(), 7, kPatience), "limited");
  EXPECT_TRUE(l.child.Running());
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedOtherStreamTest,
                         testing::Values(STDIN_FILENO, STDERR_FILENO), [](const auto& info) {
                           return std::string(info.param == STDIN_FILENO ? "Stdin" : "Stderr");
                         });

}  // namespace
}  // namespace testing_support
