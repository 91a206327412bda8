// SPDX-License-Identifier: BSD-2-Clause
#include "tests/small_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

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

}  // namespace testing_support
