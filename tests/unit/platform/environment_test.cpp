#include "platform/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "child_run.h"
#include "platform/ca_store.h"

namespace platform {
namespace {

TEST(Environment, ReadSplitsAtTheFirstEqualsSignAndKeepsEmptyValues) {
  if (test_support::child_case()) {
    const Environment env = read_environment();
    EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_JOINED"), "a=b=c");
    EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_EMPTY"), "");
    EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_UNSET"), std::nullopt);
    return;
  }
  const auto run = test_support::run_in_child(
      "read", {{"NUV_PLATFORM_TEST_JOINED", "a=b=c"}, {"NUV_PLATFORM_TEST_EMPTY", ""}},
      {"NUV_PLATFORM_TEST_UNSET"});
  EXPECT_EQ(run.status, 0) << run.output;
}

TEST(CaBundle, SslCertFileWhenSetAndNotEmptyElseTheSystemStore) {
  EXPECT_EQ(ca_bundle_file({}), std::nullopt);
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", ""}}), std::nullopt);
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", "/etc/ca.pem"}}), "/etc/ca.pem");
#ifdef _WIN32
  // OpenSSL cannot read the Windows store: it is exported to a bundle file of the user's.
  const auto exported = export_system_certificates({});
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported, exported_certificates_file({}));
  EXPECT_TRUE(std::filesystem::is_regular_file(*exported)) << *exported;
#else
  EXPECT_EQ(export_system_certificates({}), std::nullopt);  // OpenSSL reads the store itself
#endif
}

}  // namespace
}  // namespace platform
