// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/small_output.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <utility>

#include "tests/support/behaviour.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace testing_support {

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

FdPair SmallPipe(int flags) {
  FdPair pipe = MakePipe();
  if (fcntl(pipe.write.Get(), F_SETPIPE_SZ, 4096) < 0 ||
      fcntl(pipe.write.Get(), F_SETFL, flags) != 0) {
    return {};
  }
  return pipe;
}

FdPair SmallTcpPair() {
  // Rounded up by the kernel to its smallest buffers.
  const int small = 4096;
  const UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  // Set before listen(), so that the accepted socket starts with it.
  if (!server || setsockopt(server.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      bind(server.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(server.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      listen(server.Get(), 1) != 0) {
    return {};
  }
  // Small segments as well: a write that meets the full buffer in the
  // middle of a segment is then cut short rather than refused whole.
  const int segment = 100;
  UniqueFd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client || setsockopt(client.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
      setsockopt(client.Get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0 ||
      connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !SetNonBlocking(client.Get())) {
    return {};
  }
  UniqueFd reader(accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!reader) return {};
  return {std::move(reader), std::move(client)};
}

FdPair SmallUnixPair(int type, bool non_blocking) {
  int fds[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return {};
  FdPair out{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int small = 4096;
  if (setsockopt(out.write.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0 ||
      (non_blocking && !SetNonBlocking(out.write.Get()))) {
    return {};
  }
  return out;
}

std::optional<std::string> FillOutput(pid_t pid, int port, std::size_t size) {
  const UniqueFd sender = UdpSocket(AF_INET);
  std::string sent;
  const auto give_up_at = std::chrono::steady_clock::now() + 3 * kPatience;
  for (int i = 0; std::chrono::steady_clock::now() < give_up_at; ++i) {
    const std::string payload = Pattern(size, i);
    if (!SendTo(sender.Get(), port, payload)) return std::nullopt;
    sent += payload;
    // Still queued after a while: a full output, or a listener that the
    // machine has not run yet, which a second look a second later tells.
    if (!WaitForEmptyQueue(pid, std::chrono::milliseconds(300))) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (ReceiveQueueBytes(pid).value_or(0) > 0) return sent;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FillUntilWaiting(pid_t pid, int port) {
  const UniqueFd sender = UdpSocket(AF_INET);
  std::string sent;
  const auto give_up_at = std::chrono::steady_clock::now() + 3 * kPatience;
  for (int i = 0; std::chrono::steady_clock::now() < give_up_at; ++i) {
    const std::string payload = Pattern(1000, i);
    if (!SendTo(sender.Get(), port, payload) || !WaitForEmptyQueue(pid, kPatience)) {
      return std::nullopt;
    }
    sent += payload;
    // Taken; the next one goes only once this one is written, with the
    // listener back in its receive. One sent while the listener was still
    // on its way to poll (slow on a loaded machine) would stay queued
    // behind the datagram it holds until the output is read.
    const std::optional<WaitingFor> next = WaitUntilWaiting(pid, kPatience);
    if (!next) return std::nullopt;
    if (*next == WaitingFor::kRoom) return sent;
  }
  return std::nullopt;
}

}  // namespace testing_support
