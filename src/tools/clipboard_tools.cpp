/*
 * Both tools go straight to the desktop's clipboard and keep no copy of the text.
 */
#include "tools/clipboard_tools.h"

namespace nimbrel::tools {

using nlohmann::json;

ToolAnswer read_clipboard(ToolEnv& env, const json& /*args*/) {
  auto text = env.desktop.clipboard_text();
  if (!text || !*text) return json{{"text", ""}};
  return json{{"text", std::move(**text)}};
}

ToolAnswer copy_to_clipboard(ToolEnv& env, const json& args) {
  const std::string text = text_arg(args, "text", "");
  if (auto done = env.desktop.set_clipboard_text(text); !done) return std::unexpected(std::move(done.error()));
  // The size counts bytes, not characters: copying "é" in UTF-8 answers 2.
  return json{{"copied", text.size()}, {"success", true}};
}

}  // namespace nimbrel::tools
