// SPDX-License-Identifier: BSD-2-Clause
#include "pkg/listener/signals.h"

#include <signal.h>
#include <unistd.h>

namespace listener {
namespace {

// The kernel runs a handler only on the way back from a system call, never
// inside one, so a write that was copying a datagram into a file has
// returned whole by then. A death by the default action is carried out
// inside the write instead, which then stops between two pages of the
// file and leaves the recording ending with part of a datagram.
extern "C" void EndBySignal(int sig) { DieOf(sig); }

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndingSignals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int sig : kEndingSignals) {
    sigaddset(&ending, sig);
  }
  return ending;
}

}  // namespace

void SetUpSignals() {
  const sigset_t ending = EndingSignals();
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction end {};
    end.sa_handler = EndBySignal;
    // While one handler runs the others stay blocked, so the signal whose
    // handler runs first decides how the process ends: the first to arrive,
    // or, of several pending at once (sent while the parent kept them
    // blocked), the lowest-numbered: SIGHUP, then SIGINT, then SIGTERM.
    end.sa_mask = ending;
    (void)sigaction(sig, &end, nullptr);
  }
  (void)sigprocmask(SIG_UNBLOCK, &ending, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &ignore, nullptr);
}

void DieOf(int sig) {
  // The namespace's init is not asked to die: the kernel would drop the
  // signal, and a wrapper that carries out default actions itself (an
  // emulator, valgrind) would then fail in its own way.
  if (getpid() != 1) {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    if (sigaction(sig, &fatal, nullptr) == 0 && sigprocmask(SIG_UNBLOCK, &only, nullptr) == 0) {
      (void)raise(sig);
    }
  }
  // Still here: the namespace's init, or a disposition that could not be
  // set (which these signals never refuse).
  _exit(128 + sig);
}

}  // namespace listener
