#pragma once
// Opening an address or a local path with the application the desktop
// associates with it. The text is handed over exactly as the model wrote it:
// whether it may be opened is decided before the tool runs.
#include <nlohmann/json.hpp>

#include "tools/tool_args.h"

namespace nimbrel::tools {

// `url` (required, "missing url") -> {opened: url}, or "Cannot open URL: {}".
ToolAnswer open_url(ToolEnv& env, const nlohmann::json& args);

// `path` (required, "missing path") -> {opened: path}, or "Cannot open path: {}".
ToolAnswer open_path(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel::tools
