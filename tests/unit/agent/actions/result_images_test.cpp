#include "agent/actions/result_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "utils/base64.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using drive::XmlRpcValue;
using utils::Regex;
using utils::RegexError;

std::vector<std::string> groups(std::string_view pattern, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& m : Regex(pattern).find_all(text)) {
    out.push_back(text.substr(m.group_begin, m.group_end - m.group_begin));
  }
  return out;
}

TEST(ImagePatterns, ReferencesInToolOutput) {
  const struct {
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"Log  shot.png\n", {"shot.png"}},
      {"FAILURE\tResults/run 1/fail.png", {"Results/run 1/fail.png"}},
      {"capturescreen dir/cap.png trailing", {"dir/cap.png"}},
      {"capturescreen /abs/cap.png", {}},  // a name beginning with "/" is no reference
      {"moveto a.png and b.png\ntracescreen c.png", {"a.png and b.png", "c.png"}},
      {"CatalogLog x.png", {"x.png"}},  // keyword inside a longer word
      {"Log ./rel.png", {}},            // the name must begin with a word character
      {"log x.png", {}},                // case-sensitive
      {"Log x.PNG", {}},
      {"Log\nnext.png", {"next.png"}},                     // white space includes the line break
      {"Log été.png", {"été.png"}},                        // a letter of any script
      {"Log 画像.png Log b.png", {"画像.png Log b.png"}},  // greedy to the last ".png" of the line
      {"Log x.png.bak", {"x.png"}},
      {"Log no image here", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groups(ImageHandling::kImageReferencePattern, c.output), c.names) << c.output;
  }
}

TEST(ImagePatterns, NamesInResultText) {
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"see /a/b.png here", {"/a/b.png"}},
      {"start.png and end.png", {}},                // no white space before / after
      {" a.png b.png c.png ", {"a.png", "c.png"}},  // the shared blank is taken by the first
      {"x\ta.png\n", {"a.png"}},
      {" .png ", {".png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groups(ImageHandling::kImageNamePattern, c.text), c.names) << c.text;
  }
  EXPECT_THROW(Regex("(").find_all("x"), RegexError);
  EXPECT_THROW(Regex("x").find_all("bad \xff utf-8"), RegexError);
}

ImageMap map_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
  ImageMap images = ImageMap::object();
  for (const auto& [name, unique] : entries) {
    images[name] = {
        {"fullpath", std::string("/local/") + name}, {"uniquePath", unique}, {"contents", ""}};
  }
  return images;
}

TEST(ImageRewrite, TextPairsAndEscapes) {
  ImageHandling h;
  const auto images = map_of({{"a.png", "My Suite_1/Results/a_0.png"}, {"b.png", "S/b_1.png"}});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      // full -> short -> unique, blanks in the unique path written %20
      {"img /x/y/a.png ok", "img My%20Suite_1/Results/a_0.png ok"},
      // a full name whose file was not collected becomes its bare name
      {"img /x/z.png ok", "img z.png ok"},
      // names at the very start or end are not found, so not rewritten
      {"a.png middle b.png", "a.png middle b.png"},
      // once noted, the short name is replaced everywhere, also inside longer names
      {"x b.png y xb.png", "x S/b_1.png y xS/b_1.png"},
      {"no images", "no images"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.replaceImageFileNames(images, c.in), c.out) << c.in;
  EXPECT_THROW(h.replaceImageFileNames(images, XmlRpcValue(5)), ImageRewriteError);
}

