/*
 * Builds the JSON that describes the screen tools to a model, and checks and converts the
 * arguments that come back. `screen_tool_list` is the single source: the argument check looks up
 * its schemas there, and `annotate_coordinate_schema` rewrites a fresh copy into function form.
 * That form asks for coordinates from 0 to 1000 while the plain list asks for screenshot pixels,
 * so only calls made against the function form belong in `grid_to_pixels`. No state is shared
 * between calls.
 */
#include "base/call_arguments.h"
#include "base/json_member.h"
#include "control/screen_tools.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace nimbrel {

namespace {

using json = nlohmann::json;

// nlohmann turns a brace list made of pairs that begin with a string into an object, so this is an
// object with one member and not an array.
json string_property() { return json{{"type", "string"}}; }

json enum_property(std::initializer_list<const char*> values) {
  // Starting from an explicit array keeps the value a list even when no choices are passed; a
  // default json would stay null.
  json list = json::array();
  for (const auto* v : values) list.push_back(v);
  return json{{"type", "string"}, {"enum", std::move(list)}};
}

json purpose_property() {
  return json{{"type", "string"}, {"description", "A few words the user sees while you do this."}};
}

json risk_property() {
  return json{{"type", "boolean"},
              {"description",
               "True if this sends, posts, buys, pays, deletes, accepts terms, signs in, or is otherwise hard to "
               "undo. The user is asked first."}};
}

// These replace the pixel wording in the function form and must state the same range that
// `grid_to_pixels` accepts.
constexpr const char* kGridX = "From 0 (left edge) to 1000 (right edge).";
constexpr const char* kGridY = "From 0 (top edge) to 1000 (bottom edge).";

}  // namespace

json integer_property(std::string_view description) {
  return json{{"type", "integer"}, {"description", std::string(description)}};
}

// Puts x and y ahead of the tool's own properties. A second "x" in `properties` would win, since
// `screen_tool` writes the pairs in order and the last one stays.
ToolProperties with_point_properties(ToolProperties properties) {
  ToolProperties out;
  out.reserve(properties.size() + 2);
  out.emplace_back("x", integer_property("Pixels from the left of the screenshot."));
  out.emplace_back("y", integer_property("Pixels from the top."));
  for (auto& p : properties) out.push_back(std::move(p));
  return out;
}

json screen_tool(std::string_view name, std::string_view description, const ToolProperties& properties,
                 const std::vector<std::string>& required) {
  json props = json::object();
  for (const auto& [key, schema] : properties) props[key] = schema;
  // `screenshot` and `wait` pass no required names and still get an empty array here, not null.
  json req = json::array();
  for (const auto& r : required) req.push_back(r);
  return json{{"name", std::string(name)},
              {"description", std::string(description)},
              {"inputSchema", json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}}}};
}

json screen_tool_list() {
  json list = json::array();
  list.push_back(screen_tool("screenshot", "See the screen. Do this first. Every action also returns a new screenshot.",
                             {{"purpose", purpose_property()}}, {}));
  list.push_back(screen_tool("click", "Click at a point.",
                             with_point_properties({{"button", enum_property({"left", "right", "middle"})},
                                                    {"count", integer_property("2 for a double click, 3 for a triple click.")},
                                                    {"purpose", purpose_property()},
                                                    {"risk", risk_property()}}),
                             {"x", "y", "purpose"}));
  list.push_back(screen_tool("move", "Move the pointer to a point, for example to reveal a hover menu.",
                             with_point_properties({{"purpose", purpose_property()}}), {"x", "y", "purpose"}));
  list.push_back(screen_tool("drag", "Drag with the left button from one point to another.",
                             {{"from_x", integer_property("Start.")},
                              {"from_y", integer_property("Start.")},
                              {"to_x", integer_property("End.")},
                              {"to_y", integer_property("End.")},
                              {"purpose", purpose_property()},
                              {"risk", risk_property()}},
                             {"from_x", "from_y", "to_x", "to_y", "purpose"}));
  // The 1 to 20 range and the default stand only in the description; the schema has no minimum or
  // maximum, and `amount` is not required.
  list.push_back(screen_tool("scroll", "Scroll at a point.",
                             with_point_properties({{"direction", enum_property({"up", "down", "left", "right"})},
                                                    {"amount", integer_property("Wheel notches, 1 to 20. Default 3.")},
                                                    {"purpose", purpose_property()}}),
                             {"x", "y", "direction", "purpose"}));
  list.push_back(screen_tool("type", "Type text where the keyboard focus is. A line break presses Enter.",
                             {{"text", string_property()}, {"purpose", purpose_property()}, {"risk", risk_property()}},
                             {"text", "purpose"}));
  list.push_back(screen_tool("key", "Press a key or shortcut, such as enter, ctrl+s, alt+tab or pagedown.",
                             {{"keys", string_property()}, {"purpose", purpose_property()}, {"risk", risk_property()}},
                             {"keys", "purpose"}));
  list.push_back(screen_tool("wait", "Wait for something to load.",
                             {{"seconds", json{{"type", "number"}, {"description", "Up to 10."}}},
                              {"purpose", purpose_property()}},
                             {}));
  list.push_back(screen_tool("ask_user", "Ask the user a yes or no question before going on.",
                             {{"question", string_property()}}, {"question"}));
  return list;
}

