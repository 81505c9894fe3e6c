// The vault over the fake desktop's credential store: the service name, the
// size limit (counted in UTF-16 code units), the error sentences and the
// "[vault]" lines on standard error.
#include <gtest/gtest.h>

#include <string>

#include "platform/fake/fake_desktop.h"
#include "vault/vault.h"

namespace nimbrel {
namespace {

// Checks the vault against a fake credential store that can be read directly and told to fail.
// Each test gets its own log, desktop and vault from the fixture, stores or reads through the
// vault, then looks at the answer, the store or the captured standard error. A failed write comes
// back as a sentence for the user, while a failed read or removal shows up as a log line.
constexpr const char* kTooLong =
    "This computer could not save this securely: Attribute 'password encoded as UTF-16' is longer than "
    "platform limit of 2560 chars";

// `times` counts whole units and not bytes, so repeat("€", 1280) is 1280 characters in 3840 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

class VaultTest : public ::testing::Test {
 protected:
  // The order matters: the desktop is built on the log and the vault on the desktop.
  OpLog log;
  FakeDesktop desktop{log};
  CredentialVault vault{desktop};
};

TEST_F(VaultTest, StoresUnderServiceNimbrelAndReadsBack) {
  const std::string value = R"({"refresh_token":"r","email":"é@x","name":"漢字 😀"})";
  ASSERT_TRUE(vault.vault_set("session", value));
  EXPECT_EQ(desktop.credential_peek("Nimbrel", "session"), value);
  EXPECT_EQ(vault.vault_get("session"), value);
  ASSERT_TRUE(vault.vault_set("session", "second"));
  EXPECT_EQ(vault.vault_get("session"), "second");

  testing::internal::CaptureStderr();
  vault.vault_delete("session");
  // Removing or reading a key that was never stored is no failure, so it must log nothing.
  vault.vault_delete("never-set");
  EXPECT_EQ(vault.vault_get("session"), std::nullopt);
  EXPECT_EQ(vault.vault_get("never-set"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(VaultTest, LimitIs1280Utf16CodeUnits) {
  struct Case {
    const char* name;
    std::string value;
    bool fits;
  };
  // A character outside the BMP takes two code units, so 640 of them make exactly 1280 and one
  // more letter is too much. At two bytes a unit, 1280 units are the 2560 of the message.
  const std::vector<Case> cases = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"1280 three-byte characters (3840 bytes of UTF-8)", repeat("€", 1280), true},
      {"1281 two-byte characters", repeat("é", 1281), false},
      {"640 characters outside the BMP (surrogate pairs)", repeat("😀", 640), true},
      {"640 pairs and one more unit", repeat("😀", 640) + "a", false},
  };
  // This write and the three values that fit make up the four store calls counted at the end; the
  // refused ones add none.
  ASSERT_TRUE(vault.vault_set("session", "old"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = vault.vault_set("k", c.value);
    if (c.fits) {
      EXPECT_TRUE(stored);
      EXPECT_EQ(vault.vault_get("k"), c.value);
    } else {
      ASSERT_FALSE(stored);
      EXPECT_EQ(stored.error(), kTooLong);
    }
    EXPECT_FALSE(vault.vault_set("session", std::string(1281, 'x')));
    EXPECT_EQ(vault.vault_get("session"), "old");  // a refused value keeps the old one
  }
  // The limit is checked before the store is asked.
  EXPECT_EQ(log.entries("credential.set").size(), 4u);
}

TEST_F(VaultTest, StoreFailuresGiveSentencesAndLogLines) {
  const std::string why = "Couldn't access platform secure storage: no session bus";
  desktop.failures().set("credential.set", why, 1);
  auto stored = vault.vault_set("session", "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "This computer could not save this securely: " + why);

  desktop.failures().set("credential.get", "Data is not UTF-8 encoded", 1);
  desktop.failures().set("credential.delete", "Platform secure storage failure: refused", 1);
  testing::internal::CaptureStderr();
  // A failed read looks like a missing key to the caller; only the log line tells them apart.
  EXPECT_EQ(vault.vault_get("session"), std::nullopt);
  vault.vault_delete("session");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[vault] could not read session: Data is not UTF-8 encoded\n"
            "[vault] could not remove session: Platform secure storage failure: refused\n");
}

}  // namespace
}  // namespace nimbrel
