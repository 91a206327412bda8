// SPDX-License-Identifier: BSD-2-Clause
// What a child's wait status says: checks that fail with how it did end,
// so that a test need not say it, and the status of one not yet reaped.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace testing_support {

// A wait status, or nullopt while the child still runs.
testing::AssertionResult EndedBy(std::optional<int> status, int sig);
testing::AssertionResult ExitedZero(std::optional<int> status);
testing::AssertionResult ExitedWith(std::optional<int> status, int code);

// "still running", "exit 3", "killed by SIGKILL", "killed by SIGABRT (core
// dumped)".
std::string Describe(std::optional<int> status);

// The wait status of process pid, a child of this process, once it has
// ended, without reaping it: nullopt while it runs, and for a process that
// is no child of this one (a traced command, a namespace's init).
std::optional<int> PeekStatus(pid_t pid);

}  // namespace testing_support
