#include "app/watch/perf_sampler.hpp"

#include "state/record_writing.hpp"

namespace orvex {

PerfMetrics compute_perf_metrics(const std::map<std::uint32_t, float>& process_cpu, std::uint32_t pid,
                                 std::uint64_t cpu_count, std::uint64_t total_memory,
                                 std::uint64_t available_memory, std::uint32_t fps, float encode_ms) {
  auto own = process_cpu.find(pid);
  float usage = own == process_cpu.end() ? 0.0f : own->second;
  std::uint64_t n = cpu_count == 0 ? 1 : cpu_count;
  PerfMetrics m;
  m.cpu_percent = usage / static_cast<float>(n);
  // Unsigned arithmetic as the figure is defined; available never exceeds
  // total in a consistent reading, and a torn one must not wrap to 16 EiB.
  m.ram_mb = (total_memory >= available_memory ? total_memory - available_memory : 0) >> 20;
  m.fps = fps;
  m.encode_ms = encode_ms;
  return m;
}

PerfMetrics perf_metrics(const Guarded<PerfSample>& sample) {
  static const std::map<std::uint32_t, float> kNotYet;
  return sample.read([](const PerfSample& s) {
    return compute_perf_metrics(s.cpu_measured ? s.system.process_cpu() : kNotYet, s.pid, s.system.cpu_count(),
                                s.system.total_memory(), s.system.available_memory(), s.fps, s.encode_ms);
  });
}

std::string perf_metrics_json(const PerfMetrics& m) { return schema::compact_record_json(m); }

void perf_sampler_tick(EngineSlot& engine, const PerfEngineView& view, Guarded<PerfSample>& sample) {
  // None when a long exclusive operation holds the engine: the handle of the
  // last tick stays, and the machine figures are refreshed all the same.
  std::optional<std::shared_ptr<const StreamStats>> stats;
  {
    std::shared_lock lock(engine.mutex(), std::defer_lock);
    if (lock.try_lock_for(EngineSlot::kReaderPatience))
      stats = engine.present() && view.stream_stats ? view.stream_stats(*engine.get()) : nullptr;
  }
  sample.write([&](PerfSample& s) {
    if (stats) s.encoder_stats = std::move(*stats);
    // A rate over a shorter span than kCpuSpan is left for a later tick.
    const auto now = std::chrono::steady_clock::now();
    if (now - s.cpu_refreshed_at >= kCpuSpan) {
      s.system.refresh_processes_cpu();
      s.cpu_refreshed_at = now;
      s.cpu_measured = true;
    }
    s.system.refresh_memory();
    if (s.frame_counter) s.fps = static_cast<std::uint32_t>(s.frame_counter->exchange(0));
    if (s.encoder_stats && view.encode_time_us)
      s.encode_ms = static_cast<float>(view.encode_time_us(*s.encoder_stats)) / 1000.0f;
  });
}

PerfSamplerTask::PerfSamplerTask(std::shared_ptr<EngineSlot> engine, std::shared_ptr<Guarded<PerfSample>> sample,
                                 PerfEngineView view, std::chrono::milliseconds period)
    : thread_("orvex-perf", period,
              [engine, sample, view = std::move(view)] { perf_sampler_tick(*engine, view, *sample); }) {}

}  // namespace orvex