TEST(ImageRewrite, DictionaryPairsAccumulatePerDictionary) {
  ImageHandling h;
  const auto images = map_of({{"a.png", "S/a_0.png"}, {"b.png", "S/b_1.png"}});
  XmlRpcValue dict(XmlRpcValue::Struct{
      {"First", "see a.png"},            // nothing found here (name at the end)...
      {"Second", "now /d/a.png there"},  // ...a pair noted here...
      {"Third", "again a.png"},          // ...applies to later members too
      {"Nested", XmlRpcValue(XmlRpcValue::Struct{{"Inner", "x b.png"},  // own pair lists
                                                 {"Inner2", " b.png "}})},
      {"Later", "b.png at end after b.png"},  // the nested pairs do not leak out
      {"List", XmlRpcValue(XmlRpcValue::Array{" a.png "})},
      {"Count", 3},
  });
  h.replaceImageFileNamesDict(images, dict);
  EXPECT_EQ(dict.at("First").as_string(), "see a.png");
  EXPECT_EQ(dict.at("Second").as_string(), "now S/a_0.png there");
  EXPECT_EQ(dict.at("Third").as_string(), "again S/a_0.png");
  EXPECT_EQ(dict.at("Nested").at("Inner").as_string(), "x b.png");
  EXPECT_EQ(dict.at("Nested").at("Inner2").as_string(), " S/b_1.png ");
  EXPECT_EQ(dict.at("Later").as_string(), "b.png at end after b.png");
  EXPECT_EQ(dict.at("List").as_array()[0].as_string(), " a.png ");
  EXPECT_EQ(dict.at("Count").as_int(), 3);
}

class ImageFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& bytes) {
    return tmp_.write(rel, bytes);
  }
  void start_session(ImageHandling& h, const std::string& folder) {
    h.sessionLocationSetup({{"cmd", "StartSession"}, {"arg", folder}});
  }
  test_support::TempFolder tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ImageFiles, SessionNameAndUniquePathNumbering) {
  ImageHandling h;
  // Before any session: the file name (or path below the working directory) and the number.
  EXPECT_EQ(h.constructUniquePathName("/elsewhere/a.png"), "a_0.png");
  EXPECT_EQ(h.constructUniquePathName("/elsewhere/a.png.png"), "a.png_1.png");

  const std::string suite = (dir_ / "My Suite").string();
  h.sessionLocationSetup({{"cmd", "execute"}, {"arg", suite}});  // not a session
  EXPECT_EQ(h.sessionDirectory(), "");
  start_session(h, suite);
  EXPECT_EQ(h.sessionDirectory(), suite);
  const std::string name = h.uniqueSessionName();
  ASSERT_EQ(name.size(), std::string("My Suite_").size() + 20) << name;
  EXPECT_TRUE(name.starts_with("My Suite_"));
  EXPECT_EQ(name.find_first_not_of("0123456789", 9), std::string::npos);

  EXPECT_EQ(h.constructUniquePathName(suite + "/Results/s1/r1/x.png"),
            name + "/Results/s1/r1/x_2.png");
  EXPECT_EQ(h.constructUniquePathName("/elsewhere/y.png"), name + "/y_3.png");
  start_session(h, suite + "/");  // a new session keeps counting; trailing separator
  EXPECT_TRUE(h.uniqueSessionName().starts_with("_"));
  EXPECT_EQ(h.uniqId(), 4u);

  EXPECT_TRUE(h.is_subdir(suite + "/Results/a.png", suite));
  EXPECT_FALSE(h.is_subdir(suite + "/../other/a.png", suite));
  EXPECT_FALSE(h.is_subdir(suite + "x/a.png", suite));
}

TEST_F(ImageFiles, LinkedSessionFolderNeverPutsParentStepsInServerPath) {
#ifdef _WIN32
  GTEST_SKIP() << "libstdc++ on MinGW cannot create symbolic links (ENOSYS), and Windows gives "
                  "them to privileged users only";
#endif
  const std::string real = write("real/Results/r/a.png", "png");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  ImageHandling h;
  start_session(h, (dir_ / "link").string());
  EXPECT_EQ(h.constructUniquePathName(real), h.uniqueSessionName() + "/Results/r/a_0.png");
}