std::optional<std::string> screen_tool_argument_fault(std::string_view name, const json& arguments) {
  for (const json& tool : screen_tool_list()) {
    if (const auto* tool_name = find_text_member(tool, "name"); tool_name != nullptr && *tool_name == name) {
      return argument_fault(name, member_or_null(tool, "inputSchema"), arguments);
    }
  }
  return std::nullopt;
}

json mcp_tool_to_function(const json& tool) {
  return json{{"type", "function"},
              {"function", json{{"name", member_or_null(tool, "name")},
                                {"description", member_or_null(tool, "description")},
                                {"parameters", member_or_null(tool, "inputSchema")}}}};
}

json annotate_coordinate_schema() {
  json out = json::array();
  // Taken by value so the descriptions can be edited in place before the tool is converted.
  for (auto tool : screen_tool_list()) {
    auto schema = tool.find("inputSchema");
    if (schema != tool.end() && schema->is_object()) {
      auto props = schema->find("properties");
      if (props != schema->end() && props->is_object()) {
        // Only the description changes; the type stays integer. Tools without coordinates have
        // none of these keys and keep their schema as it is.
        for (const char* key : {"x", "from_x", "to_x"})
          if (auto p = props->find(key); p != props->end() && p->is_object()) (*p)["description"] = kGridX;
        for (const char* key : {"y", "from_y", "to_y"})
          if (auto p = props->find(key); p != props->end() && p->is_object()) (*p)["description"] = kGridY;
      }
    }
    out.push_back(mcp_tool_to_function(tool));
  }
  return out;
}

// Run this once per call: the results can pass for grid values, so a second pass would scale them
// again. With width 1920, x 500 becomes 960, and a second pass would make that 1843.
Result<void> grid_to_pixels(json& arguments, std::uint32_t width, std::uint32_t height) {
  if (!arguments.is_object()) return {};
  const std::pair<const char*, std::uint32_t> keys[] = {{"x", width},  {"from_x", width},  {"to_x", width},
                                                        {"y", height}, {"from_y", height}, {"to_y", height}};
  // One table serves all the tools: a key the call does not have is skipped. The first bad key in
  // table order is the one named in the error.
  for (const auto& [key, size] : keys) {
    auto it = arguments.find(key);
    if (it == arguments.end()) continue;
    // The type test comes first because `get<double>` throws on a value that is not a number. Both
    // ends, 0 and 1000, are allowed.
    const bool in_range = it->is_number() && it->get<double>() >= 0.0 && it->get<double>() <= 1000.0;
    if (!in_range) return fail(fmt::format("`{}` must be a number from 0 to 1000.", key));
    const double product = std::clamp(it->get<double>() / 1000.0 * static_cast<double>(size), 0.0, 4294967295.0);
    auto pixels = static_cast<std::uint64_t>(std::trunc(product));
    // Grid 1000 on a width of 1920 gives 1920, one past the last pixel, so it is held at 1919.
    // Size 0 is handled apart because `size - 1` would wrap to 4294967295.
    pixels = size == 0 ? 0 : std::min<std::uint64_t>(pixels, size - 1);
    *it = pixels;
  }
  return {};
}

}  // namespace nimbrel
