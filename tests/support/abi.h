// SPDX-License-Identifier: BSD-2-Clause
// The system-call conventions of the program that a test looks at. The
// checks that read a program's system calls (the numbers in
// /proc/PID/syscall, the names strace gives them) know those of the tests'
// own build alone. A program of another ABI, such as a 32-bit x86 build
// run on this 64-bit kernel, makes its calls by other numbers and through
// other calls, so those checks skip it rather than misread it; the same
// code is checked in the tests' own build.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

// True if the ELF executable at path is of the tests' own build's ABI,
// from its class and machine; false for any other, or for no ELF file.
bool IsNativeExecutable(const std::string& path);

// True if the program that process pid runs (under qemu-user, qemu) is.
bool IsNativeProcess(pid_t pid);

// How the program of process pid makes the calls that the checks look
// for: the numbers that /proc/PID/syscall shows while it waits in poll(2),
// sleeps in nanosleep(2), or waits in recv(2). All empty for a program of
// another ABI, whose numbers the checks do not know.
struct AbiCalls {
  std::vector<long> poll;
  std::vector<long> sleep;
  std::vector<long> receiving;
};
AbiCalls CallsOf(pid_t pid);

}  // namespace testing_support

// Skips the test, saying why, unless native (IsNativeExecutable or
// IsNativeProcess of the program its checks of system calls look at).
#define QUORVANE_NEEDS_KNOWN_ABI(native)                                   \
  do {                                                                     \
    if (!(native))                                                         \
      GTEST_SKIP() << "a program of another ABI than this build's, whose " \
                      "system calls these checks do not know";             \
  } while (false)
