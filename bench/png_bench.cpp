// "GetScreen" cost on a 1920x1080 screen: PNG encoding of the raw pixels plus standard base64,
// the work the agent does per screen grab. bench/compare_png.py runs it next to Python's PIL on
// the same pixels (NUV_BENCH_PIXELS names the raw RGB file; without it a pattern is made here).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/link/dispatcher.h"
#include "utils/base64.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::string make_pixels() {
  if (const char* path = std::getenv("NUV_BENCH_PIXELS")) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A desktop-like picture: a gradient background with flat windows.
  std::string pixels(std::size_t{kWidth} * kHeight * 3, '\0');
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
      const bool window = (x / 300 + y / 200) % 3 == 0;
      pixels[at] = static_cast<char>(window ? 240 : y * 255 / kHeight);
      pixels[at + 1] = static_cast<char>(window ? 240 : 80);
      pixels[at + 2] = static_cast<char>(window ? 240 : x * 255 / kWidth);
    }
  }
  return pixels;
}

void GetScreen1920x1080(benchmark::State& state) {
  agent::drive::XmlRpcValue dictionary = agent::drive::XmlRpcValue::empty_struct();
  agent::drive::XmlRpcValue screen = agent::drive::XmlRpcValue::empty_struct();
  screen.set("sutName", "bench");
  screen.set("data", agent::drive::XmlRpcValue::Bytes{make_pixels()});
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
BENCHMARK(GetScreen1920x1080)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
