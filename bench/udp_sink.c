// SPDX-License-Identifier: BSD-2-Clause
/*
 * udp_sink: receives datagrams on a port and throws them away. It is the
 * reference for what the kernel can deliver to one receiving loop on this
 * machine: a receiver that also writes can only come close to it.
 *
 * usage: udp_sink PORT
 * On SIGTERM or SIGINT it prints "records=N last_ns=T" (the datagrams
 * received, and the CLOCK_MONOTONIC time of the last receive) and exits.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;

static void on_stop(int sig) {
  (void)sig;
  stop = 1;
}

/* Reads a port from 1 to 65535 written in decimal digits alone; returns 0
 * for anything else, so that a typo is refused rather than read as port 0
 * (any free port) or as part of itself. */
static unsigned short parse_port(const char *text) {
  size_t len = strlen(text);
  if (len == 0 || len > 5 || strspn(text, "0123456789") != len) return 0;
  unsigned long value = strtoul(text, NULL, 10);
  return value <= 65535 ? (unsigned short)value : 0;
}

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: udp_sink PORT\n");
    return 2;
  }
  unsigned short port = parse_port(argv[1]);
  if (port == 0) {
    fprintf(stderr,
            "udp_sink: PORT must be a whole number from 1 to 65535, not '%s'\n"
            "usage: udp_sink PORT\n",
            argv[1]);
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop; /* no SA_RESTART: the receive must return */
  if (sigaction(SIGTERM, &sa, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0) {
    perror("udp_sink: sigaction");
    return 1;
  }

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (sock < 0 || bind(sock, (struct sockaddr *)&addr, sizeof addr) != 0) {
    perror("udp_sink");
    return 1;
  }
  static char buf[1024];
  long long count = 0;
  long long last = 0;
  while (!stop) {
    ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n >= 0) {
      ++count;
      last = now_ns();
    } else if (errno != EINTR) {
      perror("udp_sink: recv");
      return 1;
    }
  }
  printf("records=%lld last_ns=%lld\n", count, last);
  return 0;
}
