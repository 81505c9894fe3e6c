#pragma once
// The text that tells the model what came of an executed tool call: a short
// sentence or the useful text itself for the common tools, compact JSON for
// the rest, "Error: …" for a failure. Pure; never fails.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

std::string render_tool_result(std::string_view tool, const nlohmann::json& result);

}  // namespace nimbrel
