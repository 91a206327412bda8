// SPDX-License-Identifier: BSD-2-Clause
// The command under test: which build of it, what runs it, and the lines
// it writes when it does not start.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

inline const std::string kUsage = "usage: quorvane_listener <udpport>\n";
inline const std::string kBadPort = "please provide a valid udpport\n";
inline const std::string kStartError = "error starting udp server\n";

// The path of the command under test: this tree's build, or the one that
// QUORVANE_TEST_COMMAND names (another architecture's build, say).
std::string CommandPath();

// The words of QUORVANE_TEST_WRAPPER (valgrind or qemu-user with their
// options, say), put before the command; empty or unset, there are none.
std::vector<std::string> WrapperWords();

// True when a wrapper runs the command: then the process that the tests
// see is the wrapper's, with its own descriptors, system calls and signal
// dispositions.
bool Wrapped();

// CommandPath() with args, and the wrapper's words put before it.
std::vector<std::string> CommandLine(const std::vector<std::string>& args);

}  // namespace testing_support
