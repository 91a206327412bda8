// SPDX-License-Identifier: BSD-2-Clause
#include "pkg/listener/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include "pkg/listener/output.h"
#include "pkg/listener/unique_fd.h"

namespace listener {
namespace {

// Bytes of each datagram that are kept; the rest of a longer one is dropped.
constexpr std::size_t kDatagramCut = 1024;

constexpr std::string_view kStartError = "error starting udp server\n";

// Returns an IPv4 datagram socket bound to port on every local address, or
// an empty holder if any step fails. Only SO_BROADCAST is set: without
// address or port reuse, a port that another socket holds cannot be opened.
UniqueFd OpenUdpPort(std::int64_t port) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    return {};
  }
  const int on = 1;
  if (setsockopt(sock.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return {};
  }
  // Checked on the whole value: cut to 16 bits, 2^32 + 80 would open port 80.
  if (port < 0 || port > 65535) {
    return {};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {};
  }
  return sock;
}

// Receives one datagram into buf and returns how many bytes it placed there.
// A failed receive counts as an empty datagram; the sender is not asked for.
// A failure cannot repeat without end, which would spin the copy loop: the
// socket is this function's own, open and valid, so what is left are
// errors that the kernel reports once and then clears (a pending socket
// error such as ECONNABORTED after `ss -K`) and passing shortages (ENOMEM).
std::size_t ReceiveDatagram(int sock, char* buf, std::size_t cap) {
  for (;;) {
    const ssize_t n = recv(sock, buf, cap, 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return 0;
    }
  }
}

// Copies datagrams from sock to standard output, one write per datagram,
// without end. An empty datagram still gets its (empty) write, so that a
// datagram socket on standard output sees every datagram.
[[noreturn]] void CopyDatagrams(int sock) {
  std::array<char, kDatagramCut> buf{};
  for (;;) {
    const std::size_t n = ReceiveDatagram(sock, buf.data(), buf.size());
    WriteStdout(std::string_view(buf.data(), n));
  }
}

}  // namespace

void RunListener(std::int64_t port) {
  const UniqueFd sock = OpenUdpPort(port);
  if (!sock) {
    WriteStdout(kStartError);
    return;
  }
  CopyDatagrams(sock.Get());
}

}  // namespace listener
