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

enum class Abi {
  kNative,   // the same as the tests' own build
  kUnknown,  // any other: the checks below do not apply
};

// The ABI of the ELF executable at path, from its class and machine.
Abi ExecutableAbi(const std::string& path);

// The ABI of the program that process pid runs (under qemu-user, qemu's).
Abi ProcessAbi(pid_t pid);

// A name for messages: "native" or "unknown".
std::string AbiName(Abi abi);

// How a program of one ABI makes the calls that the checks look for: the
// numbers that /proc/PID/syscall shows while it waits in poll(2), sleeps
// in nanosleep(2), or waits in recv(2).
struct AbiCalls {
  std::vector<long> poll;
  std::vector<long> sleep;
  std::vector<long> receiving;
};

// The calls of abi; all empty for kUnknown.
AbiCalls CallsOf(Abi abi);

}  // namespace testing_support

// Skips the test, saying why, when its checks of system calls do not know
// the ABI of the program they would look at.
#define QUORVANE_NEEDS_KNOWN_ABI(abi)                                      \
  do {                                                                     \
    if ((abi) == ::testing_support::Abi::kUnknown)                         \
      GTEST_SKIP() << "a program of another ABI than this build's, whose " \
                      "system calls these checks do not know";             \
  } while (false)