TEST_F(ImageFiles, CollectsImagesFromLogFolderSessionResultsAndPaths) {
  const std::string suite = (dir_ / "suite").string();
  const std::string in_run = write("suite/Results/s/run2/shot.png", std::string("\x89PNG\0A", 6));
  write("suite/Results/s/run1/old.png", "old");
  const std::string newest = write("suite/Results/s/run3/old.png", "new");
  fs::last_write_time(suite + "/Results/s/run1/old.png",
                      fs::last_write_time(newest) - std::chrono::hours(1));
  write("rel/dir/rel.png", "rel");
  // A name with a folder part is used as given, relative to the working directory.
  test_support::InFolder in_folder(dir_);

  ImageHandling h;
  start_session(h, suite);
  // Found by a walk of the session folder: named with the platform's separators.
  EXPECT_EQ(h.findLatestInSessionDirectory("old.png"), fs::path(newest).make_preferred().string());
  EXPECT_EQ(h.findLatestInSessionDirectory("none.png"), "");

  const std::string output =
      "capturescreen shot.png\n"
      "Log rel/dir/rel.png\n"
      "FAILURE missing.png\n"
      "moveto shot.png\n";
  XmlRpcValue with_log(XmlRpcValue::Struct{
      {"Output", output},
      {"Result", XmlRpcValue(XmlRpcValue::Struct{{"LogFile", suite + "/Results/s/run2/log.txt"}})},
  });
  const ImageMap images = h.imageFileProcess(with_log);
  ASSERT_EQ(images.size(), 2u) << images.dump();
  auto it = images.begin();
  EXPECT_EQ(it.key(), "shot.png");  // first place kept, later entry wins
  // The log file's folder as given, joined to the name with the platform's separator.
  EXPECT_EQ((*it)["fullpath"], (fs::path(suite + "/Results/s/run2") / "shot.png").string());
  EXPECT_EQ((*it)["contents"], utils::base64_encode(std::string("\x89PNG\0A", 6)));
  EXPECT_EQ((*it)["uniquePath"], h.uniqueSessionName() + "/Results/s/run2/shot_2.png");
  ++it;
  EXPECT_EQ(it.key(), "rel.png");
  EXPECT_EQ((*it)["fullpath"], "rel/dir/rel.png");
  EXPECT_EQ((*it)["uniquePath"], h.uniqueSessionName() + "/rel_1.png");
  EXPECT_EQ(h.uniqId(), 3u);  // the missing file took no number

  // Without LogFile a bare name is looked up as the newest in the session's results.
  const ImageMap latest = h.imageFileProcess(
      XmlRpcValue(XmlRpcValue::Struct{{"Output", "Log old.png"}, {"Result", "LogFile"}}));
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest["old.png"]["fullpath"], fs::path(newest).make_preferred().string());

  // Output that is not a text, or no Output at all: an empty map, no failure.
  EXPECT_TRUE(h.imageFileProcess(XmlRpcValue(XmlRpcValue::Struct{{"Output", 3}})).empty());
  EXPECT_TRUE(h.imageFileProcess(XmlRpcValue::empty_struct()).empty());
  EXPECT_TRUE(
      h.imageFileProcess(XmlRpcValue(XmlRpcValue::Struct{{"Output", "Log bad\xff.png"}})).empty());
}

TEST_F(ImageFiles, GenericPathRewritesTextAndDictionaryOrStopsAtTheFirstFailure) {
  write("Results/r/shot.png", "png");
  ImageHandling h;
  start_session(h, dir_.string());
  const std::string log_file = (dir_ / "Results/r/log.txt").string();
  const std::string output = "Log shot.png\n";
  auto dict = [&] {
    return XmlRpcValue(XmlRpcValue::Struct{
        {"Output", output + "saved " + log_file + "/../shot.png here"},
        {"Result", XmlRpcValue(XmlRpcValue::Struct{{"LogFile", log_file}})},
    });
  };
  XmlRpcValue text("text with shot.png inside");
  XmlRpcValue d = dict();
  const ImageMap images = h.embedResultImages(text, d);
  ASSERT_EQ(images.size(), 1u);
  const std::string unique = images["shot.png"]["uniquePath"];
  EXPECT_EQ(text.as_string(), "text with " + unique + " inside");
  EXPECT_EQ(d.at("Output").as_string(), "Log " + unique + "\nsaved " + unique + " here");

  // A text result that is not a text stops the rewriting before the dictionary; the images are
  // still returned.
  XmlRpcValue number(1);
  XmlRpcValue untouched = dict();
  EXPECT_EQ(h.embedResultImages(number, untouched).size(), 1u);
  EXPECT_EQ(untouched, dict());
  EXPECT_EQ(number, XmlRpcValue(1));
}

}  // namespace
}  // namespace agent
