#pragma once
// Every benchmark here measures our code against a baseline in the same run and reports the ratio. This
// reporter prints the runs as the console reporter does, keeps one time per benchmark (the median when
// repetitions ran, else the run itself) and prints ours / baseline for the pairs a binary names.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace benchsupport {

// Names are benchmark function names, followed by "/<args>" for benchmarks with arguments
// ("BM_Encode/1000").
struct RatioPair {
  std::string ours;
  std::string baseline;
};

// Wall time by default; CPU time is steadier for single-threaded work on a shared machine.
enum class Measure { RealTime, CpuTime };

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string heading, std::vector<RatioPair> pairs, Measure measure = Measure::RealTime);
  void ReportRuns(const std::vector<Run>& runs) override;
  void printRatios() const;

 private:
  std::string heading_;
  std::vector<RatioPair> pairs_;
  Measure measure_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> fromMedian_;
};

// The main of a benchmark binary: runs what the command line selects, then prints the ratios.
int runWithRatios(int argc, char** argv, std::string heading, std::vector<RatioPair> pairs,
                  Measure measure = Measure::RealTime);

}  // namespace benchsupport
