// SPDX-License-Identifier: BSD-2-Clause
// The system-call conventions of the program that a test looks at. A
// 32-bit x86 program on a 64-bit kernel makes its calls by other numbers
// (in /proc/PID/syscall) and sometimes through other calls (strace names
// them) than the tests' own 64-bit build, so checks that read either must
// know which one the program uses.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

enum class Abi {
  kNative,   // the same as the tests' own build
  kI386,     // a 32-bit x86 program on an x86-64 kernel
  kUnknown,  // anything else: the checks below do not apply
};

// The ABI of the ELF executable at path, from its class and machine.
Abi ExecutableAbi(const std::string& path);

// The ABI of the program that process pid runs (under qemu-user, qemu's).
Abi ProcessAbi(pid_t pid);

// A name for messages: "native", "i386" or "unknown".
std::string AbiName(Abi abi);

// How a program of one ABI makes the calls that the checks look for.
struct AbiCalls {
  // The numbers that /proc/PID/syscall shows while it waits in poll(2), or
  // sleeps in nanosleep(2).
  std::vector<long> poll;
  std::vector<long> sleep;
  // The name strace gives the call that recv(2) makes: "recvfrom" on
  // x86-64, "recv" (through socketcall) on i386.
  std::string receive;
  // The numbers that /proc/PID/syscall shows while it waits in recv(2).
  std::vector<long> receiving;
};

// The calls of abi; all empty for kUnknown.
AbiCalls CallsOf(Abi abi);

// The i386 calls, from that ABI's own header (empty off x86-64).
AbiCalls I386Calls();

}  // namespace testing_support

// Skips the test, saying why, when its checks of system calls do not know
// the ABI of the program they would look at.
#define QUORVANE_NEEDS_KNOWN_ABI(abi)                                                  \
  do {                                                                                 \
    if ((abi) == ::testing_support::Abi::kUnknown)                                     \
      GTEST_SKIP() << "system calls of an ABI these checks do not know (neither this " \
                      "build's nor i386)";                                             \
  } while (false)
