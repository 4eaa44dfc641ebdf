// The credential store on the real libsecret against a gnome-keyring of the test's own, and
// against a session without any Secret Service.
#include "zq/platform/credentials.h"

#include <gtest/gtest.h>

#include "support/private_keyring.h"

namespace zq::platform {
namespace {

TEST(Credentials, StoreReadReplaceAndDelete) {
  zq::testing::PrivateKeyring keyring;
  auto none = read_credential("anthropic-api-key");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(write_credential("anthropic-api-key", "sk-first"));
  ASSERT_TRUE(write_credential("openai-api-key", "sk-other"));
  ASSERT_TRUE(write_credential("anthropic-api-key", "sk-second"));
  EXPECT_EQ(read_credential("anthropic-api-key").value(), "sk-second");
  EXPECT_EQ(read_credential("openai-api-key").value(), "sk-other");

  ASSERT_TRUE(delete_credential("anthropic-api-key"));
  EXPECT_EQ(read_credential("anthropic-api-key").value(), std::nullopt);
  EXPECT_EQ(read_credential("openai-api-key").value(), "sk-other");
  // Removing what is not there succeeds.
  EXPECT_TRUE(delete_credential("anthropic-api-key"));
  EXPECT_TRUE(delete_credential("never-stored"));
}

TEST(Credentials, WithoutASecretServiceEveryOperationFailsWithTheStoresText) {
  zq::testing::PrivateKeyring bus_only(false);
  auto read = read_credential("openai-api-key");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());
  auto write = write_credential("openai-api-key", "sk-secret-value");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().find("sk-secret-value"), std::string::npos);
  EXPECT_FALSE(delete_credential("openai-api-key"));
}

}  // namespace
}  // namespace zq::platform
