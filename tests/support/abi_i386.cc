// SPDX-License-Identifier: BSD-2-Clause
// The i386 system-call numbers, in a file of their own: <asm/unistd_32.h>
// gives them the same names as <sys/syscall.h> gives the native ones.
#include "tests/support/abi.h"

#if defined(__x86_64__)
#include <asm/unistd_32.h>
#endif

namespace testing_support {

AbiCalls I386Calls() {
#if defined(__x86_64__)
  return {{__NR_poll, __NR_ppoll, __NR_ppoll_time64},
          {__NR_nanosleep, __NR_clock_nanosleep, __NR_clock_nanosleep_time64},
          "recv",
          {__NR_socketcall, __NR_recvfrom}};
#else
  return {};
#endif
}

}  // namespace testing_support
