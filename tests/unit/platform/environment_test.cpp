#include "platform/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "os_faults.h"
#include "platform/ca_store.h"

namespace platform {
namespace {

TEST(Environment, ReadSplitsAtTheFirstEqualsSignAndKeepsEmptyValues) {
  test_support::set_env("NUV_PLATFORM_TEST_JOINED", "a=b=c");
  test_support::set_env("NUV_PLATFORM_TEST_EMPTY", "");
  test_support::unset_env("NUV_PLATFORM_TEST_UNSET");
  const Environment env = read_environment();
  test_support::unset_env("NUV_PLATFORM_TEST_JOINED");
  test_support::unset_env("NUV_PLATFORM_TEST_EMPTY");

  // Checked after unsetting: the result is a value, not a view of the live environment.
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_JOINED"), "a=b=c");
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_EMPTY"), "");
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_UNSET"), std::nullopt);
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
