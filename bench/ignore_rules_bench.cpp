// Ignore matching with a very long .vamignore: 100,000 patterns over an asset folder of 2,000
// files (40 folders of 50, some with a sub-folder), as IgnoreRules::get_ignored_files does it
// for a download's comparison (patterns compiled, then one walk). Pattern families: literal paths,
// wildcards at the top, "**/" names, folders, and all four mixed; plus the former way, one glob
// walk per pattern, on 1,000 mixed patterns (it grows with the number of patterns: multiply by 100
// for 100,000). The tree is made once in NUV_BENCH_DIR (default: a folder under the system temp
// folder) and kept.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "asset_manager/client/ignore_rules.h"
#include "utils/glob.h"

namespace {

namespace fs = std::filesystem;
using asset_manager::IgnoreRules;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;  // 2,000 files, a fifth of them one level deeper
constexpr int kPatterns = 100000;

fs::path bench_dir() {
  const char* dir = std::getenv("NUV_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "nuv_ignore_rules_bench";
}

std::string number(int i) {
  std::string text = std::to_string(i);
  return std::string(text.size() < 5 ? 5 - text.size() : 0, '0') + text;
}

// Makes the tree once (a marker file says it is complete).
fs::path tree() {
  const fs::path root = bench_dir() / "asset";
  if (fs::exists(root / ".vam" / "complete")) return root;
  fs::remove_all(root);
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("dir" + std::to_string(d));
    fs::create_directories(folder / "sub");
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const int n = d * kFilesPerFolder + f;
      const fs::path file = (f % 5 == 0 ? folder / "sub" : folder) /
                            ("file" + number(n) + (n % 3 == 0 ? ".log" : ".txt"));
      std::ofstream(file) << n;
    }
  }
  fs::create_directories(root / ".vam");
  std::ofstream(root / ".vam" / "complete") << "";
  return root;
}

enum class Family { kLiteral, kWildcard, kDoubleStar, kFolder, kMixed };

// Pattern i of a family; about one in a hundred names something that exists.
std::string pattern(Family family, int i) {
  switch (family) {
    case Family::kLiteral:
      return "dir" + std::to_string(i % (kFolders * 3 / 2)) + "/file" + number(i) + ".txt";
    case Family::kWildcard:
      return i % 2 == 0 ? "*/*" + number(i) + "*.log" : "dir*/file" + number(i) + ".*";
    case Family::kDoubleStar:
      return "**/file" + number(i) + (i % 2 == 0 ? ".log" : ".t?t");
    case Family::kFolder:
      return "dir" + std::to_string(i) + "/sub" + std::to_string(i % 7) + "/";
    case Family::kMixed:
      return pattern(static_cast<Family>(i % 4), i);
  }
  return {};
}

std::vector<std::string> patterns(Family family, int count) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(pattern(family, i));
  return out;
}

void BM_GetIgnoredFiles(benchmark::State& state, Family family) {
  const fs::path root = tree();
  const IgnoreRules rules(patterns(family, kPatterns));
  std::size_t ignored = 0;
  for (auto _ : state) {
    ignored = rules.get_ignored_files(root).size();
    benchmark::DoNotOptimize(ignored);
  }
  state.counters["patterns"] = static_cast<double>(rules.patterns().size());
  state.counters["ignored"] = static_cast<double>(ignored);
}

// Only the compiling part of get_ignored_files, for the same patterns.
void BM_CompilePatterns(benchmark::State& state) {
  const std::vector<std::string> mixed = patterns(Family::kMixed, kPatterns);
  utils::glob::Options options;
  options.wildcards_match_hidden = true;
  options.double_star_follows_links = false;
  options.double_star_inside_element_is_error = true;
  for (auto _ : state) {
    const utils::glob::PatternSet set(mixed, options);
    benchmark::DoNotOptimize(&set);
  }
}

// The former matching: one glob walk per pattern, a matched folder expanded by a walk of its own.
void BM_OneWalkPerPattern(benchmark::State& state) {
  const fs::path root = tree();
  const std::vector<std::string> mixed = patterns(Family::kMixed, static_cast<int>(state.range(0)));
  utils::glob::Options options;
  options.wildcards_match_hidden = true;
  options.double_star_follows_links = false;
  options.double_star_inside_element_is_error = true;
  for (auto _ : state) {
    std::set<std::string> ignored;
    for (const std::string& p : mixed) {
      for (const std::string& match : utils::glob::glob_in(root.string(), p, options)) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(match, ec))) {
          ignored.insert(match);
          continue;
        }
        for (const std::string& below : utils::glob::glob_in(match, "**/*", options)) {
          if (!fs::is_directory(fs::symlink_status(below, ec))) ignored.insert(below);
        }
      }
    }
    benchmark::DoNotOptimize(ignored.size());
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_GetIgnoredFiles, literal_100k, Family::kLiteral)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetIgnoredFiles, wildcard_100k, Family::kWildcard)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetIgnoredFiles, double_star_100k, Family::kDoubleStar)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetIgnoredFiles, folder_100k, Family::kFolder)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetIgnoredFiles, mixed_100k, Family::kMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompilePatterns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneWalkPerPattern)->Arg(1000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
