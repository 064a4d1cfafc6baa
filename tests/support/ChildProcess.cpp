#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "support/Wait.h"

extern char** environ;

namespace testsupport {
namespace {

std::vector<std::string> mergedEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : options.env) {
      if (key == name) return true;
    }
    for (const auto& key : options.unsetEnv) {
      if (key == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string ProcessResult::describe() const {
  std::string how;
  if (timedOut) how = "timed out; ";
  if (exitCode) how += "exit code " + std::to_string(*exitCode);
  if (signal) how += std::string("signal ") + std::to_string(*signal) + " (" + strsignal(*signal) + ")" +
                     (coreDumped ? ", core dumped" : "");
  return how + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, ProcessOptions options) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess::start needs a program");
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  // A fresh process group, every signal at its default and none blocked: the child must not inherit
  // what the test process ignores or blocks (a crash test relies on the default actions).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = mergedEnvironment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdinFd_ = in[1];
  child->stdoutFd_ = out[0];
  child->stderrFd_ = err[0];
  child->stdinData_ = std::move(options.stdinData);
  if (child->stdinData_.empty()) {
    closeFd(child->stdinFd_);
  } else {
    fcntl(child->stdinFd_, F_SETFL, O_NONBLOCK);
  }
  child->io_ = std::thread([c = child.get()] { c->pumpIo(); });
  return child;
}

// Reads both outputs and feeds stdin until both outputs reach their end. A grandchild that keeps the
// pipes open is not waited for: once the child has ended, a quiet tenth of a second ends the reading.
void ChildProcess::pumpIo() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a child that exits early must not kill the test with SIGPIPE

  std::size_t written = 0;
  int quietRounds = 0;
  while (stdoutFd_ >= 0 || stderrFd_ >= 0) {
    pollfd fds[3];
    int n = 0;
    if (stdoutFd_ >= 0) fds[n++] = {stdoutFd_, POLLIN, 0};
    if (stderrFd_ >= 0) fds[n++] = {stderrFd_, POLLIN, 0};
    if (stdinFd_ >= 0) fds[n++] = {stdinFd_, POLLOUT, 0};
    const int ready = poll(fds, n, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      bool ended;
      {
        std::lock_guard lock(mutex_);
        ended = ended_;
      }
      if (ended && ++quietRounds >= 5) break;
      continue;
    }
    quietRounds = 0;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == stdinFd_) {
        const ssize_t w = write(stdinFd_, stdinData_.data() + written, stdinData_.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = stdinData_.size();
        if (written == stdinData_.size()) closeFd(stdinFd_);
        continue;
      }
      char buffer[8192];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r > 0) {
        std::lock_guard lock(mutex_);
        (fds[i].fd == stdoutFd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fds[i].fd == stdoutFd_ ? stdoutFd_ : stderrFd_);
      }
    }
  }
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

bool ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    ended_ = true;
    status_ = status;
  }
  return ended_;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<ProcessResult> ChildProcess::wait(double timeoutSeconds) {
  if (!waitUntil([&] { return reap(false); }, timeoutSeconds)) return std::nullopt;
  if (io_.joinable()) io_.join();
  ProcessResult result;
  std::lock_guard lock(mutex_);
  result.out = out_;
  result.err = err_;
  if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) {
    result.signal = WTERMSIG(status_);
    result.coreDumped = WCOREDUMP(status_);
  }
  return result;
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mutex_);
  if (!ended_) kill(-pid_, sig);
}

bool ChildProcess::endedUnreaped(bool block) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return true;
  }
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid_;
}

// SIGTERM goes to the child alone, as a desktop session or a user stops a program: the program stops
// what it started itself, in its own order. A signal to the whole group would also end its helpers
// underneath it: a web view's engine, for one, aborts the application when a helper process it is still
// waiting for dies before reporting.
ProcessResult ChildProcess::stop(double graceSeconds) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) kill(pid_, SIGTERM);
  }
  if (!waitUntil([&] { return endedUnreaped(false); }, graceSeconds)) {
    signal(SIGKILL);
    endedUnreaped(true);
  }
  // What it left behind in its group goes too. The child is not reaped yet, so the group's id is still
  // its own and cannot name another process's group.
  signal(SIGKILL);
  reap(true);
  return *wait(0);
}

ChildProcess::~ChildProcess() {
  if (!reap(false)) {
    signal(SIGKILL);
    reap(true);
  }
  if (io_.joinable()) io_.join();
}

std::string ChildProcess::stdoutText() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::stderrText() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::waitForOutput(std::string_view text, double timeoutSeconds) const {
  return waitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
      },
      timeoutSeconds);
}

void leaveCrashSignalsToTheChild(ProcessOptions& options) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.env.push_back({"ASAN_OPTIONS", std::string(inherited ? inherited : "") +
                                             ":handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0"
                                             ":handle_sigill=0"});
}

ProcessResult runProcess(const std::vector<std::string>& argv, ProcessOptions options) {
  const double timeout = options.timeoutSeconds;
  auto child = ChildProcess::start(argv, std::move(options));
  if (auto result = child->wait(timeout)) return *result;
  child->signal(SIGKILL);
  auto result = child->wait(30);
  if (!result) throw std::runtime_error(argv[0] + " cannot be stopped");
  result->timedOut = true;
  return *result;
}

}  // namespace testsupport
