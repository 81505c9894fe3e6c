// The vault over the real libsecret backend, cross-checked with secret-tool.
// Shell by keyring_test.sh: the `Keyring` cases inside a private session bus
// with an unlocked gnome-keyring, the `NoSecretService` cases with no bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/linux/secret_store.h"
#include "vault/vault.h"

namespace nimbrel {
namespace {

CredentialCalls linux_calls() {
  return CredentialCalls{linux_credential_get, linux_credential_set, linux_credential_delete};
}

struct ShellRun {
  int status = -1;
  std::string out;
};

// Runs a shell command line built only from fixed texts of this test.
ShellRun run(const std::string& command) {
  ShellRun r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.out.append(buffer, n);
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ShellRun lookup(const std::string& key) { return run("secret-tool lookup service Nimbrel key " + key); }

const std::string kValue = R"({"refresh_token":"rt-1","email":"é@example.org","name":"漢字 😀 \"q\""})";

class Keyring : public ::testing::Test {
 protected:
  CredentialVault vault{linux_calls()};
};

TEST_F(Keyring, VaultWritesWhatSecretToolReads) {
  ASSERT_TRUE(vault.vault_set("session", kValue));
  EXPECT_EQ(lookup("session").out, kValue);
  EXPECT_EQ(vault.vault_get("session"), kValue);

  ASSERT_TRUE(vault.vault_set("session", "replaced"));
  EXPECT_EQ(lookup("session").out, "replaced");

  vault.vault_delete("session");
  const ShellRun gone = lookup("session");
  EXPECT_NE(gone.status, 0);
  EXPECT_EQ(gone.out, "");
}

TEST_F(Keyring, SecretToolWritesWhatVaultReads) {
  ASSERT_EQ(run("printf '%s' 'from the tool ☃' | secret-tool store --label=t service Nimbrel key tool").status, 0);
  EXPECT_EQ(vault.vault_get("tool"), "from the tool ☃");

  // Replacing updates the tool's item in place: one item per key remains.
  ASSERT_TRUE(vault.vault_set("tool", "ours"));
  EXPECT_EQ(lookup("tool").out, "ours");
  const ShellRun items = run("secret-tool search --all service Nimbrel key tool 2>&1 | grep -c '^secret = '");
  EXPECT_EQ(items.out, "1\n");

  // Another service's item with the same key is not ours.
  ASSERT_EQ(run("printf x | secret-tool store --label=o service Other key elsewhere").status, 0);
  EXPECT_EQ(vault.vault_get("elsewhere"), std::nullopt);
  vault.vault_delete("elsewhere");
  EXPECT_EQ(run("secret-tool lookup service Other key elsewhere").out, "x");
}

TEST_F(Keyring, OverLimitKeepsTheOldValue) {
  ASSERT_TRUE(vault.vault_set("session", "old"));
  auto stored = vault.vault_set("session", std::string(1281, 'a'));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(),
            "This computer could not save this securely: Attribute 'password encoded as UTF-16' is longer than "
            "platform limit of 2560 chars");
  EXPECT_EQ(lookup("session").out, "old");

  const std::string at_limit(1280, 'b');
  ASSERT_TRUE(vault.vault_set("session", at_limit));
  EXPECT_EQ(lookup("session").out, at_limit);

  std::string with_nul("a\0b", 3);  // never cut at an embedded NUL
  ASSERT_TRUE(vault.vault_set("nul", with_nul));
  EXPECT_EQ(vault.vault_get("nul"), with_nul);
}

TEST_F(Keyring, MissingKeyIsSilent) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vault.vault_get("never-set"), std::nullopt);
  vault.vault_delete("never-set");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const ShellRun missing = lookup("never-set");
  EXPECT_EQ(missing.out, "");
}

TEST_F(Keyring, NonTextSecretIsReportedNotReturned) {
  ASSERT_EQ(run("printf '\\377\\376' | secret-tool store --label=b service Nimbrel key binary").status, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vault.vault_get("binary"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[vault] could not read binary: Data is not UTF-8 encoded\n");
}

// No secret service at all: the store's error, never a file of our own.
TEST(NoSecretService, FailsWithTheStoresError) {
  CredentialVault vault{linux_calls()};
  auto stored = vault.vault_set("session", "v");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with(
      "This computer could not save this securely: Couldn't access platform secure storage: "))
      << stored.error();

  testing::internal::CaptureStderr();
  EXPECT_EQ(vault.vault_get("session"), std::nullopt);
  vault.vault_delete("session");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[vault] could not read session: Couldn't access platform secure storage: ")) << err;
  EXPECT_NE(err.find("\n[vault] could not remove session: Couldn't access platform secure storage: "),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace nimbrel
