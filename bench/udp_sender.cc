// SPDX-License-Identifier: BSD-2-Clause
// udp_sender: sends N stamped datagrams of S bytes to 127.0.0.1:PORT, as
// fast as sendmmsg allows or paced at R per second, for at most T seconds.
//
// usage: udp_sender PORT COUNT SIZE [RATE [SECONDS]]
// Each datagram starts with its 64-bit sequence number (from 1); every
// byte after it is (seq + offset) mod 251, so a reader can check it. Prints
// "<sent> <start_ns> <end_ns>" (CLOCK_MONOTONIC).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/monotonic.h"

namespace {

constexpr int kBatch = 64;

void Stamp(char* p, std::size_t size, std::uint64_t seq) {
  std::memcpy(p, &seq, sizeof seq);
  for (std::size_t i = sizeof seq; i < size; ++i) p[i] = static_cast<char>((seq + i) % 251);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: udp_sender PORT COUNT SIZE [RATE [SECONDS]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  const std::size_t size = std::strtoul(argv[3], nullptr, 10);
  const double rate = argc > 4 ? std::atof(argv[4]) : 0;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 60;
  if (size < 8 || size > 65507) {
    std::fprintf(stderr, "udp_sender: SIZE must be 8 to 65507\n");
    return 2;
  }
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("udp_sender");
    return 1;
  }

  std::vector<char> bufs(kBatch * size);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  const int batch = rate > 0 ? 1 : kBatch;
  const std::int64_t start = NowNs();
  const std::int64_t deadline = start + static_cast<std::int64_t>(seconds * 1e9);
  std::uint64_t sent = 0;
  while (sent < count && NowNs() < deadline) {
    if (rate > 0) {
      const std::int64_t due = start + static_cast<std::int64_t>(sent * 1e9 / rate);
      while (NowNs() < due) {
      }
    }
    const int n = static_cast<int>(std::min<std::uint64_t>(batch, count - sent));
    for (int i = 0; i < n; ++i) {
      char* p = bufs.data() + i * size;
      Stamp(p, size, sent + i + 1);
      iov[i] = {p, size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int done = sendmmsg(sock, msgs.data(), n, 0);
    if (done < 0) {
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) continue;
      std::perror("udp_sender: sendmmsg");
      return 1;
    }
    sent += done;
  }
  std::printf("%llu %lld %lld\n", static_cast<unsigned long long>(sent),
              static_cast<long long>(start), static_cast<long long>(NowNs()));
  return 0;
}
