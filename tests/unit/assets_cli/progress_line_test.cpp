#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "assets_cli/live_line.h"
#include "assets_cli/upload_progress.h"

namespace assets_cli {
namespace {

using namespace std::chrono_literals;

constexpr const char* kErase = "\x1b[K";

// A style whose unforced redraws never happen: what is drawn is then only what must be.
ProgressStyle never_throttled_out(int columns = 200) {
  return {.live = true, .columns = columns, .redraw_interval = 1h};
}

// The texts of the redraws in `written`, in order; "" for an erase.
std::vector<std::string> redraws(const std::string& written) {
  std::vector<std::string> texts;
  std::size_t at = 0;
  while ((at = written.find('\r', at)) != std::string::npos) {
    const std::size_t end = written.find(kErase, at);
    texts.push_back(written.substr(at + 1, end - at - 1));
    at = end;
  }
  return texts;
}

TEST(LiveLine, ThrottlesUnforcedRedrawsAndErasesAtTheEnd) {
  std::ostringstream err;
  int asked = 0;
  {
    LiveLine line(err, never_throttled_out());
    line.draw(false, [&] { return "first " + std::to_string(++asked); });
    line.draw(false, [&] { return "skipped " + std::to_string(++asked); });
    line.draw(true, [&] { return "forced " + std::to_string(++asked); });
    EXPECT_TRUE(line.shown());
  }
  EXPECT_EQ(asked, 2);  // the skipped text was never built
  EXPECT_EQ(err.str(), std::string("\rfirst 1") + kErase + "\rforced 2" + kErase + "\r" + kErase);
}

TEST(LiveLine, WithoutAnIntervalEveryRedrawShows) {
  std::ostringstream err;
  LiveLine line(err, {.live = true, .columns = 80, .redraw_interval = 0ms});
  line.draw(false, [] { return "a"; });
  line.draw(false, [] { return "b"; });
  EXPECT_EQ(redraws(err.str()), (std::vector<std::string>{"a", "b"}));
}

TEST(LiveLine, ClearErasesOnlyAShownLine) {
  std::ostringstream err;
  LiveLine line(err, never_throttled_out());
  line.clear();
  EXPECT_EQ(err.str(), "");
  line.draw(true, [] { return "x"; });
  line.clear();
  line.clear();
  EXPECT_EQ(err.str(), std::string("\rx") + kErase + "\r" + kErase);
}

// A line that filled the terminal's last column would wrap on some terminals and every redraw
// would then leave a row behind; a cut inside a UTF-8 sequence would show garbage.
TEST(LiveLine, StaysOneColumnShortOfTheWidthAndCutsWholeCodePoints) {
  std::ostringstream err;
  LiveLine line(err, never_throttled_out(6));
  line.draw(true, [] {
    return "\xC3\xA4\xC3\xB6\xC3\xBC"
           "abcdef";
  });
  EXPECT_EQ(redraws(err.str()), (std::vector<std::string>{"\xC3\xA4\xC3\xB6\xC3\xBC"
                                                          "ab"}));
}

TEST(ProgressBar, FillsInProportionAndIsFullForAnEmptyTotal) {
  EXPECT_EQ(progress_bar(0, 10), "[....................]");
  EXPECT_EQ(progress_bar(5, 10), "[##########..........]");
  EXPECT_EQ(progress_bar(10, 10), "[####################]");
  EXPECT_EQ(progress_bar(0, 0), "[####################]");
  // Sizes of many GiB must not overflow the proportion.
  EXPECT_EQ(progress_bar(3ULL << 40, 4ULL << 40), "[###############.....]");
}

TEST(ByteSizeText, BinaryUnitsWithOneDecimalRoundedDown) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1535, "1.4 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1023.9 KiB"},
      {10 * 1024 * 1024, "10.0 MiB"},
      {5ULL << 30, "5.0 GiB"},
      {3ULL << 50, "3072.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.text) << c.bytes;
}

TEST(UploadLine, SizesBarAndRateThenTheWait) {
  EXPECT_EQ(upload_line("Main", 512 * 1024, 2048 * 1024, 2.0),
            "uploading Main  512.0 KiB/2.0 MiB [#####...............]  256.0 KiB/s");
  // The total is not known yet: only the bytes; no rate before time has passed.
  EXPECT_EQ(upload_line("Main", 100, 0, 0.0), "uploading Main  100 B");
  EXPECT_EQ(upload_line("Main", 2048, 2048, 1.0),
            "uploaded Main  2.0 KiB, waiting for the asset manager");
  EXPECT_EQ(upload_line("A\x1b[2JB", 0, 10, 0.0),
            "uploading A?[2JB  0 B/10 B [....................]");
}

TEST(UploadProgress, DrawsFromTheFirstKnownByteAndShowsEachPhaseAtOnce) {
  std::ostringstream err;
  {
    UploadProgress progress("Main", err, never_throttled_out());
    progress.on_bytes(0, 0);  // nothing known: nothing drawn
    EXPECT_EQ(err.str(), "");
    progress.on_bytes(1024, 4096);
    progress.on_bytes(2048, 4096);  // within the interval: skipped
    progress.on_bytes(4096, 4096);  // the wait begins: shown at once
    progress.on_bytes(4096, 4096);  // still waiting: skipped
    progress.on_bytes(0, 4096);     // a retry sends the body again: shown at once
  }
  const std::vector<std::string> shown = redraws(err.str());
  ASSERT_EQ(shown.size(), 4U) << err.str();
  EXPECT_TRUE(shown[0].starts_with("uploading Main  1.0 KiB/4.0 KiB [#####.....")) << shown[0];
  EXPECT_EQ(shown[1], "uploaded Main  4.0 KiB, waiting for the asset manager");
  EXPECT_EQ(shown[2], "uploading Main  0 B/4.0 KiB [....................]");
  EXPECT_EQ(shown[3], "");  // erased when the upload is over
}

}  // namespace
}  // namespace assets_cli
