// SPDX-License-Identifier: BSD-2-Clause
// Outputs that a reader who stays away fills after a few datagrams.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/net.h"

namespace testing_support {

// Sets O_NONBLOCK on fd; false on failure.
bool SetNonBlocking(int fd);

// A pipe that holds a single page, so that a reader who stays away fills
// it at once; flags (O_NONBLOCK, say) are set on its write end. Empty ends
// on failure.
FdPair SmallPipe(int flags);

// A connected loopback TCP pair with the smallest buffers and small
// segments, its write end non-blocking. Once full, a write to it is cut
// short. Empty ends on failure.
FdPair SmallTcpPair();

// A Unix socket pair of the type (SOCK_STREAM, SOCK_SEQPACKET, SOCK_DGRAM)
// whose write end has the smallest send buffer, non-blocking if asked.
// Empty ends on failure.
FdPair SmallUnixPair(int type, bool non_blocking);

// Sends size-byte datagrams to the listener pid at port until one stays
// in its receive queue: the listener is then waiting for its output.
// Returns the bytes sent, or nullopt if the output never filled within
// three times kPatience.
std::optional<std::string> FillOutput(pid_t pid, int port, std::size_t size);

// Sends 1000-byte datagrams one at a time, each once the listener has
// taken the last and wrote it, until it waits in poll for room: the output
// is full and nothing is left queued, so that every datagram sent reaches
// the output once it is read. Returns the bytes sent, or nullopt if the
// listener stopped taking them or never waited within three times
// kPatience.
std::optional<std::string> FillUntilWaiting(pid_t pid, int port);

}  // namespace testing_support
