// The machine's performance figures from /proc: the CPU usage of every
// process (percent of one logical processor since the refresh before), the
// number of logical processors and the physical memory figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace orvex::platform::sys {

class SystemSampler {
 public:
  // A full first sample: processes, memory, processors.
  SystemSampler();

  // Re-reads every process's CPU time; usage is measured against the
  // previous refresh (0 for a process seen for the first time).
  void refresh_processes_cpu();
  // Re-reads total and available physical memory (and swap).
  void refresh_memory();

  // pid -> percent of one logical processor.
  const std::map<std::uint32_t, float>& process_cpu() const { return cpu_percent_; }
  std::uint64_t cpu_count() const { return cpu_count_; }
  std::uint64_t total_memory() const { return total_memory_; }      // bytes
  std::uint64_t available_memory() const { return available_memory_; }  // bytes
  std::uint64_t total_swap() const { return total_swap_; }            // bytes
  std::uint64_t free_swap() const { return free_swap_; }              // bytes

 private:
  std::map<std::uint32_t, std::uint64_t> cpu_ticks_;  // utime + stime of the last refresh
  std::map<std::uint32_t, float> cpu_percent_;
  std::chrono::steady_clock::time_point last_refresh_{};
  std::uint64_t cpu_count_ = 0;
  std::uint64_t total_memory_ = 0;
  std::uint64_t available_memory_ = 0;
  std::uint64_t total_swap_ = 0;
  std::uint64_t free_swap_ = 0;
};

}  // namespace orvex::platform::sys
