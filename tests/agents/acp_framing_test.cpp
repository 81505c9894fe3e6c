// The framing of agent output over generated inputs (the fuzz target's body,
// see fuzz/acp_framing_fuzz.cpp), on the fake desktop.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acp_framing_probe.h"

namespace nimbrel {
namespace {

TEST(AcpFraming, AnyOutputGivesAnAnswer) {
  const std::vector<std::string> pieces = {
      "{", "}", "\"id\":1", "\"id\":\"1\"", "\"id\":-1", "\"id\":1.0", "\"id\":null", ",", "\n", "\r\n", "\xff",
      "\xc3", "\"method\":\"session/request_permission\"", "\"method\":\"fs/x\"", "\"result\":", "\"error\":",
      "{\"code\":1e400}", "null", "[", "]", "\"", "\\", "\"details\":5", "{\"data\":{\"details\":\"d\"}}", " "};
  std::mt19937 random(12345);
  for (int round = 0; round < 300; ++round) {
    std::string output;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) output += pieces[random() % pieces.size()];
    auto reply = test::probe_acp_framing(output);
    if (!reply) {
      EXPECT_FALSE(reply.error().text.empty()) << output;
    }
  }
  // A well-formed reply among the noise is still found.
  auto found = test::probe_acp_framing("noise\n\xff\n{\"id\":1,\"result\":5}\n");
  EXPECT_FALSE(found.has_value());  // the invalid line ends the output first
  found = test::probe_acp_framing("noise\n[1]\n{\"id\":1,\"result\":5}");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, 5);
}

}  // namespace
}  // namespace nimbrel
