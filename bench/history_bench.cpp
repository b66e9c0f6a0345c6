// One history row of 72 values appended to a file of about 10 MB, against a plain C loop that
// writes the same row with fopen/fprintf/fclose, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "acquisition/history_log.h"
#include "support/temp_dir.h"

namespace {

constexpr std::uintmax_t kStartSize = 10'000'000;

std::vector<float> scan() {
  std::vector<float> values(72);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 20.0f + 0.1f * static_cast<float>(i);
  return values;
}

void prepareFile() {
  velmora::testing::writeFile("History.csv", "Time\r\n");
  std::filesystem::resize_file("History.csv", kStartSize);
}

void BM_AppendScan(benchmark::State& state) {
  velmora::testing::TempDir dir;
  prepareFile();
  velmora::HistoryLog log(".", UINT64_MAX);  // measure the append, not a roll-over
  const std::vector<float> values = scan();
  for (auto _ : state) benchmark::DoNotOptimize(log.AppendScan(values.data(), 72));
}

void BM_PlainFprintf(benchmark::State& state) {
  velmora::testing::TempDir dir;
  prepareFile();
  const std::vector<float> values = scan();
  for (auto _ : state) {
    std::FILE* file = std::fopen("History.csv", "ab");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%X", &local);
    std::fputs(stamp, file);
    for (const float v : values) std::fprintf(file, ",%f", static_cast<double>(v));
    std::fputs("\r\n", file);
    std::fclose(file);
  }
}

BENCHMARK(BM_AppendScan);
BENCHMARK(BM_PlainFprintf);

}  // namespace

BENCHMARK_MAIN();
