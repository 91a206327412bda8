// SPDX-License-Identifier: BSD-2-Clause
// Outputs that a reader who stays away fills after a few datagrams.
#pragma once

#include "tests/net.h"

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

}  // namespace testing_support
