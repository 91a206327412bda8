// SPDX-License-Identifier: BSD-2-Clause
#include "tests/support/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "tests/support/wait.h"
#include "tests/support/wait_status.h"

namespace testing_support {
namespace {

// The signals whose state a test sets; every other one is left default.
constexpr int kTracked[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// In the forked child: makes descriptor `to` refer to `from`, or closes it
// when from is kClosed.
void PlaceStream(int from, int to) {
  if (from == kClosed) {
    close(to);
  } else if (dup2(from, to) < 0) {
    _exit(126);
  }
}

// In the forked child: a close-on-exec copy of fd above the standard
// streams, so that placing one stream cannot overwrite another's source.
int MoveHigh(int fd, int dev_null) {
  if (fd == kClosed) return kClosed;
  return fcntl(fd < 0 ? dev_null : fd, F_DUPFD_CLOEXEC, 64);
}

bool Contains(const std::vector<int>& set, int sig) {
  for (int s : set) {
    if (s == sig) return true;
  }
  return false;
}

}  // namespace

Child::Child(const SpawnSpec& spec) : program_(spec.argv.empty() ? "" : spec.argv.front()) {
  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ != 0) {
    // Also made here, so that the group exists whichever of the two runs
    // first; this fails (harmlessly) once the child has made it and exec'd.
    if (pid_ > 0) (void)setpgid(pid_, pid_);
    return;
  }

  // Child: only async-signal-safe calls from here to exec.
  if (setpgid(0, 0) != 0) _exit(126);
  const int dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int in = MoveHigh(spec.stdin_fd, dev_null);
  const int out = MoveHigh(spec.stdout_fd, dev_null);
  const int err = MoveHigh(spec.stderr_fd, dev_null);
  PlaceStream(in, STDIN_FILENO);
  PlaceStream(out, STDOUT_FILENO);
  PlaceStream(err, STDERR_FILENO);
  // Whatever the test runner itself inherited stays out of the child.
  close_range(STDERR_FILENO + 1, ~0U, 0);
  for (int sig : kTracked) {
    struct sigaction action {};
    action.sa_handler = Contains(spec.ignored, sig) ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : spec.blocked) sigaddset(&mask, sig);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  if (spec.fd_limit != 0) {
    const rlimit limit{.rlim_cur = spec.fd_limit, .rlim_max = spec.fd_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

// Ends whatever is left of the group, then reaps the child: the group is
// only ever killed while its leader is not yet reaped, since until then
// the leader's pid, which names the group, cannot be given to another
// process.
void Child::EndGroupAndReap() {
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

Child::~Child() {
  // Reaped already, with its group ended, once the test has seen the end
  // (it waited for it, or asked whether the child ran): that end was the
  // test's to judge, a signal that it sent among them.
  if (pid_ <= 0 || status_) return;
  // Looked at before it is killed: a child that ended by itself while the
  // test looked elsewhere is the likeliest cause of whatever failed, and
  // its status says why.
  const std::optional<int> ended = PeekStatus(pid_);
  EndGroupAndReap();
  if (ended && testing::Test::HasFailure()) {
    ADD_FAILURE() << "the child (pid " << pid_ << ", " << program_
                  << ") had ended, unseen by the test: " << Describe(ended);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  (void)WaitUntil([this] { return Reaped(); }, timeout);
  return status_;
}

bool Child::Reaped() {
  if (status_) return true;
  // Looked at without reaping, so that the group can be ended first.
  if (!PeekStatus(pid_)) return false;
  EndGroupAndReap();
  return true;
}

testing::AssertionResult Child::Running() {
  const std::optional<int> status = Wait(std::chrono::milliseconds(0));
  if (!status) return testing::AssertionSuccess() << "still running";
  return testing::AssertionFailure() << "the child had ended: " << Describe(status);
}

}  // namespace testing_support
