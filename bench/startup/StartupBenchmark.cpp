// From process start to the first finished navigation of the fixture chat page (served on 127.0.0.1):
//   - baseline: tools/webkit-baseline, one window with one web view and nothing else;
//   - ours: the whole application (telemetry set-up, launch event, storyboard, page script, bridge).
// Every launch gets fresh XDG folders, so neither program finds caches of an earlier one; one untimed
// launch of each warms the system's file cache first. Prints ratio ours / baseline at the end.
//
// Launches of the two programs alternate in short runs (repetitions, interleaved at random unless the
// command line says otherwise) and the ratio is taken between medians, so a change of the machine's load
// during the run falls on both sides alike.
#include <benchmark/benchmark.h>

#include "ChatFixtureServer.h"
#include "RatioReporter.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace {

constexpr int kLaunchesPerRepetition = 2;

// Seconds from the program's start to its "navigation finished" line; negative when it never came.
double launchOnce(const char* program) {
  testsupport::TempDir home("startup");
  testsupport::ProcessOptions options;
  options.env = testsupport::homeIn(home);
  const auto started = std::chrono::steady_clock::now();
  auto child = testsupport::ChildProcess::start({program, bench::chatFixtureServer().url("/chat")}, options);
  const bool finished = child->waitForOutput("navigation finished", 120);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child->stop();
  return finished ? seconds : -1;
}

void measureLaunches(benchmark::State& state, const char* program) {
  for (auto _ : state) {
    const double seconds = launchOnce(program);
    if (seconds < 0) {
      state.SkipWithError("the program never finished loading the page");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Startup_WebKitBaseline(benchmark::State& state) { measureLaunches(state, BASELINE_PROGRAM); }
void BM_Startup_Application(benchmark::State& state) { measureLaunches(state, APPLICATION_PROGRAM); }

BENCHMARK(BM_Startup_WebKitBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kLaunchesPerRepetition);
BENCHMARK(BM_Startup_Application)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kLaunchesPerRepetition);

}  // namespace

int main(int argc, char** argv) {
  // Defaults first, so that flags given on the command line (later ones win) still override them.
  std::vector<char*> args(argv, argv + argc);
  char interleaved[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=6";
  args.insert(args.begin() + 1, {interleaved, repetitions});
  args.push_back(nullptr);
  argc = static_cast<int>(args.size() - 1);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (launchOnce(BASELINE_PROGRAM) < 0 || launchOnce(APPLICATION_PROGRAM) < 0) {
    std::fprintf(stderr, "bench_startup: a program never finished loading the page (is there a display?)\n");
    return 1;
  }
  benchsupport::RatioReporter reporter("start to first finished navigation",
                                      {{"BM_Startup_Application", "BM_Startup_WebKitBaseline"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
