#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "app/watch/perf_sampler.hpp"
#include "platform/sys/system_sampler.hpp"

namespace orvex {
namespace {

// Keeps the spin loop from being optimised away.
void keep_alive(unsigned long& v) { asm volatile("" : "+r"(v)); }

TEST(PerfMetrics, DerivesTheFiguresFromTheSample) {
  std::map<std::uint32_t, float> cpu = {{7, 50.0f}, {9, 3.0f}};
  auto m = compute_perf_metrics(cpu, 7, 4, 8ull << 30, 6ull << 30, 15, 2.5f);
  EXPECT_EQ(m.cpu_percent, 12.5f);
  EXPECT_EQ(m.ram_mb, 2048u);
  EXPECT_EQ(m.fps, 15u);
  EXPECT_EQ(m.encode_ms, 2.5f);
  EXPECT_EQ(perf_metrics_json(m), R"({"cpu_percent":12.5,"ram_mb":2048,"fps":15,"encode_ms":2.5,"gpu_percent":null})");

  // Own process missing, no processors reported, all memory free or less than 1 MiB in use.
  EXPECT_EQ(compute_perf_metrics(cpu, 8, 4, 100, 100, 0, 0.0f).cpu_percent, 0.0f);
  EXPECT_EQ(compute_perf_metrics(cpu, 9, 0, 100, 100, 0, 0.0f).cpu_percent, 3.0f);
  EXPECT_EQ(compute_perf_metrics(cpu, 9, 0, 100, 100, 0, 0.0f).ram_mb, 0u);
  EXPECT_EQ(compute_perf_metrics(cpu, 9, 1, (1u << 20) + 5, 6, 0, 0.0f).ram_mb, 0u);
  // A torn reading with more available than total must not wrap.
  EXPECT_EQ(compute_perf_metrics(cpu, 9, 1, 100, 200, 0, 0.0f).ram_mb, 0u);

  PerfMetrics odd;
  odd.cpu_percent = 3.0f;
  odd.encode_ms = std::numeric_limits<float>::infinity();
  EXPECT_EQ(perf_metrics_json(odd), R"({"cpu_percent":3.0,"ram_mb":0,"fps":0,"encode_ms":null,"gpu_percent":null})");
}

TEST(SystemSampler, MeasuresThisProcessAndTheMemory) {
  platform::sys::SystemSampler sampler;
  EXPECT_GE(sampler.cpu_count(), 1u);
  EXPECT_GT(sampler.total_memory(), 0u);
  EXPECT_LE(sampler.available_memory(), sampler.total_memory());
  auto pid = static_cast<std::uint32_t>(getpid());
  ASSERT_TRUE(sampler.process_cpu().count(pid));

  // Burn 300 ms of CPU time, however long that takes on a loaded machine.
  std::clock_t start = std::clock();
  unsigned long spin = 0;
  while (std::clock() - start < CLOCKS_PER_SEC * 3 / 10) keep_alive(++spin);
  sampler.refresh_processes_cpu();
  EXPECT_GT(sampler.process_cpu().at(pid), 0.0f);
}

TEST(PerfSampler, TickTakesAndResetsTheFrameCounter) {
  auto shared = SharedState::create(AppState::default_state());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>((1ull << 32) + 15);
  shared.perf->write([&](PerfSample& s) { s.frame_counter = counter; });
  perf_sampler_tick(*shared.engine, {}, *shared.perf);
  EXPECT_EQ(shared.perf->read([](const PerfSample& s) { return s.fps; }), 15u) << "low 32 bits";
  EXPECT_EQ(counter->load(), 0u);
  perf_sampler_tick(*shared.engine, {}, *shared.perf);
  EXPECT_EQ(shared.perf->read([](const PerfSample& s) { return s.fps; }), 0u);
  EXPECT_EQ(shared.perf->read([](const PerfSample& s) { return s.encode_ms; }), 0.0f) << "no statistics";
}

// The first tick comes milliseconds after the start: a rate over so short a
// span reads a busy moment as most of the machine. It reads nothing until a
// real interval has passed, then the rate over that interval.
TEST(PerfSampler, TheFirstCpuFigureIsOverARealInterval) {
  auto shared = SharedState::create(AppState::default_state());
  const auto created = std::chrono::steady_clock::now();
  auto burn_until = [](std::chrono::steady_clock::time_point until) {
    unsigned long spin = 0;
    while (std::chrono::steady_clock::now() < until) keep_alive(++spin);
  };
  burn_until(created + std::chrono::milliseconds(60));
  perf_sampler_tick(*shared.engine, {}, *shared.perf);
  EXPECT_EQ(perf_metrics(*shared.perf).cpu_percent, 0.0f) << "no figure over 60 ms";
  // Busy past the shortest span, however slowly the clock ticks on a loaded machine.
  std::clock_t start = std::clock();
  burn_until(created + kCpuSpan + std::chrono::milliseconds(100));
  unsigned long spin = 0;
  while (std::clock() - start < CLOCKS_PER_SEC / 5) keep_alive(++spin);
  perf_sampler_tick(*shared.engine, {}, *shared.perf);
  const float cpu = perf_metrics(*shared.perf).cpu_percent;
  EXPECT_GT(cpu, 0.0f);
  EXPECT_LE(cpu, 100.0f);
}

TEST(PerfSampler, TaskRefreshesTheSampleUntilStopped) {
  auto shared = SharedState::create(AppState::default_state());
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  shared.perf->write([&](PerfSample& s) { s.frame_counter = counter; });
  {
    PerfSamplerTask task(shared.engine, shared.perf, {}, std::chrono::milliseconds(20));
    for (int i = 0; i < 3000 && counter->load() != 0; ++i) usleep(10000);
  }
  EXPECT_EQ(counter->load(), 0u) << "the first tick comes at once";
  counter->store(5);
  usleep(100000);
  EXPECT_EQ(counter->load(), 5u) << "no tick after the task was stopped";
}

}  // namespace
}  // namespace orvex
