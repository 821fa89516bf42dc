// Change detection of an asset folder (Index::find_changes): a tree of 10,000 small files and one
// of a few large files, compared with an index that matches, one that differs only by size (no
// file is read) and one that differs only by content (every file is hashed). The trees are made
// once in NUV_BENCH_DIR (default: a folder under the system temp folder) and kept, so that
// bench/asset_index_compare.sh can time sha1sum over the very same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "asset_manager/client/ignore_rules.h"
#include "asset_manager/common/file_scan.h"
#include "asset_manager/common/index.h"

namespace {

namespace fs = std::filesystem;
using asset_manager::Index;
using asset_manager::IndexEntry;

constexpr int kSmallFiles = 10000;
constexpr int kSmallFolders = 100;
constexpr std::size_t kSmallMaxBytes = 8192;
constexpr int kLargeFiles = 3;
constexpr std::size_t kLargeBytes = 128u << 20;  // 128 MiB each

fs::path bench_dir() {
  const char* dir = std::getenv("NUV_BENCH_DIR");
  return dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "nuv_asset_index_bench";
}

void write_random(const fs::path& path, std::size_t bytes, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, '\0');
  while (bytes > 0) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const auto value = random();
      std::memcpy(block.data() + i, &value, 8);
    }
    const std::size_t count = std::min(bytes, block.size());
    out.write(block.data(), static_cast<std::streamsize>(count));
    bytes -= count;
  }
}

// Makes the tree once (a marker file says it is complete).
fs::path tree(const std::string& name) {
  const fs::path root = bench_dir() / name;
  if (fs::exists(root / ".vam" / "complete")) return root;
  fs::remove_all(root);
  std::mt19937_64 random(name == "small" ? 1 : 2);
  if (name == "small") {
    for (int i = 0; i < kSmallFiles; ++i) {
      const fs::path folder = root / ("dir" + std::to_string(i % kSmallFolders));
      fs::create_directories(folder);
      write_random(folder / ("file" + std::to_string(i) + ".txt"), 1 + random() % kSmallMaxBytes,
                   random);
    }
  } else {
    fs::create_directories(root);
    for (int i = 0; i < kLargeFiles; ++i) {
      write_random(root / ("large" + std::to_string(i) + ".bin"), kLargeBytes, random);
    }
  }
  fs::create_directories(root / ".vam");
  std::ofstream(root / ".vam" / "complete") << "ok";
  return root;
}

enum class Variant { kMatching, kSizeOnly, kContentOnly };

// The index of the tree as it is, then altered so that every entry differs in one way only.
Index index_of(const fs::path& root, Variant variant) {
  Index index("bench", "/api/v1/assets/bench/versions/1", {});
  asset_manager::scantree(root, [&](const fs::path& file) {
    const std::string local = asset_manager::get_local_path(file, root);
    if (local.starts_with(".vam/")) return;
    index.entries.emplace_back(local, asset_manager::get_remote_path(local, *index.version_url),
                               static_cast<std::int64_t>(fs::file_size(file)),
                               asset_manager::calculate_checksum(file));
  });
  for (IndexEntry& entry : index.entries) {
    if (variant == Variant::kSizeOnly) entry.size += 1;
    if (variant == Variant::kContentOnly) entry.checksum = std::string(40, '0');
  }
  return index;
}

void BM_FindChanges(benchmark::State& state, const std::string& tree_name, Variant variant) {
  const fs::path root = tree(tree_name);
  const Index index = index_of(root, variant);
  const asset_manager::IgnoreRules rules;
  std::int64_t bytes = 0;
  for (const IndexEntry& entry : index.entries) bytes += entry.size;
  std::size_t modified = 0;
  for (auto _ : state) {
    const auto changes = index.find_changes(root, rules);
    modified = changes.modified.size();
    benchmark::DoNotOptimize(modified);
  }
  const auto files = static_cast<std::int64_t>(index.entries.size());
  state.SetItemsProcessed(state.iterations() * files);
  // Bytes hashed: none when only sizes differ.
  if (variant != Variant::kSizeOnly) state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(files);
  state.counters["modified"] = static_cast<double>(modified);
}

BENCHMARK_CAPTURE(BM_FindChanges, small_matching, std::string("small"), Variant::kMatching)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindChanges, small_size_only, std::string("small"), Variant::kSizeOnly)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindChanges, small_content_only, std::string("small"), Variant::kContentOnly)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindChanges, large_matching, std::string("large"), Variant::kMatching)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindChanges, large_size_only, std::string("large"), Variant::kSizeOnly)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FindChanges, large_content_only, std::string("large"), Variant::kContentOnly)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
