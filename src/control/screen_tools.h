#pragma once
// The nine screen tools as data: names, descriptions and argument schemas as
// they are offered to a coding agent, and the function-tool form the built-in
// driver sends, whose coordinates are on a 0 to 1000 grid of the screenshot
// and are turned back into pixels by `grid_to_pixels`. Objects are generic
// JSON values (keys written in ascending byte order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nimbrel {

using ToolProperties = std::vector<std::pair<std::string, nlohmann::json>>;

nlohmann::json screen_tool_list();
nlohmann::json screen_tool(std::string_view name, std::string_view description, const ToolProperties& properties,
                           const std::vector<std::string>& required);
nlohmann::json integer_property(std::string_view description);
ToolProperties with_point_properties(ToolProperties properties);
nlohmann::json mcp_tool_to_function(const nlohmann::json& tool);
nlohmann::json annotate_coordinate_schema();

// The check of a call's arguments against the named screen tool's
// `inputSchema` (base/call_arguments.h): the sentence naming the first
// required argument that is missing or of the wrong type, e.g. "click needs
// an integer y"; nothing when the call may go on or the name is no screen
// tool (the engine answers those).
std::optional<std::string> screen_tool_argument_fault(std::string_view name, const nlohmann::json& arguments);

// Grid values of x, from_x, to_x (against `width`) and y, from_y, to_y
// (against `height`) become pixels, in place.
Result<void> grid_to_pixels(nlohmann::json& arguments, std::uint32_t width, std::uint32_t height);

}  // namespace nimbrel
