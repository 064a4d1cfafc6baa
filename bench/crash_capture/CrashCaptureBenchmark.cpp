// The cost of a fatal crash with the capture installed: a child process that sets up, parks three
// threads and dies of a null write while the crash thread records every thread, against the same child
// ending normally after the same set-up, and against the same crash with nothing installed. No core file
// is written in any of them.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "RatioReporter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void runChild(benchmark::State& state, const char* kind, int expectedSignal) {
  char pattern[] = "/tmp/bench-crash-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  const std::string report = (dir / "report").string(), root = (dir / "root").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    fs::create_directories(report);
    fs::create_directories(root);
    state.ResumeTiming();
    std::string program = FATAL_CHILD;
    char* argv[] = {program.data(), const_cast<char*>(kind), const_cast<char*>(report.c_str()),
                    const_cast<char*>(root.c_str()), const_cast<char*>("no-core"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, FATAL_CHILD, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const bool asExpected = expectedSignal == 0 ? (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                                                : (WIFSIGNALED(status) && WTERMSIG(status) == expectedSignal);
    if (!asExpected) {
      state.SkipWithError("the child did not end as expected");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  fs::remove_all(dir);
}

void BM_CrashWithCapture(benchmark::State& state) { runChild(state, "null-write", SIGSEGV); }
void BM_NormalExit(benchmark::State& state) { runChild(state, "exit", 0); }
void BM_CrashWithoutCapture(benchmark::State& state) { runChild(state, "bare-null-write", SIGSEGV); }

BENCHMARK(BM_CrashWithCapture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NormalExit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrashWithoutCapture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::runWithRatios(argc, argv, "fatal crash capture (whole child run)",
                                     {{"BM_CrashWithCapture", "BM_NormalExit"},
                                      {"BM_CrashWithCapture", "BM_CrashWithoutCapture"}});
}
