// SPDX-License-Identifier: BSD-2-Clause
// Descriptors: the listener holds one close-on-exec IPv4 datagram socket
// and nothing else of its own, and opens its port and receives on it
// whatever standard stream was closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/behaviour.h"
#include "tests/support/command.h"
#include "tests/support/listener.h"
#include "tests/support/net.h"
#include "tests/support/proc.h"
#include "tests/support/spawn.h"
#include "tests/support/wait.h"

namespace testing_support {
namespace {

int GetIntOption(int sock, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(sock, level, name, &value, &len) != 0) return -1;
  return value;
}

// Exactly one socket, close-on-exec, IPv4 datagram, with SO_BROADCAST on
// and no address or port reuse; no other descriptor but the standard
// streams. The sanitizer runtimes keep none once main has started.
TEST(Descriptors, OneCloseOnExecBroadcastSocket) {
  if (Wrapped()) GTEST_SKIP() << "wrapper's own fds";
  Listener l = StartListener();
  ASSERT_GT(l.port, 0);
  const int sock_fd = BoundUdpSocketFd(l.child.Pid());
  ASSERT_GT(sock_fd, STDERR_FILENO);
  std::vector<std::string> others;
  for (const auto& [fd, target] : OpenFds(l.child.Pid())) {
    if (fd <= STDERR_FILENO || fd == sock_fd) continue;
    others.push_back(std::to_string(fd) + " -> " + target);
  }
  EXPECT_TRUE(others.empty()) << "unexpected descriptor " << testing::PrintToString(others);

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

// A limit of 3 descriptors with a standard stream closed leaves the
// AddressSanitizer runtime one free slot at start-up, where it parks
// /proc/self/cmdline, and it spins without ever reaching main. The
// sanitizer presets build this tree's command with the test's own flags,
// so a test built with the sanitizer starts a command built with it too;
// a build that QUORVANE_TEST_COMMAND names instead is taken to be alike.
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

// Started with standard output closed, the listener still opens its port
// (its socket then takes descriptor 1, where each write fails at once:
// an unconnected datagram socket has nowhere to send), keeps receiving,
// writes nowhere, and stays idle between datagrams, under the descriptor
// limit it inherits as under a limit of 3.
class ClosedStandardOutputTest : public testing::TestWithParam<rlim_t> {};

TEST_P(ClosedStandardOutputTest, ReceivesAndStaysIdle) {
  // valgrind opens its log on the free descriptor 1 and would take the output.
  if (Wrapped()) GTEST_SKIP() << "wrapper's own fds";
  if (GetParam() != 0 && BuiltWithAddressSanitizer()) GTEST_SKIP() << "sanitizer runtime's fds";
  ListenerOptions options;
  options.spec.stdout_fd = kClosed;
  options.spec.fd_limit = GetParam();
  Listener l = StartListener(FdPair{}, options);
  ASSERT_GT(l.port, 0);
  const UniqueFd sender = UdpSocket(AF_INET);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(SendTo(sender.Get(), l.port, Pattern(100, i)));
  EXPECT_TRUE(WaitForEmptyQueue(l.child.Pid(), kPatience)) << "stopped receiving";
  EXPECT_TRUE(SleepsThrough(l.child.Pid(), std::chrono::milliseconds(500)));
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
  if (Wrapped()) GTEST_SKIP() << "wrapper's own fds";
  if (BuiltWithAddressSanitizer()) GTEST_SKIP() << "sanitizer runtime's fds";
  ListenerOptions options;
  (GetParam() == STDIN_FILENO ? options.spec.stdin_fd : options.spec.stderr_fd) = kClosed;
  options.spec.fd_limit = 3;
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
