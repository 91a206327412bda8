// SPDX-License-Identifier: BSD-2-Clause
// Signals: SIGINT, SIGTERM and SIGHUP end the command by that signal (one
// ignored at start stays ignored; one pending at start ends it before it
// reads its arguments), and the command alone, whoever its parent is, and
// never in the middle of a datagram; a SIGPIPE from another process does
// nothing; as a PID namespace's init the ending signals and a gone reader
// give 128 + N; and stops and continues lose nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/proc.h"
#include "tests/support/small_output.h"
#include "tests/support/spawn.h"
#include "tests/support/stamp.h"
#include "tests/support/temp_file.h"
#include "tests/support/tool.h"
#include "tests/support/traffic.h"
#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

struct SignalCase {
  int sig;
  SignalStart start;  // how the parent left it
  bool ends;          // it ends the process by itself; otherwise it does nothing
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << sigabbrev_np(c.sig) << StartName(c.start);
}

class SignalTest : public testing::TestWithParam<SignalCase> {};

// nohup and non-interactive shells start jobs with the ending signals
// ignored, and the listener leaves them so; one that was blocked still
// ends it. A SIGPIPE that another process sends is no gone reader, and is
// ignored however it was left: one that arrives while blocked stays
// pending, and would end the process once unblocked if it were not.
TEST_P(SignalTest, EndsItByThatSignalOrDoesNothing) {
  const SignalCase& c = GetParam();
  Listener l = StartListener(MakePipe(), WithSignal(c.sig, c.start));
  ASSERT_GT(l.port, 0);
  ASSERT_EQ(kill(l.child.Pid(), c.sig), 0);
  if (c.ends) {
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(EndedBy(status, c.sig)) << Describe(status);
  } else {
    const UniqueFd sender = UdpSocket(AF_INET);
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "still here"));
    EXPECT_EQ(ReadBytes(l.output.Get(), 10, kPatience), "still here");
    EXPECT_TRUE(l.child.Running());
    // A wrapper's own dispositions are all that /proc shows of it.
    if (!Wrapped()) {
      EXPECT_TRUE(Ignores(l.child.Pid(), c.sig)) << sigabbrev_np(c.sig);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         testing::Values(SignalCase{SIGINT, SignalStart::kDefault, true},
                                         SignalCase{SIGINT, SignalStart::kBlocked, true},
                                         SignalCase{SIGINT, SignalStart::kIgnored, false},
                                         SignalCase{SIGTERM, SignalStart::kDefault, true},
                                         SignalCase{SIGTERM, SignalStart::kBlocked, true},
                                         SignalCase{SIGTERM, SignalStart::kIgnored, false},
                                         SignalCase{SIGHUP, SignalStart::kDefault, true},
                                         SignalCase{SIGHUP, SignalStart::kBlocked, true},
                                         SignalCase{SIGHUP, SignalStart::kIgnored, false},
                                         SignalCase{SIGPIPE, SignalStart::kDefault, false},
                                         SignalCase{SIGPIPE, SignalStart::kBlocked, false},
                                         SignalCase{SIGPIPE, SignalStart::kIgnored, false}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           return std::string(sigabbrev_np(info.param.sig)) +
                                  StartName(info.param.start);
                         });

// ---- As the init of a PID namespace (a container's first process) ----

// unshare's words that start a program as the init of a new PID namespace,
// as root or in a user namespace of its own; nullopt where neither works.
std::optional<std::vector<std::string>> FindPidNamespaceWords() {
  const std::vector<std::vector<std::string>> ways = {
      {"unshare", "--pid", "--fork"}, {"unshare", "--user", "--map-root-user", "--pid", "--fork"}};
  for (const std::vector<std::string>& words : ways) {
    SpawnSpec probe;
    probe.argv = words;
    probe.argv.emplace_back("true");
    Child child(probe);
    if (ExitedZero(child.Wait(kPatience))) return words;
  }
  return std::nullopt;
}

// FindPidNamespaceWords, tried once for every test that needs them.
const std::optional<std::vector<std::string>>& NewPidNamespace() {
  static const std::optional<std::vector<std::string>> words = FindPidNamespaceWords();
  return words;
}

