// "GetScreen" cost on a 1920x1080 screen: PNG encoding of the raw pixels, and that plus standard
// base64 (the work the agent does per screen grab), then every filter and level the encoder
// offers, which is how its default was chosen. bench/compare_png.py runs it next to Python's PIL
// on the same desktop-like pixels (NUV_BENCH_PIXELS names the raw RGB file; without it a
// gradient pattern is made here).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/link/dispatcher.h"
#include "platform/memory.h"
#include "utils/base64.h"
#include "utils/png.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const std::string& pixels() {
  static const std::string made = [] {
    if (const char* path = std::getenv("NUV_BENCH_PIXELS")) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string p(std::size_t{kWidth} * kHeight * 3, '\0');
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
        const bool window = (x / 300 + y / 200) % 3 == 0;
        p[at] = static_cast<char>(window ? 240 : y * 255 / kHeight);
        p[at + 1] = static_cast<char>(window ? 240 : 80);
        p[at + 2] = static_cast<char>(window ? 240 : x * 255 / kWidth);
      }
    }
    return p;
  }();
  return made;
}

// The dispatcher's own path: the screen dictionary as the drive hands it over.
void GetScreen1920x1080(benchmark::State& state) {
  agent::drive::XmlRpcValue dictionary = agent::drive::XmlRpcValue::empty_struct();
  agent::drive::XmlRpcValue screen = agent::drive::XmlRpcValue::empty_struct();
  screen.set("sutName", "bench");
  screen.set("data", agent::drive::XmlRpcValue::Bytes{pixels()});
  screen.set("width", kWidth);
  screen.set("height", kHeight);
  dictionary.set("Result", std::move(screen));
  std::size_t png_bytes = 0;
  std::size_t base64_bytes = 0;
  for (auto _ : state) {
    const std::string png = agent::sutScreenSave(dictionary);
    const std::string text = utils::base64_encode(png);
    png_bytes = png.size();
    base64_bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
  state.counters["base64_bytes"] = static_cast<double>(base64_bytes);
}
BENCHMARK(GetScreen1920x1080)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void PngEncode1920x1080(benchmark::State& state) {
  std::size_t png_bytes = 0;
  for (auto _ : state) {
    const std::string png = utils::encode_png_rgb8(pixels(), kWidth, kHeight);
    png_bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}
BENCHMARK(PngEncode1920x1080)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Arguments: filter (utils::PngFilter as a number), libdeflate level.
void PngTuning(benchmark::State& state) {
  const utils::PngTuning tuning{.level = static_cast<int>(state.range(1)),
                                .filter = static_cast<utils::PngFilter>(state.range(0))};
  std::size_t png_bytes = 0;
  for (auto _ : state) {
    const std::string png = utils::encode_png_rgb8(pixels(), kWidth, kHeight, tuning);
    png_bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(png_bytes);
}
BENCHMARK(PngTuning)
    ->ArgNames({"filter", "level"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 3, 4, 5, 6, 7}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

}  // namespace

int main(int argc, char** argv) {
  platform::keep_large_blocks_for_reuse();  // as the agent does: no fresh pages per iteration
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
