// The performance sample's refresh once a second, and the figures the
// commands derive from it (PerfSample::metrics).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/periodic_thread.hpp"
#include "app/shared_state.hpp"
#include "state/record_schema.hpp"

namespace orvex {

struct PerfMetrics {
  float cpu_percent = 0.0f;  // the own process's share of the whole machine
  std::uint64_t ram_mb = 0;  // memory in use on the machine, whole MiB
  std::uint32_t fps = 0;
  float encode_ms = 0.0f;
};

}  // namespace orvex

namespace orvex::schema {

template <>
struct RecordTable<PerfMetrics> {
  static constexpr auto value = record<PerfMetrics>(
      "struct PerfMetrics",
      member("cpu_percent", &PerfMetrics::cpu_percent),
      member("ram_mb", &PerfMetrics::ram_mb),
      member("fps", &PerfMetrics::fps),
      member("encode_ms", &PerfMetrics::encode_ms),
      // No GPU figure is measured here.
      computed<PerfMetrics>("gpu_percent", [](const PerfMetrics&) { return std::optional<float>(); }));
};

}  // namespace orvex::schema

namespace orvex {

// The derivation: usage / n (n = 0 counts as 1), (total - available) >> 20.
PerfMetrics compute_perf_metrics(const std::map<std::uint32_t, float>& process_cpu, std::uint32_t pid,
                                 std::uint64_t cpu_count, std::uint64_t total_memory,
                                 std::uint64_t available_memory, std::uint32_t fps, float encode_ms);

// PerfSample::metrics: the figures of one tick, read under the sample's read lock.
PerfMetrics perf_metrics(const Guarded<PerfSample>& sample);

// {"cpu_percent":..,"ram_mb":..,"fps":..,"encode_ms":..,"gpu_percent":null}
std::string perf_metrics_json(const PerfMetrics& metrics);

// What the sampler reads of the media engine at each tick, under the engine's
// read lock; the media engine fills it in. Without it there are no statistics.
struct PerfEngineView {
  std::function<std::shared_ptr<const StreamStats>(MediaEngine&)> stream_stats;
  std::function<std::uint64_t(const StreamStats&)> encode_time_us;
};

// The shortest span a CPU figure is measured over: until one has been, the
// own process's figure reads 0.
inline constexpr std::chrono::milliseconds kCpuSpan{500};

// One tick: copy the statistics handle under the engine read lock (keeping
// the last one when the lock cannot be had within EngineSlot::kReaderPatience),
// then under the sample's write lock refresh the machine figures (the CPU
// times only once kCpuSpan has passed since their last refresh), take and
// reset the frame counter into fps, and set encode_ms when statistics exist.
void perf_sampler_tick(EngineSlot& engine, const PerfEngineView& view, Guarded<PerfSample>& sample);

// perf_sampler_task on a thread of its own ("orvex-perf"): ticks at once and
// then every second from its start (missed ticks are caught up), until the
// object is destroyed.
class PerfSamplerTask {
 public:
  PerfSamplerTask(std::shared_ptr<EngineSlot> engine, std::shared_ptr<Guarded<PerfSample>> sample,
                  PerfEngineView view = {}, std::chrono::milliseconds period = std::chrono::seconds(1));
  PerfSamplerTask(const PerfSamplerTask&) = delete;
  PerfSamplerTask& operator=(const PerfSamplerTask&) = delete;

 private:
  PeriodicThread thread_;
};

}  // namespace orvex