// Puts unshare's words that start a program as the init of a new PID
// namespace in words; skips the test where none can be made, and fails it
// under CI=true, where one always can.
#define NEEDS_PID_NAMESPACE(words)                                           \
  do {                                                                       \
    const std::optional<std::vector<std::string>>& made = NewPidNamespace(); \
    if (!made) {                                                             \
      if (OnCi()) FAIL() << "no PID namespace can be made here, CI=true";    \
      GTEST_SKIP() << "no PID namespace can be made here";                   \
    }                                                                        \
    (words) = *made;                                                         \
  } while (false)

struct InitCase {
  std::string name;
  int sig;                   // sent from outside; 0: the output's reader leaves
  std::vector<int> ignored;  // signals ignored when the command started
  std::vector<int> blocked;  // signals blocked when the command started
  int want_exit;             // the exit status; -1: it must go on copying
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class AsInitTest : public testing::TestWithParam<InitCase> {};

// The kernel drops a default-action signal sent to a namespace's init, so
// there the command handles the ending signals itself, and the status is
// what a shell reports for a death by that signal: 128 + its number.
TEST_P(AsInitTest, EndsWithStatusOfTheSignal) {
  const InitCase& c = GetParam();
  ListenerOptions options;
  NEEDS_PID_NAMESPACE(options.prefix);
  options.spec.ignored = c.ignored;
  options.spec.blocked = c.blocked;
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
    testing::Values(InitCase{"Term", SIGTERM, {}, {}, 128 + SIGTERM},
                    InitCase{"Int", SIGINT, {}, {}, 128 + SIGINT},
                    InitCase{"Hup", SIGHUP, {}, {}, 128 + SIGHUP},
                    InitCase{"TermStartedIgnored", SIGTERM, {SIGTERM}, {}, -1},
                    // A shell starts a background job with SIGINT
                    // ignored: the others still end it.
                    InitCase{"TermWithIntIgnored", SIGTERM, {SIGINT}, {}, 128 + SIGTERM},
                    InitCase{
                        "HupWithIntAndTermIgnored", SIGHUP, {SIGINT, SIGTERM}, {}, 128 + SIGHUP},
                    // Started blocked, it ends the process all the same.
                    InitCase{"TermStartedBlocked", SIGTERM, {}, {SIGTERM}, 128 + SIGTERM},
                    InitCase{"ReaderLeaves", 0, {}, {}, 128 + SIGPIPE}),
    [](const testing::TestParamInfo<InitCase>& info) { return info.param.name; });

// ---- Pending when the command starts ----

// Words that start the command with sigs pending: bash, with them blocked
// as its parent left them, sends them to itself and then becomes the
// command, which inherits them pending and blocked across exec. (Only the
// process that execs can hold them: a fork starts with none pending. dash
// unblocks every signal when it starts; bash keeps the mask it was given.)
std::vector<std::string> PendingAtExec(const std::vector<int>& sigs) {
  std::string script;
  for (const int sig : sigs) script += std::string("kill -s ") + sigabbrev_np(sig) + " $$ && ";
  return {"bash", "-c", script + "exec \"$@\"", "bash"};
}

struct PendingCase {
  std::string name;
  std::vector<int> pending;  // blocked by the parent and pending at start
  bool as_init;              // started as the init of a new PID namespace
  std::vector<std::string> args;
  int ends_by;  // the signal that ends it (as init: status 128 + it); 0: it copies on
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingAtStartTest : public testing::TestWithParam<PendingCase> {};

// An ending signal that came while the parent kept it blocked ends the
// command once it starts, before it reads its arguments, even as a
// namespace's init (where the kernel drops it unless a handler is set
// before it is unblocked); of several, the lowest-numbered. A SIGPIPE that
// was pending is no gone reader, and ends nothing.
TEST_P(PendingAtStartTest, EndsItOnlyByAnEndingSignal) {
  const PendingCase& c = GetParam();
  ListenerOptions options;
  options.args = c.args;
  options.spec.blocked = c.pending;
  if (c.as_init) {
    NEEDS_PID_NAMESPACE(options.prefix);
  }
  const std::vector<std::string> pending = PendingAtExec(c.pending);
  options.prefix.insert(options.prefix.end(), pending.begin(), pending.end());
  Listener l = StartListener(MakePipe(), options);
  if (c.ends_by == 0) {
    ASSERT_GT(l.port, 0);
    const UniqueFd sender = UdpSocket(AF_INET);
    ASSERT_TRUE(SendTo(sender.Get(), l.port, "still here"));
    EXPECT_EQ(ReadBytes(l.output.Get(), 10, kPatience), "still here");
    EXPECT_TRUE(l.child.Running());
  } else {
    // unshare ends with the status of the namespace's init.
    const std::optional<int> status = l.child.Wait(kPatience);
    EXPECT_TRUE(c.as_init ? ExitedWith(status, 128 + c.ends_by) : EndedBy(status, c.ends_by))
        << Describe(status);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, PendingAtStartTest,
    testing::Values(PendingCase{"TermAsInit", {SIGTERM}, true, {"0"}, SIGTERM},
                    PendingCase{"TermAndHupAsInit", {SIGTERM, SIGHUP}, true, {"0"}, SIGHUP},
                    PendingCase{"TermAndHup", {SIGTERM, SIGHUP}, false, {"0"}, SIGHUP},
                    PendingCase{"TermBeforeTheUsage", {SIGTERM}, false, {"1", "2"}, SIGTERM},
                    PendingCase{"TermBeforeABadPort", {SIGTERM}, false, {"x"}, SIGTERM},
                    PendingCase{"Pipe", {SIGPIPE}, false, {"0"}, 0}),
    [](const testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

// ---- Started by a parent ----

// The wait status of process pid once it has ended, read while it waits as
// a zombie for its parent to reap it; nullopt if it does not end within
// timeout.
std::optional<int> ZombieStatus(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  if (!WaitUntil([&] { return (status = ZombieWaitStatus(pid)) >= 0; }, timeout))
    return std::nullopt;
  return status;
}

// Words that start the command as a background job of a process that then
// waits without reaping it (sleep): the command's status stays readable
// until the test ends the group, and that parent shares its process group.
// A background job starts with SIGINT ignored, so the rows send the others.
std::vector<std::string> BackgroundJob() {
  return {"bash", "-c", "\"$@\" & exec sleep 600", "bash"};
}

struct ParentCase {
  std::string name;
  bool parent_is_init;  // the parent is the init of a new PID namespace
  int sig;
};

void PrintTo(const ParentCase& c, std::ostream* os) { *os << c.name; }

class StartedByAParentTest : public testing::TestWithParam<ParentCase> {};

// Whoever its parent is, an ending signal gives the command a death by
// that signal, as its parent sees it: only the namespace's init itself
// exits with 128 + N instead. And it ends the command alone: the parent in
// its process group, as a script that started it in the background is,
// lives on.
TEST_P(StartedByAParentTest, DiesOfTheSignalAndTheParentLivesOn) {
  const ParentCase& c = GetParam();
  ListenerOptions options;
  if (c.parent_is_init) {
    NEEDS_PID_NAMESPACE(options.prefix);
  }
  const std::vector<std::string> job = BackgroundJob();
  options.prefix.insert(options.prefix.end(), job.begin(), job.end());
  Listener l = StartListener(MakePipe(), options);
  ASSERT_GT(l.port, 0);
  const std::optional<pid_t> command = GroupUdpHolder(l.child.Pid());
  ASSERT_TRUE(command);
  ASSERT_EQ(getpgid(*command), l.child.Pid()) << "the command has a process group of its own";

  const UniqueFd sender = UdpSocket(AF_INET);
  ASSERT_TRUE(SendTo(sender.Get(), l.port, "in the background"));
  ASSERT_EQ(ReadBytes(l.output.Get(), 17, kPatience), "in the background");
  ASSERT_EQ(kill(*command, c.sig), 0);
  const std::optional<int> status = ZombieStatus(*command, kPatience);
  EXPECT_TRUE(EndedBy(status, c.sig)) << Describe(status);
  EXPECT_TRUE(l.child.Running()) << "the parent";
}

INSTANTIATE_TEST_SUITE_P(Signals, StartedByAParentTest,
                         testing::Values(ParentCase{"TermInTheParentsGroup", false, SIGTERM},
                                         ParentCase{"TermWithInitForParent", true, SIGTERM},
                                         ParentCase{"HupWithInitForParent", true, SIGHUP}),
                         [](const testing::TestParamInfo<ParentCase>& info) {
                           return info.param.name;
                         });

// ---- Stops and continues ----

// SIGSTOP and SIGCONT, sent a few thousand times while the listener waits
// in receives and in writes to a pipe that keeps filling up: the kernel
// restarts the calls they interrupt, and every datagram it queued for the
// listener is in the output, whole and in order; each one sent is a record
// or one of the socket's drops. No empty datagrams, as in the regular
// file's account: a dropped one would count as a drop but leave no record.
TEST(StopAndContinue, NothingIsLost) {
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
  // The reader stays away now and then, so that writes wait for room.
  std::thread pauses([&] {
    for (int i = 0; i < 6; ++i) {
      reader.Pause(true);
      std::this_thread::sleep_for(milliseconds(150));
      reader.Pause(false);
      std::this_thread::sleep_for(milliseconds(150));
    }
  });
  SendPlan plan;
  plan.count = 30000;
  const Sent sent = SendStamped(l.port, stamper, plan, reader);
  pauses.join();
  storming = false;
  storm.join();
  ExpectEveryDatagramAccountedFor(reader, l.child.Pid(), sent, plan);
  EXPECT_TRUE(l.child.Running());
}

// ---- Ended in the middle of a flood ----

constexpr std::size_t kFloodSize = 1000;

// Sends kFloodSize-byte datagrams to 127.0.0.1:port in batches, as fast as
// the kernel takes them, until stop is set: the listener never waits in a
// receive, so a signal finds it in a write as often as it can.
void Flood(int port, const std::atomic<bool>& stop) {
  const UniqueFd sock = UdpSocket(AF_INET);
  sockaddr_in to = LoopbackAddress(port);
  const std::string payload = Pattern(kFloodSize, port);
  constexpr int kBatch = 32;
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  mmsghdr msgs[kBatch] = {};
  for (mmsghdr& m : msgs) {
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  while (!stop) {
    // A failure (the listener gone, its queue full) changes nothing here.
    (void)sendmmsg(sock.Get(), msgs, kBatch, 0);
  }
}

// The size of the file at fd, or 0 if it cannot be had.
std::size_t FileSize(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A write into a file that a death by the default action interrupts stops
// between two pages: the recording then ends with part of a datagram, and
// whatever splits it into records is misaligned at its end. The ending
// signals instead end the process once the write has returned, and still
// by that signal. (A pipe cannot show it: a write of up to PIPE_BUF bytes
// into a pipe is taken whole or not at all, whatever the signal does.) The
// window is a fraction of a microsecond per write, so each stop is aimed:
// the signal goes as soon as the file's size shows a write half done (or
// after 20 ms at most), and the stops are many. Against a listener killed
// by the default action about one stop in seventy-five ends mid-datagram,
// so that 400 stops almost always catch it.
TEST(EndingMidFlood, RecordingEndsOnADatagram) {
  // A wrapper takes a second or more to start: fewer stops, the same checks.
  const int stops = Wrapped() ? 6 : 400;
  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  for (int i = 0; i < stops; ++i) {
    const int sig = signals[i % 3];
    TempFile file;
    ASSERT_TRUE(file);
    FdPair output{UniqueFd(open(file.Path(), O_RDONLY | O_CLOEXEC)), file.TakeFd()};
    ASSERT_TRUE(output.read && output.write);
    Listener l = StartListener(std::move(output));
    ASSERT_GT(l.port, 0);
    std::atomic<bool> stop{false};
    std::thread flood(Flood, l.port, std::cref(stop));
    // First bytes, then up to 20 ms more, a different span each stop.
    const auto started = std::chrono::steady_clock::now();
    (void)WaitUntil([&] { return FileSize(l.output.Get()) > 0; }, kPatience,
                    std::chrono::milliseconds(1));
    const auto aim = std::chrono::steady_clock::now() + std::chrono::microseconds(i * 7919 % 20000);
    while (std::chrono::steady_clock::now() < aim && FileSize(l.output.Get()) % kFloodSize == 0) {
    }
    const int killed = kill(l.child.Pid(), sig);
    const std::optional<int> status = l.child.Wait(kPatience);
    stop = true;
    flood.join();
    ASSERT_EQ(killed, 0);
    ASSERT_TRUE(EndedBy(status, sig)) << "stop " << i << ": " << Describe(status);
    const std::size_t size = FileSize(l.output.Get());
    ASSERT_GT(size, 0u) << "stop " << i << ": nothing recorded in "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count()
                        << " ms";
    ASSERT_EQ(size % kFloodSize, 0u)
        << "stop " << i << " by " << sigabbrev_np(sig) << ": the recording of " << size
        << " bytes ends inside a datagram";
  }
}

}  // namespace
}  // namespace testing_support
