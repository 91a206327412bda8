// SPDX-License-Identifier: BSD-2-Clause
// What /proc shows of a child process at one look: its CPU time, state,
// current system call, signal dispositions, descriptors and UDP socket.
// What it does over time is judged in tests/support/behaviour.h.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// ---- CPU, state and system call ----

// User plus system CPU time of process pid, in clock ticks.
long CpuTicks(pid_t pid);

// Times process pid went to sleep of its own accord (voluntary context
// switches): each wait it ends is one wake-up.
long WakeUps(pid_t pid);

// The state letter of process pid from /proc/PID/stat (R, S, D, T, t, Z,
// X...), or '\0' once it is gone.
char ProcessState(pid_t pid);

// The wait status that process pid, a zombie, holds for its parent to reap
// (exit_code of /proc/PID/stat), or -1 while it runs or once it is gone.
int ZombieWaitStatus(pid_t pid);

// The number of the system call that process pid is blocked in, by the
// ABI it runs (tests/support/abi.h), or -1 while it runs or once it is gone.
long CurrentSyscall(pid_t pid);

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

// Write calls that process pid has made (syscw of /proc/PID/io), or -1.
long WriteCalls(pid_t pid);

}  // namespace testing_support
