// SPDX-License-Identifier: BSD-2-Clause
// udp_sender: sends COUNT stamped datagrams of SIZE bytes to 127.0.0.1:PORT
// as fast as sendmmsg allows.
//
// usage: udp_sender PORT COUNT SIZE
// Each datagram starts with its 64-bit sequence number (from 1); every byte
// after it is (seq + offset) mod 251, so a reader can check it. Prints
// "sent=N start_ns=T end_ns=T" (CLOCK_MONOTONIC). The driver bounds how
// long it may take.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/args.h"
#include "bench/monotonic.h"

namespace {

constexpr int kBatch = 64;

void Stamp(char* p, std::size_t size, std::uint64_t seq) {
  std::memcpy(p, &seq, sizeof seq);
  for (std::size_t i = sizeof seq; i < size; ++i) p[i] = static_cast<char>((seq + i) % 251);
}

constexpr const char* kUsage = "usage: udp_sender PORT COUNT SIZE\n";

// Sends count stamped datagrams of size bytes to port on loopback and
// prints what it sent. Returns the exit status.
int SendAll(int port, std::uint64_t count, std::size_t size) {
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
  const std::int64_t start = NowNs();
  std::uint64_t sent = 0;
  while (sent < count) {
    const int n = static_cast<int>(std::min<std::uint64_t>(kBatch, count - sent));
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
  std::printf("sent=%llu start_ns=%lld end_ns=%lld\n", static_cast<unsigned long long>(sent),
              static_cast<long long>(start), static_cast<long long>(NowNs()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* me = "udp_sender";
  // A datagram holds its 8-byte sequence number, and IPv4 carries at most
  // 65507 bytes of UDP payload.
  const auto port = NumberArg(me, "PORT", argv[1], 1, 65535);
  const auto count = NumberArg<std::uint64_t>(me, "COUNT", argv[2], 1, UINT64_MAX);
  const auto size = NumberArg<std::size_t>(me, "SIZE", argv[3], 8, 65507);
  if (!port || !count || !size) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return SendAll(*port, *count, *size);
}
