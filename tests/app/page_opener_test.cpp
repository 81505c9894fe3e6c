// Which arguments the page-opener mode accepts, and its environment handling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/page_opener.h"

namespace nimbrel {
namespace {

TEST(PageOpener, AcceptedAddresses) {
  struct Case {
    std::string arg;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://example.test/p", true},
      {"https://", true},
      {"https://a/ü?q=1#f", true},
      {"http://x", false},
      {"HTTPS://x", false},
      {"https:/", false},
      {"", false},
      {" https://x", false},
      {"https://x y", false},
      {"https://x\ty", false},
      {"https://x\"y", false},
      {"https://x\ny", false},
      {"https://x\x7fy", false},
      {"https://x\u00a0y", false},
      {"https://x\u0085y", false},
      {"https://x\u009fy", false},
      {"https://x\u2028y", false},
      {"https://x\u3000y", false},
      {"https://x\u200by", true},  // zero-width space is not white space
      {std::string("https://x\0y", 11), false},
      {"https://x\xff", false},  // not text
  };
  for (const auto& c : cases) EXPECT_EQ(page_address_acceptable(c.arg), c.ok) << c.arg;
}

class PageOpenerEnv : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so variables left set would reach later tests.
  void TearDown() override {
    ::unsetenv("NIMBREL_OPENS_PAGES");
    ::unsetenv("BROWSER");
  }
  PageOpenerOutcome run(std::vector<const char*> argv) {
    opened.clear();
    // Starts as true so that the check for false passes only if the opener really ran and found
    // both variables gone.
    env_seen_by_opener = true;
    return run_page_opener(static_cast<int>(argv.size()), argv.data(), [this](std::string_view a) -> Result<void> {
      // Looks at the environment during the call, since a program started by the opener would
      // inherit it at that moment.
      env_seen_by_opener = std::getenv("NIMBREL_OPENS_PAGES") != nullptr || std::getenv("BROWSER") != nullptr;
      // Recorded before the failure below, so a failed attempt counts too.
      opened.emplace_back(a);
      if (open_fails) return fail("no handler");
      return {};
    });
  }
  std::vector<std::string> opened;
  bool env_seen_by_opener = false;
  bool open_fails = false;
};

TEST_F(PageOpenerEnv, ModeNeedsTheVariable) {
  ::unsetenv("NIMBREL_OPENS_PAGES");
  auto r = run({"nimbrel", "https://example.test/p"});
  // Without the variable the program goes on with its normal start.
  EXPECT_FALSE(r.end_process);
  EXPECT_TRUE(opened.empty());
}

TEST_F(PageOpenerEnv, EmptyValueOpensAndClearsTheEnvironment) {
  ::setenv("NIMBREL_OPENS_PAGES", "", 1);
  ::setenv("BROWSER", "/usr/bin/nimbrel", 1);
  // An empty value still counts as set: the mode depends on the variable being there, not on its
  // text.
  auto r = run({"nimbrel", "https://example.test/p"});
  EXPECT_TRUE(r.end_process);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/p"});
  EXPECT_FALSE(env_seen_by_opener);
  EXPECT_EQ(std::getenv("NIMBREL_OPENS_PAGES"), nullptr);
  EXPECT_EQ(std::getenv("BROWSER"), nullptr);
}

TEST_F(PageOpenerEnv, RefusalsAndFailures) {
  ::setenv("NIMBREL_OPENS_PAGES", "1", 1);
  auto none = run({"nimbrel"});
  EXPECT_TRUE(none.end_process);
  EXPECT_EQ(none.status, 1);

  ::setenv("NIMBREL_OPENS_PAGES", "1", 1);
  // The variable is set again before each run because a run removes it.
  auto relay = run({"nimbrel", "--screen-tools", "4000"});
  EXPECT_EQ(relay.status, 1);  // the page opener wins over the relay
  EXPECT_TRUE(opened.empty());

  ::setenv("NIMBREL_OPENS_PAGES", "1", 1);
  open_fails = true;
  auto failed = run({"nimbrel", "https://x"});
  EXPECT_EQ(failed.status, 1);
  // The opener was tried once and not again after it failed.
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace nimbrel
