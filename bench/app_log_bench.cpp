// Cost of one app log line, alone and with eight threads writing at once. Runs with a throwaway HOME.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "board/app_log.h"

namespace {

void BM_AppLog(benchmark::State& state) {
  const std::string message = "plugin: active 1.4.0 (active); turned off other-plugin";
  for (auto _ : state) appLog(message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_IsoTimestamp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(isoTimestamp());
}
BENCHMARK(BM_IsoTimestamp);

}  // namespace

int main(int argc, char** argv) {
  std::string home = (std::filesystem::temp_directory_path() / "brell-bench.XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("HOME", home.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
