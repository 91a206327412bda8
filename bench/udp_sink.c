// SPDX-License-Identifier: BSD-2-Clause
/*
 * udp_sink: receives datagrams on a port and throws them away. It is the
 * reference for what the kernel can deliver to one receiving loop on this
 * machine: a receiver that also writes can only come close to it.
 *
 * usage: udp_sink PORT
 * On SIGTERM or SIGINT it prints "<datagrams> <last_receive_ns>" (the
 * CLOCK_MONOTONIC time of the last receive) and exits.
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
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop; /* no SA_RESTART: the receive must return */
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)atoi(argv[1]));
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
  printf("%lld %lld\n", count, last);
  return 0;
}
