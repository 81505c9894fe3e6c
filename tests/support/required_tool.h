#pragma once
// A test that needs a tool the machine lacks (a browser, an npm package, the
// OpenSSH client, ImageMagick, an X server): on a developer's machine it is
// skipped with the reason; in CI (CI=true), where scripts/setup installs
// every such tool, it fails instead, so a missing tool cannot pass unseen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace nimbrel::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace nimbrel::testing

// Ends the current test (skip, or failure in CI); use in a test body or SetUp.
#define NIMBREL_TOOL_MISSING(why)                                            \
  do {                                                                       \
    if (::nimbrel::testing::running_in_ci()) GTEST_FAIL() << why << " (CI)"; \
    GTEST_SKIP() << why;                                                     \
  } while (0)
