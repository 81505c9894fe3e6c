#pragma once
// The addresses the program talks to, gathered in one object that is handed
// to whoever makes a request. The shipped program fills it with its built-in
// addresses; tests and the harness hand in loopback addresses and a test CA.
// It is a seam, not a setting: no file or environment variable changes it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace nimbrel {

struct Endpoints {
  std::string service;      // the maker's service
  std::string identity;     // the identity service (sign-in)
  std::string openai;       // vendor API bases
  std::string groq;
  std::string anthropic;
  std::string ollama;       // the local model server
  std::string update_feed;  // where the update feed lives
  std::uint16_t callback_port = 0;           // loopback sign-in callback
  std::optional<std::filesystem::path> ca_file;  // extra trust anchor for TLS

  // Adds this object's CA file, if any, to a request.
  void apply(HttpRequest& request) const {
    if (ca_file) request.ca_file = ca_file;
  }
};

// `base` without its trailing "/" characters, followed by `path`.
inline std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace nimbrel
