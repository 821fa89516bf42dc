#include "platform/ca_store.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
