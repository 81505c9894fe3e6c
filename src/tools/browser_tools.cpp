#include "tools/browser_tools.h"

#include <fmt/format.h>

namespace nimbrel::tools {

namespace {

using nlohmann::json;

ToolAnswer open_target(ToolEnv& env, const json& args, std::string_view key, std::string_view missing,
                       std::string_view failure) {
  auto target = required_text_arg(args, key, missing);
  if (!target) return std::unexpected(std::move(target.error()));
  // The opener takes the text up to its first NUL byte, which would open
  // something other than what was named (and checked).
  if (target->find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("{}the text contains a NUL byte", failure));
  }
  if (auto opened = env.desktop.open_default(*target); !opened) {
    return std::unexpected(fmt::format("{}{}", failure, opened.error()));
  }
  return json{{"opened", std::move(*target)}};
}

}  // namespace

ToolAnswer open_url(ToolEnv& env, const json& args) {
  return open_target(env, args, "url", "missing url", "Cannot open URL: ");
}

ToolAnswer open_path(ToolEnv& env, const json& args) {
  return open_target(env, args, "path", "missing path", "Cannot open path: ");
}

}  // namespace nimbrel::tools
