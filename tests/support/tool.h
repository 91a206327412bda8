// SPDX-License-Identifier: BSD-2-Clause
// Tests that need an outside program (socat, strace) as a peer.
#pragma once

#include <gtest/gtest.h>

namespace testing_support {

// True if an executable named tool is on PATH.
bool ToolInstalled(const char* tool);

// True when the environment variable CI is "true", as CI sets it.
bool OnCi();

}  // namespace testing_support

// Skips the test where tool is not installed; under CI=true, where every
// such tool is installed, fails it instead, so that a test that never ran
// cannot pass for one that did.
#define QUORVANE_NEEDS_TOOL(tool)                                                   \
  do {                                                                              \
    if (!::testing_support::ToolInstalled(tool)) {                                  \
      if (::testing_support::OnCi()) FAIL() << (tool) << " not installed, CI=true"; \
      GTEST_SKIP() << (tool) << " not installed";                                   \
    }                                                                               \
  } while (false)
