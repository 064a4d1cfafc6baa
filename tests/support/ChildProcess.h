#pragma once
// Real child processes for tests: run a program and capture its output, exit status or the signal that
// ended it. Each child leads a process group of its own, so stopping it also stops what it started.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct ProcessOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set or replace in the inherited environment
  std::vector<std::string> unsetEnv;
  std::string workingDirectory;  // empty: the caller's
  std::string stdinData;         // written to the child's stdin, which is then closed
  double timeoutSeconds = 60;    // runProcess only: the child is killed after this
};

struct ProcessResult {
  std::string out;
  std::string err;
  std::optional<int> exitCode;  // set when the child exited
  std::optional<int> signal;    // set when a signal ended it
  bool coreDumped = false;
  bool timedOut = false;  // runProcess killed it after the time-out

  bool exitedWith(int code) const { return exitCode && *exitCode == code; }
  // For assertion messages: how it ended and what it wrote.
  std::string describe() const;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, ProcessOptions options = {});
  // Kills the process group when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The result once the child has ended; empty when it still runs after the time-out.
  std::optional<ProcessResult> wait(double timeoutSeconds = 60);
  // Sends the signal to the child's whole process group.
  void signal(int sig);
  // SIGTERM to the child alone, then SIGKILL to its whole process group after the grace time; once the
  // child has ended, whatever is left of its group is killed. Answers how the child ended.
  ProcessResult stop(double graceSeconds = 10);

  std::string stdoutText() const;
  std::string stderrText() const;
  // True once the text shows up on stdout or stderr.
  bool waitForOutput(std::string_view text, double timeoutSeconds = 30) const;

 private:
  ChildProcess() = default;
  bool reap(bool block);
  // True once the child has ended (or was reaped already), leaving an ended child unreaped.
  bool endedUnreaped(bool block);
  void pumpIo();

  pid_t pid_ = -1;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  std::string stdinData_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  bool ended_ = false;
  int status_ = 0;
  std::thread io_;
};

// For a child that is meant to crash: under the address sanitizer it then dies by the signal itself, as it
// would without the sanitizer, not by the sanitizer's own report.
void leaveCrashSignalsToTheChild(ProcessOptions& options);

// Runs the program to its end (or to the time-out) and answers what happened.
ProcessResult runProcess(const std::vector<std::string>& argv, ProcessOptions options = {});

}  // namespace testsupport
