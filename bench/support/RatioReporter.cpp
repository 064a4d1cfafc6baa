/*
 * Prints every run as the console reporter does while keeping one time per benchmark name, then
 * prints ours / baseline for each named pair. Times are collected only in ReportRuns, so
 * printRatios gives useful output only after RunSpecifiedBenchmarks has finished, which is the
 * order runWithRatios keeps.
 */
#include "RatioReporter.h"

#include <cstdio>

namespace benchsupport {

RatioReporter::RatioReporter(std::string heading, std::vector<RatioPair> pairs, Measure measure)
    : heading_(std::move(heading)), pairs_(std::move(pairs)), measure_(measure) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const auto& run : runs) {
    if (run.error_occurred) continue;
    // The time is the per-iteration figure in the benchmark's own unit, so both sides of a pair
    // must use the same unit for the ratio to mean anything.
    const double time = measure_ == Measure::CpuTime ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    // Only the median aggregate is used; mean and stddev rows are dropped.
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_name != "median") continue;
      // A median overwrites whatever plain repetition was stored and marks the name, so no later
      // plain run can replace it.
      times_[key] = time;
      fromMedian_[key] = true;
    } else if (!fromMedian_[key]) {
      times_[key] = time;
    }
  }
}

void RatioReporter::printRatios() const {
  std::printf("\nratio ours / baseline, %s (below 1: ours is faster)\n", heading_.c_str());
  for (const auto& pair : pairs_) {
    auto ours = times_.find(pair.ours);
    auto baseline = times_.find(pair.baseline);
    // A pair is skipped without a line if either name never ran or the baseline time is not above
    // zero, which avoids dividing by zero.
    if (ours == times_.end() || baseline == times_.end() || baseline->second <= 0) continue;
    std::printf("  %-40s / %-40s = %.2f\n", pair.ours.c_str(), pair.baseline.c_str(), ours->second / baseline->second);
  }
}

int runWithRatios(int argc, char** argv, std::string heading, std::vector<RatioPair> pairs, Measure measure) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 before any benchmark runs if a flag is not recognised.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(heading), std::move(pairs), measure);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
