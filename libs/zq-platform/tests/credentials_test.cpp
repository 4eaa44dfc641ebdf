// The credential store on the real libsecret against a gnome-keyring of the test's own, and
// against a session without any Secret Service.
#include "zq/platform/credentials.h"

#include <gtest/gtest.h>

#include "support/private_keyring.h"
#include "zq/i18n.h"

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

// The failure says, in the interface's language, that there is no keyring; the D-Bus text stays
// behind it in brackets as the detail.
TEST(Credentials, WithoutASecretServiceEveryOperationFailsSayingSo) {
  zq::testing::PrivateKeyring bus_only(false);
  const bool was_english = zq::i18n::is_english();
  for (bool english : {false, true}) {
    zq::i18n::set_language(english);
    const std::string told = zq::i18n::translate_in(english, "native.keys.missing") + " (";
    auto read = read_credential("openai-api-key");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(told) && read.error().ends_with(")")) << read.error();
    auto write = write_credential("openai-api-key", "sk-secret-value");
    ASSERT_FALSE(write);
    EXPECT_TRUE(write.error().starts_with(told)) << write.error();
    EXPECT_EQ(write.error().find("sk-secret-value"), std::string::npos);
    auto removed = delete_credential("openai-api-key");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().starts_with(told)) << removed.error();
  }
  zq::i18n::set_language(was_english);
}

}  // namespace
}  // namespace zq::platform
