/*
 * Table checks for two text helpers: one turns a status code into its number and phrase, the other
 * joins a base URL and a path.
 */
#include "net/http_client.h"
#include "net/status.h"

#include <gtest/gtest.h>


namespace nimbrel {
namespace {

TEST(Status, ReasonPhrasesFromOurTable) {
  // The last three codes have no phrase, yet the number is kept before the placeholder text.
  const std::pair<std::uint16_t, std::string_view> cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(JoinUrl, DropsTrailingSlashesOfTheBase) {
  // The slash that remains comes from the path, not from the base.
  EXPECT_EQ(join_url("http://127.0.0.1:11434///", "/api/chat"), "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(join_url("https://x.test/v1", "/models"), "https://x.test/v1/models");
}

}  // namespace
}  // namespace nimbrel
