// SPDX-License-Identifier: BSD-2-Clause
// The clock that every bench tool and the driver stamp times with, so that
// their figures can be subtracted from one another.
#pragma once

#include <time.h>

#include <cstdint>

inline std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
