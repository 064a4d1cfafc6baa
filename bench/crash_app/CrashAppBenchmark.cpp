// From the fault to the process being gone, in the running application with its chat page loaded (the
// crash matrix host: the whole program, its own threads, the web view and its JavaScript engine):
//   - ours: a null write on the main thread, recorded by the crash capture;
//   - baseline: the same crash in the same program state with the default action put back first.
// The host prints CLOCK_MONOTONIC just before it crashes; the time ends when waitpid returns. Each
// launch gets fresh folders; launches are not timed. No core files are written.
// Needs a display: tools/with-session build/bench/crash_app/bench_crash_app
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ChatFixtureServer.h"
#include "RatioReporter.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

constexpr int kCrashes = 10;

std::int64_t nowNanoseconds() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Seconds from the host's clock line to its end by the signal; negative when it did not end so.
double crashOnce(const char* crashCase) {
  testsupport::TempDir home("crash-app");
  std::vector<std::string> env{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.file("config"),
                               "XDG_DATA_HOME=" + home.file("data"), "XDG_CACHE_HOME=" + home.file("cache")};
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0) env.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = home.file("stdout");
  std::vector<std::string> args{CRASH_MATRIX_HOST, bench::chatFixtureServer().url("/chat"), bench::chatFixtureServer().origin(), "/dev/null",
                                CRASH_MATRIX_PLUGIN, crashCase};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, CRASH_MATRIX_HOST, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const std::int64_t gone = nowNanoseconds();
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return -1;
  std::ifstream in(out);
  std::string word;
  std::int64_t clock = 0;
  while (in >> word) {
    if (word == "clock") in >> clock;
  }
  return clock > 0 ? static_cast<double>(gone - clock) / 1e9 : -1;
}

void measureCrashes(benchmark::State& state, const char* crashCase) {
  for (auto _ : state) {
    const double seconds = crashOnce(crashCase);
    if (seconds < 0) {
      state.SkipWithError("the host did not crash as expected");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_CrashInAppWithCapture(benchmark::State& state) { measureCrashes(state, "null-write"); }
void BM_CrashInAppWithoutCapture(benchmark::State& state) { measureCrashes(state, "bare-null-write"); }

BENCHMARK(BM_CrashInAppWithCapture)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCrashes);
BENCHMARK(BM_CrashInAppWithoutCapture)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kCrashes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (crashOnce("bare-null-write") < 0) {
    std::fprintf(stderr, "bench_crash_app: the host did not crash as expected (is there a display?)\n");
    return 1;
  }
  benchsupport::RatioReporter reporter("fault to process gone, chat page loaded",
                                      {{"BM_CrashInAppWithCapture", "BM_CrashInAppWithoutCapture"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
