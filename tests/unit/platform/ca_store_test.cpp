#include "platform/ca_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace platform {
namespace {

// The tool gets the user's SSL_CERT_FILE, never the bundle the agent exported for itself.
TEST(CaStore, ChildEnvironmentDropsOnlyTheAgentsOwnBundle) {
  const std::string own = "C:\\Users\\u\\AppData\\Local\\vorlan\\agent\\system-ca-bundle.pem";
  const std::vector<std::string> base = {"PATH=/bin", "SSL_CERT_FILE_X=1", "HOME=/h"};

  auto with = base;
  with.push_back("SSL_CERT_FILE=" + own);
  EXPECT_EQ(without_agent_ca_bundle(with, own), base);

  auto users = base;
  users.push_back("SSL_CERT_FILE=/etc/company-ca.pem");
  EXPECT_EQ(without_agent_ca_bundle(users, own), users);
  // Nothing exported (POSIX): nothing to take out.
  EXPECT_EQ(without_agent_ca_bundle(with, std::nullopt), with);
}

TEST(CaStore, BundleFileIsTheUsersVariableWhenNotEmpty) {
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", "/x.pem"}}), "/x.pem");
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", ""}}), std::nullopt);
  EXPECT_EQ(ca_bundle_file({}), std::nullopt);
}

TEST(CaStore, FolderIsTheFirstEntryOfTheUsersVariable) {
#if defined(_WIN32)
  const std::string two = "C:/certs;D:/more";
  const std::string first = "C:/certs";
#else
  const std::string two = "/etc/company-certs:/opt/more";
  const std::string first = "/etc/company-certs";
#endif
  const struct {
    Environment env;
    std::optional<std::string> folder;
  } cases[] = {
      {{{"SSL_CERT_DIR", first}}, first},
      {{{"SSL_CERT_DIR", two}}, first},  // libcurl takes one folder
      {{{"SSL_CERT_DIR", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ca_folder(c.env), c.folder);
}

#if defined(_WIN32)
// Several programs of one user publish into one folder at once (two agents, or an agent and
// nuv-assets): each must end with a complete file of exactly its text, whatever the others hold.
class CaBundlePublish : public ::testing::Test {
 protected:
  void TearDown() override { release_published_ca_bundles(); }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::set<std::string> names(const std::filesystem::path& folder) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  static void age(const std::filesystem::path& file) {
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }

  test_support::TempFolder temp_;
};

TEST_F(CaBundlePublish, OneTextIsOneFileThatIsNeverRewritten) {
  const auto mine = temp_.path() / "mine";
  const std::filesystem::path a = publish_ca_bundle(mine.string(), "text A\n");
  EXPECT_EQ(read(a), "text A\n");
  EXPECT_EQ(publish_ca_bundle(mine.string(), "text A\n"), a.string());
  const std::filesystem::path b = publish_ca_bundle(mine.string(), "text B\n");
  EXPECT_NE(b, a);  // another user bundle: the first program keeps trusting its own text
  EXPECT_EQ(read(b), "text B\n");
  EXPECT_EQ(read(a), "text A\n");
  EXPECT_EQ(names(mine), (std::set<std::string>{a.filename().string(), b.filename().string()}));

  // Another program made the same bundle and reads it (the fault: replacing it then failed).
  const auto theirs = temp_.path() / "theirs";
  const auto same = theirs / a.filename();
  temp_.write(std::filesystem::relative(same, temp_.path()), "text A\n");
  age(same);
  const auto written = std::filesystem::last_write_time(same);
  std::ifstream reader(same, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  EXPECT_EQ(publish_ca_bundle(theirs.string(), "text A\n"), same.string());
  EXPECT_EQ(std::filesystem::last_write_time(same), written);
  EXPECT_EQ(names(theirs), std::set<std::string>{a.filename().string()});
}

TEST_F(CaBundlePublish, AnotherTextUnderTheNameIsReplacedUnlessSomeoneReadsIt) {
  const std::string name =
      std::filesystem::path(publish_ca_bundle(temp_.str("first"), "text A\n")).filename().string();
  release_published_ca_bundles();

  temp_.write("free/" + name, "damaged");
  EXPECT_EQ(publish_ca_bundle(temp_.str("free"), "text A\n"),
            (temp_.path() / "free" / name).string());
  EXPECT_EQ(temp_.read("free/" + name), "text A\n");

  temp_.write("read/" + name, "damaged");
  std::ifstream reader(temp_.path() / "read" / name, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  const std::filesystem::path own = publish_ca_bundle(temp_.str("read"), "text A\n");
  EXPECT_NE(own.filename().string(), name);
  EXPECT_EQ(read(own), "text A\n");
  EXPECT_EQ(temp_.read("read/" + name), "damaged");  // never changed under its reader
  EXPECT_EQ(names(temp_.path() / "read"), (std::set<std::string>{name, own.filename().string()}));
}

TEST_F(CaBundlePublish, WhatEndedProgramsLeftIsRemovedWhatLiveOnesUseIsKept) {
  const struct {
    std::string name;
    bool old;
    bool read;
    bool kept;
  } files[] = {
      {"system-ca-bundle-0123456789abcdef.pem", true, false, false},
      {"system-ca-bundle-0123456789abcdef.pem.77.1.part", true, false, false},
      {"system-ca-bundle.pem", true, false, false},  // of an earlier version
      {"system-ca-bundle-fedcba9876543210.4242.pem", true, true, true},
      {"system-ca-bundle-1111111111111111.pem", false, false, true},  // may be about to be held
      {"notes.pem", true, false, true},
  };
  std::vector<std::ifstream> readers;
  std::set<std::string> kept;
  for (const auto& f : files) {
    temp_.write(f.name, "old");
    if (f.old) age(temp_.path() / f.name);
    if (f.read) readers.emplace_back(temp_.path() / f.name, std::ios::binary);
    if (f.kept) kept.insert(f.name);
  }
  kept.insert(
      std::filesystem::path(publish_ca_bundle(temp_.str(), "text A\n")).filename().string());
  EXPECT_EQ(names(temp_.path()), kept);
}

TEST_F(CaBundlePublish, ProgramsStartingAtOnceEachGetTheWholeText) {
  const std::string text(256 * 1024, 'x');
  constexpr int kPublishers = 8;
  // Each round races in a fresh folder: the first publishers find no file, the later ones find
  // it being placed or held.
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const std::string folder = temp_.str(std::to_string(round));
    std::atomic<int> ready{0};
    std::vector<std::string> paths(kPublishers);
    std::vector<std::string> errors(kPublishers);
    {
      std::vector<std::jthread> publishers;
      for (int i = 0; i < kPublishers; ++i) {
        publishers.emplace_back([&, i] {
          ++ready;
          while (ready < kPublishers) std::this_thread::yield();
          try {
            paths[static_cast<std::size_t>(i)] = publish_ca_bundle(folder, text);
          } catch (const std::exception& e) {
            errors[static_cast<std::size_t>(i)] = e.what();
          }
        });
      }
    }
    for (int i = 0; i < kPublishers; ++i) {
      const auto at = static_cast<std::size_t>(i);
      EXPECT_EQ(errors[at], "") << round << " " << i;
      EXPECT_EQ(read(paths[at]), text) << round << " " << i;
    }
    for (const auto& name : names(folder)) EXPECT_TRUE(name.ends_with(".pem")) << name;
    // Every handle of the racing holds was kept or closed: once released, nothing holds a file.
    release_published_ca_bundles();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    EXPECT_FALSE(ec) << round << " " << ec.message();
  }
}

// Each user bundle widens the store in a file of its own, so that two agents with different
// bundles keep trusting what each was given.
TEST_F(CaBundlePublish, EachUserBundleIsExportedAfterTheStore) {
  const std::string a = temp_.write("a.pem", "user bundle A");
  const std::string b = temp_.write("b.pem", "user bundle B\n");
  const auto with_a = export_system_certificates({{"SSL_CERT_FILE", a}});
  const auto with_b = export_system_certificates({{"SSL_CERT_FILE", b}});
  ASSERT_TRUE(with_a && with_b);
  EXPECT_NE(*with_a, *with_b);
  EXPECT_EQ(exported_certificates_file({}), with_b);
  const std::string text_a = read(*with_a);
  EXPECT_NE(text_a.find("-----END CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(text_a.ends_with("-----\r\nuser bundle A\n") ||
              text_a.ends_with("-----\nuser bundle A\n"));
  const std::string text_b = read(*with_b);
  EXPECT_NE(text_b.find("-----END CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(text_b.ends_with("-----\r\nuser bundle B\n") ||
              text_b.ends_with("-----\nuser bundle B\n"));
}
#endif

}  // namespace
}  // namespace platform
