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
// At end of input prints one line of NAME=VALUE words, read by name:
// records (whole records), bad (records that failed a check), gaps
// (sequence numbers skipped), first_ns and last_ns (the CLOCK_MONOTONIC
// times of the first and last read).
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "bench/args.h"
#include "bench/monotonic.h"

namespace {

constexpr const char* kUsage = "usage: count_reader SIZE CUT [PAUSE_US]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* me = "count_reader";
  // A record holds at least its 8-byte sequence number; the pause must be
  // under a second to fit a timespec's nanoseconds.
  const auto size = NumberArg<std::size_t>(me, "SIZE", argv[1], 8, 65507);
  const auto cut = NumberArg<std::size_t>(me, "CUT", argv[2], 0, 65507);
  const auto pause_us = argc == 4 ? NumberArg(me, "PAUSE_US", argv[3], 0L, 999999L) : 0L;
  if (!size || !cut || !pause_us) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (*cut != 0 && *cut < 8) {
    std::fprintf(stderr, "count_reader: CUT must be 0 (not cut) or at least 8, not %zu\n%s", *cut,
                 kUsage);
    return 2;
  }
  const timespec pause{0, *pause_us * 1000};
  const std::size_t record = *cut != 0 && *cut < *size ? *cut : *size;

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
    if (*pause_us > 0 && n < (1 << 18)) nanosleep(&pause, nullptr);
  }
  if (held != 0) ++bad;
  std::printf("records=%llu bad=%llu gaps=%llu first_ns=%lld last_ns=%lld\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(bad),
              static_cast<unsigned long long>(gaps), static_cast<long long>(first_ns),
              static_cast<long long>(last_ns));
  return 0;
}
