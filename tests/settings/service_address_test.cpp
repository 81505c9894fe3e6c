// The built-in service address, checked against Node's URL parser.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "settings/app_config.h"
#include "settings/service_address.h"
#include "test_support.h"

namespace nimbrel {
namespace {

// Checks how a service address text turns into an endpoint and an API base, first against answers
// printed by a Node script and then on fixed cases. A ServiceAddress holds the text and a fallback
// base; api_base() is the endpoint plus "/api", or the fallback when endpoint() is empty. The last
// test applies the same rule to the built-in address.
TEST(ServiceAddress, AgreesWithNodeUrl) {
  auto out = test::run_oracle("node tests/settings/endpoint_cases.mjs");
  ASSERT_TRUE(out) << "could not run `node tests/settings/endpoint_cases.mjs` from the repository root";
  const auto cases = nlohmann::json::parse(*out);
  // An empty or cut-off list would let the loop below pass with little or nothing compared.
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string input = c["input"];
    // A JSON null means the script refused the address, so it must match an empty result and not
    // an empty string.
    const auto expected = c["endpoint"].is_null() ? std::nullopt : std::optional<std::string>(c["endpoint"]);
    EXPECT_EQ(resolve_service_endpoint(input), expected) << "input: " << nlohmann::json(input).dump();
  }
}

TEST(ServiceAddress, ApiBase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://api.example.com//  ", "https://api.example.com/api"},
      {"HTTPS://API.Example.com", "HTTPS://API.Example.com/api"},
      {"http://api.example.com", "https://site.example/api"},
      {"not a url", "https://site.example/api"},
      {"", "https://site.example/api"},
  };
  for (const auto& [text, base] : cases) {
    ServiceAddress address(text, "https://site.example/api");
    EXPECT_EQ(address.api_base(), base) << text;
    // A base on the fallback's host means the text was refused, so no endpoint may be set.
    EXPECT_EQ(address.endpoint().has_value(), !base.starts_with("https://site.example")) << text;
  }
}

TEST(ServiceAddress, ConcurrentFirstUseInitialisesOnce) {
  ServiceAddress address(" https://api.example.com/ ", "https://site.example/api");
  std::vector<std::string> seen(16);
  std::vector<const std::optional<std::string>*> cells(16);
  {
    // The jthreads join at the end of this block, so both vectors are complete before they are
    // read. Each thread writes its own element and needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        seen[i] = address.api_base();
        cells[i] = &address.endpoint();
      });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "https://api.example.com/api");
    // Equal pointers show that the callers were handed one stored object, not separate results.
    EXPECT_EQ(cells[i], cells[0]);
  }
}

TEST(ServiceAddress, FallbackIsTheManagedEndpointDefault) {
  const AppConfig config = default_app_config(nullptr);
  EXPECT_EQ(config.managed_endpoint, builtin_fallback_api_base());
  if (!service_endpoint()) EXPECT_EQ(service_api_base(), builtin_fallback_api_base());
  else EXPECT_EQ(service_api_base(), *service_endpoint() + "/api");
}

}  // namespace
}  // namespace nimbrel
