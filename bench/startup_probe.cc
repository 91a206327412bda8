// SPDX-License-Identifier: BSD-2-Clause
// startup_probe: how long a receiver takes from being spawned to holding
// its UDP port, as seen in /proc/net/udp.
//
// usage: startup_probe REPS COMMAND [ARG ...]
// An argument "{port}" is replaced by a free port, new for each start.
// Prints "median_us=M min_us=M max_us=M", in microseconds. Fails if a
// start ends, or has not bound its port after 10 seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/args.h"
#include "bench/monotonic.h"

extern char** environ;

namespace {

// Returns a UDP port that is free now, or -1.
int FreePort() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  const bool named = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(s);
  return named ? ntohs(addr.sin_port) : -1;
}

// True once a socket bound to port on the wildcard address is listed.
bool PortBound(int table, int port) {
  static char buf[1 << 20];
  const ssize_t n = pread(table, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, " 00000000:%04X ", port);
  return std::string_view(buf, static_cast<std::size_t>(n)).find(wanted) != std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: startup_probe REPS COMMAND [ARG ...]\n";
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::optional<int> reps = NumberArg("startup_probe", "REPS", argv[1], 1, 100000);
  if (!reps) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  std::vector<double> micros;
  for (int rep = 0; rep < *reps; ++rep) {
    const int port = FreePort();
    if (port < 0) {
      std::perror("startup_probe: no free port");
      return 1;
    }
    std::vector<std::string> words(argv + 2, argv + argc);
    for (std::string& w : words) {
      const std::size_t at = w.find("{port}");
      if (at != std::string::npos) w.replace(at, 6, std::to_string(port));
    }
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    const int table = open("/proc/net/udp", O_RDONLY | O_CLOEXEC);
    if (table < 0) {
      std::perror("startup_probe: /proc/net/udp");
      return 1;
    }

    pid_t pid;
    const std::int64_t start = NowNs();
    const int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    if (spawn_error != 0) {
      std::fprintf(stderr, "startup_probe: cannot start %s: %s\n", args[0],
                   std::strerror(spawn_error));
      return 1;
    }
    const std::int64_t deadline = start + 10'000'000'000LL;
    // A short sleep between looks leaves the processor to the receiver.
    const timespec nap{0, 20000};
    bool bound = false;
    bool ended = false;
    while (!(bound = PortBound(table, port)) && NowNs() < deadline) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        break;
      }
      nanosleep(&nap, nullptr);
    }
    micros.push_back((NowNs() - start) / 1e3);
    close(table);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    } else {
      std::fprintf(stderr, "startup_probe: %s ended before binding port %d\n", args[0], port);
      return 1;
    }
    if (!bound) {
      std::fprintf(stderr, "startup_probe: %s did not bind port %d within 10 s\n", args[0], port);
      return 1;
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("median_us=%.1f min_us=%.1f max_us=%.1f\n", micros[micros.size() / 2], micros.front(),
              micros.back());
  return 0;
}
