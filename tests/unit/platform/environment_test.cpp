#include "platform/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/ca_store.h"

namespace platform {
namespace {

TEST(Environment, ReadSplitsAtTheFirstEqualsSignAndKeepsEmptyValues) {
  ::setenv("NUV_PLATFORM_TEST_JOINED", "a=b=c", 1);
  ::setenv("NUV_PLATFORM_TEST_EMPTY", "", 1);
  ::unsetenv("NUV_PLATFORM_TEST_UNSET");
  const Environment env = read_environment();
  ::unsetenv("NUV_PLATFORM_TEST_JOINED");
  ::unsetenv("NUV_PLATFORM_TEST_EMPTY");

  // Checked after unsetting: the result is a value, not a view of the live environment.
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_JOINED"), "a=b=c");
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_EMPTY"), "");
  EXPECT_EQ(env_value(env, "NUV_PLATFORM_TEST_UNSET"), std::nullopt);
}

TEST(CaBundle, SslCertFileWhenSetAndNotEmptyElseTheSystemStore) {
  EXPECT_EQ(ca_bundle_file({}), std::nullopt);
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", ""}}), std::nullopt);
  EXPECT_EQ(ca_bundle_file({{"SSL_CERT_FILE", "/etc/ca.pem"}}), "/etc/ca.pem");
  EXPECT_EQ(export_system_certificates({}), std::nullopt);  // OpenSSL reads the store itself
}

}  // namespace
}  // namespace platform
