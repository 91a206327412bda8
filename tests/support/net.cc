// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds (2.7 ms gives 2) and stops at 0, since poll takes a negative
// timeout as no limit. Past the deadline, poll still looks once without blocking.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  for (;;) {
    const int ready = poll(&p, 1, MillisLeft(deadline));
    // After a signal the timeout is worked out again from the deadline, so interruptions don't
    // lengthen the wait. True can also mean a hangup or an error, which the caller's read then
    // reports.
    if (ready >= 0 || errno != EINTR) return ready > 0;
  }
}

}  // namespace

// Both ends are close-on-exec: a program started by exec gets one only through a duplicate without
// that flag. On failure both members are empty.
FdPair MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

FdPair MakeDatagramPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd UdpSocket(int family) { return UniqueFd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

bool SendTo(int sock, int port, std::string_view bytes) {
  int family = 0;
  socklen_t family_len = sizeof family;
  if (getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &family, &family_len) != 0) return false;
  const sockaddr_in four = LoopbackAddress(port);
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(static_cast<uint16_t>(port));
  six.sin6_addr = in6addr_loopback;
  const bool is_six = family == AF_INET6;
  const sockaddr* to =
      is_six ? reinterpret_cast<const sockaddr*>(&six) : reinterpret_cast<const sockaddr*>(&four);
  return sendto(sock, bytes.data(), bytes.size(), 0, to, is_six ? sizeof six : sizeof four) ==
         static_cast<ssize_t>(bytes.size());
}

int FreeUdpPort() {
  const UniqueFd sock = UdpSocket(AF_INET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back.
  // The socket closes on return, so another process may take the port before the caller uses it.
  if (bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  return ntohs(addr.sin_port);
}

std::string ReadBytes(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  char buf[65536];
  while (got.size() < n && WaitReadable(fd, deadline)) {
    // Capped at what is still missing, so bytes past n stay in a pipe or stream for the next read.
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of file or a real error ends the loop, and the bytes read so far are still returned.
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

std::optional<std::string> ReceiveOne(int fd, std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd, Clock::now() + timeout)) return std::nullopt;
  char buf[65536];
  // Doesn't block if the datagram is gone despite poll's answer, which would overrun the timeout.
  // An empty datagram gives an empty string, not nullopt.
  const ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(r));
}

std::string ReadAvailable(int fd) {
  std::string got;
  char buf[4096];
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // A hangup with nothing left to read sets no POLLIN, so it ends the loop.
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    const ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

std::string Pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // With seed 1 the bytes start 31, 38, 45. The pattern repeats every 256 bytes, and seeds 256
    // apart give the same one.
    s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed) * 31) % 256);
  }
  return s;
}

testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  // Given both ends, mismatch stops at the shorter string: "abc" against "abcd" reports offset 3.
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size()
         << "; first difference at offset " << (diff.first - got.begin());
}

}  // namespace testing_support
