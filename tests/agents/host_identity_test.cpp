// Host identity on the fake desktop: what ssh-keyscan and ssh-keygen are
// asked and how their output is read. (The same against a real server is in
// remote_sshd_test.cpp.)
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/remote.h"
#include "platform/fake/fake_desktop.h"
#include "required_tool.h"

namespace nimbrel {
namespace {

// Each result is the type from the last parentheses followed by the line's second word, in input
// order, with blank lines skipped. Extra closing parentheses are dropped, so "(ECDSA))" gives
// "ECDSA", and "a (b) (ED25519)" gives "ED25519". Without parentheses the whole line stands in for
// the type, and a line with no second word yields nothing.
TEST(HostIdentity, FingerprintLines) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"256 SHA256:AAAA server (ED25519)\n", {"ED25519 SHA256:AAAA"}},
      {"3072 SHA256:R root@h (RSA)\r\n\n   \n256 MD5:aa:bb c (ECDSA))\n", {"RSA SHA256:R", "ECDSA MD5:aa:bb"}},
      {"256 SHA256:X no-type", {"256 SHA256:X no-type SHA256:X"}},
      {"lonely\n", {}},
      {"256 SHA256:Y a (b) (ED25519)", {"ED25519 SHA256:Y"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_fingerprints(text), expected) << text;
}

TEST(HostIdentity, ScanKeepsKeyLinesAndSortsEntries) {
  auto keyscan = find_ssh_exe("ssh-keyscan", {});
  auto keygen = find_ssh_exe("ssh-keygen", {});
  if (!keyscan || !keygen) NIMBREL_TOOL_MISSING("no OpenSSH client here");
  OpLog log;
  FakeDesktop desktop(log);
  // Comments with and without a space, blank lines, a CRLF ending and a last line without LF are
  // mixed in, so the filtering and the line-ending cleanup are both exercised.
  desktop.script_child(*keyscan, {"# h:22 SSH-2.0-OpenSSH_9.2\n\nh ssh-rsa AAAA1\r\n#c\nh ecdsa-sha2-nistp256 AAAA2\n  \n"
                                  "h ssh-ed25519 AAAA3",
                                  "", 0, std::nullopt});
  // Exit code 1 does not spoil the scan as long as fingerprints were printed.
  desktop.script_child(*keygen, {"3072 SHA256:r h (RSA)\n256 SHA256:e h (ECDSA)\n256 SHA256:d h (ED25519)\n", "",
                                 1, std::nullopt});
  SshContext ssh{child_starter_from(desktop), {}, {}};
  RemoteHermes target = default_remote_hermes();
  target.host = "h";
  auto scan = scan_host_key(ssh, target);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // Keys stay in scan order and each ends in a single LF; only the fingerprints below are sorted,
  // as plain text, so "ECDSA" comes before "ED25519" because C sorts before D.
  EXPECT_EQ(scan->keys, "h ssh-rsa AAAA1\nh ecdsa-sha2-nistp256 AAAA2\nh ssh-ed25519 AAAA3\n");
  EXPECT_EQ(scan->fingerprints, (std::vector<std::string>{"ECDSA SHA256:e", "ED25519 SHA256:d", "RSA SHA256:r"}));

  const auto starts = log.entries("child.start");
  ASSERT_EQ(starts.size(), 2u);
  // The "--" ends the options, so a host starting with a dash cannot be read as one.
  EXPECT_EQ(starts[0]["args"], nlohmann::json({"-T", "10", "-p", "22", "--", "h"}));
  // With "-f -" ssh-keygen reads the keys from stdin, so they need no temporary file.
  EXPECT_EQ(starts[1]["args"], nlohmann::json({"-l", "-f", "-"}));
  const auto input = log.entries("child.stdin");
  ASSERT_EQ(input.size(), 1u);
  // The fingerprints are computed from exactly the cleaned text that the scan returns.
  EXPECT_EQ(input[0]["bytes"], scan->keys);
}

TEST(HostIdentity, NothingUsefulPrinted) {
  auto keyscan = find_ssh_exe("ssh-keyscan", {});
  auto keygen = find_ssh_exe("ssh-keygen", {});
  if (!keyscan || !keygen) NIMBREL_TOOL_MISSING("no OpenSSH client here");
  OpLog log;
  FakeDesktop desktop(log);
  SshContext ssh{child_starter_from(desktop), {}, {}};
  RemoteHermes target = default_remote_hermes();
  target.host = "h";
  // Comment lines alone count as no identity, so the error points to the address and port.
  desktop.script_child(*keyscan, {"# only comments\n\n", "", 1, std::nullopt});
  EXPECT_EQ(scan_host_key(ssh, target).error(), "The server did not show its identity. Check the address and port.");
  desktop.script_child(*keyscan, {"h ssh-ed25519 AAAA\n", "", 0, std::nullopt});
  // Here a key did arrive but no fingerprint came of it, which gets its own message; ssh-keygen's
  // stderr text is not passed on.
  desktop.script_child(*keygen, {"", "(stdin) is not a public key file.\n", 255, std::nullopt});
  EXPECT_EQ(scan_host_key(ssh, target).error(), "The server's identity could not be read.");
  // ssh-keyscan is the first child started, so it is the tool named in the error.
  desktop.failures().set("child.start", "Permission denied (os error 13)", 1);
  auto refused = scan_host_key(ssh, target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "`ssh-keyscan` could not start: Permission denied (os error 13)");
}

}  // namespace
}  // namespace nimbrel
