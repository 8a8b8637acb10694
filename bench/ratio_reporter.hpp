// The console table of a benchmark run, keeping each benchmark's real and CPU
// time per iteration so that a program can print ratios after it.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace orvex::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      per_iteration[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      cpu_per_iteration[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
  }
  std::map<std::string, double> per_iteration;      // seconds of real time
  std::map<std::string, double> cpu_per_iteration;  // seconds of CPU time
};

}  // namespace orvex::bench
