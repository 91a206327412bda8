// SPDX-License-Identifier: BSD-2-Clause
// How the command ends: by SIGINT, SIGTERM or SIGHUP from outside, and by
// SIGPIPE when the reader of standard output has gone, each as a death by
// that signal.
#pragma once

namespace listener {

// Sets the signal state that the command runs with; called once, first.
// SIGINT, SIGTERM and SIGHUP get a handler that ends the process by the
// same signal, and are unblocked only once it is set, so that one sent
// while a parent kept them blocked is not lost; one that was started
// ignored stays ignored, as nohup and background jobs rely on. A SIGPIPE
// that another process sends is ignored: only a gone reader ends the
// process that way. Cannot fail with these arguments; if a call did, that
// signal would keep the state it was started with.
void SetUpSignals();

// Ends the process by sig with its default action, whatever the
// disposition and mask it runs with. The init of a PID namespace (a
// container's first process) cannot die that way, since the kernel drops
// the signal; it exits with status 128 + sig instead, which is how shells
// and container runtimes report that death. Safe in a signal handler.
[[noreturn]] void DieOf(int sig);

}  // namespace listener
