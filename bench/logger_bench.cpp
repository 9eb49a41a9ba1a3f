// The logger's two costs: an entry below the threshold, which must be dropped before anything
// is formatted, beside an info entry with three pairs that is formatted and handed to a sink.
// The sink discards, so the written case measures formatting and the lock, not a terminal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/logger/logger.h"

namespace {

void ConfigureDiscarding() {
  logger::Logger().Configure(logger::Level::Info, [](std::string_view line) {
    benchmark::DoNotOptimize(line.data());
    return true;
  });
}

void BM_DebugBelowThreshold(benchmark::State& state) {
  ConfigureDiscarding();
  std::uint64_t agent = 42;
  std::string url = "https://packages.example/agent-1.2.3.zip";
  for (auto _ : state) {
    logger::Logger().Debug("Downloading package", "agentId", agent, "url", url, "elapsed",
                           std::chrono::milliseconds(1500));
    benchmark::ClobberMemory();
  }
  logger::Logger().Disable();
}
BENCHMARK(BM_DebugBelowThreshold);

void BM_InfoWrittenThreePairs(benchmark::State& state) {
  ConfigureDiscarding();
  std::uint64_t agent = 42;
  std::string url = "https://packages.example/agent-1.2.3.zip";
  for (auto _ : state) {
    logger::Logger().Info("Downloading package", "agentId", agent, "url", url, "elapsed",
                          std::chrono::milliseconds(1500));
    benchmark::ClobberMemory();
  }
  logger::Logger().Disable();
}
BENCHMARK(BM_InfoWrittenThreePairs);

}  // namespace
