// SPDX-License-Identifier: BSD-2-Clause
// Loopback sockets, pipes, bounded reads and the bytes the process tests
// send and compare.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/listener/unique_fd.h"

namespace testing_support {

using listener::UniqueFd;

struct FdPair {
  UniqueFd read;   // for a socket pair, the test's end
  UniqueFd write;  // for a socket pair, the child's end
};

FdPair MakePipe();
FdPair MakeDatagramPair();

// A UDP socket of the family (AF_INET or AF_INET6), unbound.
UniqueFd UdpSocket(int family);

// The address 127.0.0.1:port.
sockaddr_in LoopbackAddress(int port);

// Sends bytes as one datagram to port on the loopback address of sock's
// family: 127.0.0.1 for AF_INET, [::1] for AF_INET6; false if the send
// failed.
bool SendTo(int sock, int port, std::string_view bytes);

// A port that no UDP socket holds at the moment of asking.
int FreeUdpPort();

// Reads from fd until n bytes have come, end of file or the timeout.
std::string ReadBytes(int fd, std::size_t n, std::chrono::milliseconds timeout);

// Receives one datagram from fd, or nullopt if none comes within timeout.
std::optional<std::string> ReceiveOne(int fd, std::chrono::milliseconds timeout);

// Everything that can be read from fd without waiting.
std::string ReadAvailable(int fd);

// A byte pattern of length n that differs from datagram to datagram (by
// seed) and from byte to byte, so that a loss, a swap or a cut shows.
std::string Pattern(std::size_t n, int seed);

// Compares byte strings without printing them whole: the sizes and the
// first difference are what matter, and payloads can be long and binary.
testing::AssertionResult SameBytes(const std::string& got, const std::string& want);

}  // namespace testing_support
