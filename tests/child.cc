// SPDX-License-Identifier: BSD-2-Clause
#include "tests/child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/net.h"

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

// The group is only ever killed while its leader is not yet reaped: until
// then the leader's pid, which names the group, cannot be given to another
// process.
Child::~Child() {
  if (pid_ <= 0) return;
  // Looked at before it is killed: a child that ended by itself is the
  // likeliest cause of whatever failed, and its status says why.
  if (Reaped()) {
    if (status_ && testing::Test::HasFailure()) {
      ADD_FAILURE() << "the child (pid " << pid_ << ", " << program_
                    << ") had ended before the test left: " << Describe(status_);
    }
    return;
  }
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  (void)WaitUntil([this] { return Reaped(); }, timeout);
  return status_;
}

bool Child::Reaped() {
  if (status_) return true;
  // Looked at without reaping, so that the group can be ended first.
  siginfo_t info{};
  const int seen = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  if (seen < 0) return errno != EINTR;
  if (info.si_pid != pid_) return false;
  kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return true;
}

testing::AssertionResult Child::Running() {
  const std::optional<int> status = Wait(std::chrono::milliseconds(0));
  if (!status) return testing::AssertionSuccess() << "still running";
  return testing::AssertionFailure() << "the child had ended: " << Describe(status);
}

namespace {

testing::AssertionResult Verdict(bool as_wanted, std::optional<int> status) {
  return (as_wanted ? testing::AssertionSuccess() : testing::AssertionFailure())
         << Describe(status);
}

std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

testing::AssertionResult EndedBy(std::optional<int> status, int sig) {
  return Verdict(status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig, status);
}

testing::AssertionResult ExitedZero(std::optional<int> status) { return ExitedWith(status, 0); }

testing::AssertionResult ExitedWith(std::optional<int> status, int code) {
  return Verdict(status && WIFEXITED(*status) && WEXITSTATUS(*status) == code, status);
}

std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) {
    return "killed by " + SignalName(WTERMSIG(*status)) +
           (WCOREDUMP(*status) ? " (core dumped)" : "");
  }
  return "status " + std::to_string(*status);
}

std::optional<int> PeekStatus(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid != pid) {
    return std::nullopt;
  }
  switch (info.si_code) {
    case CLD_EXITED:
      return W_EXITCODE(info.si_status, 0);
    case CLD_KILLED:
      return W_EXITCODE(0, info.si_status);
    case CLD_DUMPED:
      return W_EXITCODE(0, info.si_status) | WCOREFLAG;
  }
  return std::nullopt;
}

ListenerOptions WithArgs(std::vector<std::string> args) {
  ListenerOptions options;
  options.args = std::move(args);
  return options;
}

ListenerOptions WithSignal(int sig, SignalStart start) {
  ListenerOptions options;
  if (start == SignalStart::kIgnored) options.spec.ignored = {sig};
  if (start == SignalStart::kBlocked) options.spec.blocked = {sig};
  return options;
}

std::string StartName(SignalStart start) {
  switch (start) {
    case SignalStart::kDefault:
      return "Default";
    case SignalStart::kIgnored:
      return "Ignored";
    case SignalStart::kBlocked:
      return "Blocked";
  }
  return "Unknown";
}

void PrintTo(SignalStart start, std::ostream* os) { *os << StartName(start); }

Listener StartListener(FdPair output, const ListenerOptions& options) {
  SpawnSpec spec = options.spec;
  if (options.tracer.empty()) {
    spec.argv = CommandLine(options.args);
  } else {
    spec.argv = options.tracer;
    spec.argv.push_back(CommandPath());
    spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
  }
  if (spec.stdout_fd == -1) spec.stdout_fd = output.write.Get();
  Listener l{std::move(output.read), Child(spec), -1};
  output.write.Reset();
  // A traced command is the tracer's child, in the same process group.
  const bool traced = !options.tracer.empty();
  (void)WaitUntil(
      [&] {
        const pid_t pid = l.child.Pid();
        const std::optional<int> port = traced ? GroupBoundUdpPort(pid) : BoundUdpPort(pid);
        if (port) l.port = *port;
        return port || !l.child.Running();
      },
      kPatience, std::chrono::milliseconds(traced ? 10 : 2));
  return l;
}

std::string CommandPath() {
  const char* other = std::getenv("QUORVANE_TEST_COMMAND");
  return other && *other ? other : QUORVANE_LISTENER_BIN;
}

std::vector<std::string> WrapperWords() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("QUORVANE_TEST_WRAPPER");
  std::istringstream split(wrapper != nullptr ? wrapper : "");
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

bool Wrapped() { return !WrapperWords().empty(); }

std::vector<std::string> CommandLine(const std::vector<std::string>& args) {
  std::vector<std::string> line = WrapperWords();
  line.push_back(CommandPath());
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

}  // namespace testing_support
