// SPDX-License-Identifier: BSD-2-Clause
// count_reader: reads a receiver's standard output and checks it as the
// concatenation of udp_sender's datagrams, each cut to CUT bytes (0: not
// cut): every record whole, in order, with the right bytes.
//
// usage: receiver | count_reader SIZE CUT [PAUSE_US]
// With PAUSE_US it reads in bulk, as a consumer that works in batches: after
// a read of less than 256 KiB it sleeps that long, so a receiver rarely has
// to wake it and is measured for its own work. Without it, it blocks in
// read() and is woken by nearly every write.
// At end of input prints "<records> <bad> <gaps> <first_ns> <last_ns>":
// whole records, records that failed a check, sequence numbers skipped,
// and the CLOCK_MONOTONIC times of the first and last read.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/monotonic.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: count_reader SIZE CUT [PAUSE_US]\n");
    return 2;
  }
  const std::size_t size = std::strtoul(argv[1], nullptr, 10);
  const std::size_t cut = std::strtoul(argv[2], nullptr, 10);
  const long pause_us = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  const timespec pause{0, pause_us * 1000};
  const std::size_t record = cut != 0 && cut < size ? cut : size;

  std::vector<char> buf(1 << 20);
  std::size_t held = 0;  // bytes of a record carried over from the last read
  std::uint64_t records = 0, bad = 0, gaps = 0, last_seq = 0;
  std::int64_t first_ns = 0, last_ns = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf.data() + held, buf.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    last_ns = NowNs();
    if (first_ns == 0) first_ns = last_ns;
    const std::size_t have = held + static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + record <= have; at += record) {
      const char* r = buf.data() + at;
      std::uint64_t seq;
      std::memcpy(&seq, r, sizeof seq);
      // The last byte stands for the body: a shifted or mixed record fails.
      const bool ok =
          seq > last_seq && static_cast<unsigned char>(r[record - 1]) == (seq + record - 1) % 251;
      if (!ok) {
        ++bad;
        continue;
      }
      gaps += seq - last_seq - 1;
      last_seq = seq;
      ++records;
    }
    held = have - at;
    std::memmove(buf.data(), buf.data() + at, held);
    if (pause_us > 0 && n < (1 << 18)) nanosleep(&pause, nullptr);
  }
  if (held != 0) ++bad;
  std::printf("%llu %llu %llu %lld %lld\n", static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(bad), static_cast<unsigned long long>(gaps),
              static_cast<long long>(first_ns), static_cast<long long>(last_ns));
  return 0;
}
