#pragma once
// The clipboard tools, on the calling thread, through the desktop's clipboard
// for Unicode text.
#include <nlohmann/json.hpp>

#include "tools/tool_args.h"

namespace nimbrel::tools {

// {text}: the clipboard's text; "" when it holds none or cannot be read.
// Never fails.
ToolAnswer read_clipboard(ToolEnv& env, const nlohmann::json& args);

// Puts `text` (default "") on the clipboard, an empty text included, and
// answers {copied: its UTF-8 byte length, success: true}; a refusal answers
// the clipboard's own failure text unchanged.
ToolAnswer copy_to_clipboard(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel::tools
