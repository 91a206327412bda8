// SPDX-License-Identifier: BSD-2-Clause
// What /proc shows of a child process: its CPU time, sleep, signal
// dispositions, descriptors and UDP socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// ---- CPU and sleep ----

// User plus system CPU time of process pid, in clock ticks.
long CpuTicks(pid_t pid);

// Times process pid went to sleep of its own accord (voluntary context
// switches): each wait it ends is one wake-up.
long WakeUps(pid_t pid);

// The state letter of process pid from /proc/PID/stat (R, S, D, T, t, Z,
// X...), or '\0' once it is gone.
char ProcessState(pid_t pid);

// Watches process pid for `span` while it should be waiting. Fails if it
// used a twentieth of that span or more in CPU time, or woke up more than
// twice plus five times a second: a waiting listener sleeps in one call.
// Fails too if at any look it had ended (a zombie, or gone) or was stopped
// (by a signal, or by a tracer): those use no CPU either, yet wait for
// nothing.
testing::AssertionResult SleepsThrough(pid_t pid, std::chrono::milliseconds span);

// True while process pid is inside nanosleep(2) or clock_nanosleep(2), by
// the numbers of the ABI it runs (see tests/abi.h); never for an ABI the
// tests do not know.
bool InSleep(pid_t pid);

// What a listener that has taken a datagram goes on to wait for: room in
// its output (in poll), or the next datagram (in its receive).
enum class WaitingFor { kRoom, kDatagram };

// Waits until process pid is inside poll or its receive, and says which;
// nullopt on timeout.
std::optional<WaitingFor> WaitUntilWaiting(pid_t pid, std::chrono::milliseconds timeout);

// ---- Signals ----

// True if process pid ignores signal sig (SigIgn of /proc/PID/status):
// only a disposition shows whether a blocked signal would do anything once
// unblocked, as it stays pending either way.
bool Ignores(pid_t pid, int sig);

// ---- Descriptors ----

// The open flags (with O_CLOEXEC) of descriptor fd in process pid, or -1.
long FdFlags(pid_t pid, int fd);

// The descriptors that process pid has open, by number, with their targets.
std::vector<std::pair<int, std::string>> OpenFds(pid_t pid);

// ---- The bound UDP socket ----

// The local port of the UDP socket that process pid holds, once it is bound.
std::optional<int> BoundUdpPort(pid_t pid);

// The descriptor of process pid's bound UDP socket, or -1.
int BoundUdpSocketFd(pid_t pid);

// Bytes queued on process pid's bound UDP socket, not yet received by it.
std::optional<long> ReceiveQueueBytes(pid_t pid);

// Datagrams the kernel dropped for process pid's bound UDP socket because
// its receive queue was full (empty ones included).
std::optional<unsigned long> SocketDrops(pid_t pid);

// The port of a bound UDP socket that some process of process group pgid
// holds, or nullopt: for a command that strace or unshare started.
std::optional<int> GroupBoundUdpPort(pid_t pgid);

// The process of process group pgid that holds a bound UDP socket, or
// nullopt: the command itself, when another program started it.
std::optional<pid_t> GroupUdpHolder(pid_t pgid);

// Waits until process pid's bound UDP socket has nothing queued; false on
// timeout.
bool WaitForEmptyQueue(pid_t pid, std::chrono::milliseconds timeout);

// Write calls that process pid has made (syscw of /proc/PID/io), or -1.
long WriteCalls(pid_t pid);

}  // namespace testing_support
