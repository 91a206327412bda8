// SPDX-License-Identifier: BSD-2-Clause
// The datagram listener: copies every UDP datagram that reaches one IPv4
// port to standard output, raw and in order of arrival.
#pragma once

#include <cstdint>

namespace listener {

// Opens port on all IPv4 addresses and writes the payload of each datagram
// that arrives there, cut to its first 1024 bytes, to standard output.
// Never returns once the port is open; returns only after reporting on
// standard output that the port could not be opened.
void RunListener(std::int64_t port);

}  // namespace listener
