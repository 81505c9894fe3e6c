/*
 * Checks the catalogue of screen tools, its rewritten form for drivers that call functions, and
 * the conversion of coordinates that goes with it. The plain catalogue describes points in
 * screenshot pixels. The driver form describes them on a grid from 0 to 1000, and grid_to_pixels
 * turns such arguments back into pixels in place. The texts and the conversion have to agree on
 * that range.
 */
#include "control/screen_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using json = nlohmann::json;

// Returns a reference into the list, so the list must outlive the result. An unknown name gives a
// null value, and looking up a key in that const null throws, which fails the calling test.
const json& tool_named(const json& list, std::string_view name) {
  for (const auto& tool : list)
    if (tool["name"] == name) return tool;
  // Static, because the reference returned must stay valid after the call.
  static const json none;
  return none;
}

TEST(ScreenToolCatalogue, NineToolsInOrderWithTheirRequiredArguments) {
  const auto list = screen_tool_list();
  // The loop below indexes without a bounds check, so a wrong size has to stop the test here.
  ASSERT_EQ(list.size(), 9u);
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"screenshot", {}},
      {"click", {"x", "y", "purpose"}},
      {"move", {"x", "y", "purpose"}},
      {"drag", {"from_x", "from_y", "to_x", "to_y", "purpose"}},
      {"scroll", {"x", "y", "direction", "purpose"}},
      {"type", {"text", "purpose"}},
      {"key", {"keys", "purpose"}},
      {"wait", {}},
      {"ask_user", {"question"}},
  };
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(list[i]["name"], expected[i].first);
    const auto& required = list[i]["inputSchema"]["required"];
    // A tool without required arguments still needs an empty array. A missing entry would read as
    // null, and the conversion to a vector would throw.
    ASSERT_TRUE(required.is_array()) << expected[i].first;
    EXPECT_EQ(required.get<std::vector<std::string>>(), expected[i].second) << expected[i].first;
    EXPECT_EQ(list[i]["inputSchema"]["type"], "object");
  }
  // risk only where the table puts it; purpose everywhere but ask_user.
  for (const auto& tool : list) {
    const auto& props = tool["inputSchema"]["properties"];
    const std::string name = tool["name"];
    const bool risky = name == "click" || name == "drag" || name == "type" || name == "key";
    EXPECT_EQ(props.contains("risk"), risky) << name;
    EXPECT_EQ(props.contains("purpose"), name != "ask_user") << name;
  }
}

// The JSON type sorts object keys, so "button" comes before "count" and "x" whatever the order of
// insertion. Arrays keep their own order, which is why "required" still reads x, y, purpose.
TEST(ScreenToolCatalogue, WrittenInKeyOrder) {
  const auto list = screen_tool_list();
  EXPECT_EQ(list[1].dump(),
            R"({"description":"Click at a point.","inputSchema":{"properties":{"button":{"enum":["left","right","middle"],)"
            R"("type":"string"},"count":{"description":"2 for a double click, 3 for a triple click.","type":"integer"},)"
            R"("purpose":{"description":"A few words the user sees while you do this.","type":"string"},)"
            R"("risk":{"description":"True if this sends, posts, buys, pays, deletes, accepts terms, signs in, or is )"
            R"(otherwise hard to undo. The user is asked first.","type":"boolean"},)"
            R"("x":{"description":"Pixels from the left of the screenshot.","type":"integer"},)"
            R"("y":{"description":"Pixels from the top.","type":"integer"}},"required":["x","y","purpose"],)"
            R"("type":"object"},"name":"click"})");
  EXPECT_EQ(list[0].dump(),
            R"({"description":"See the screen. Do this first. Every action also returns a new screenshot.",)"
            R"("inputSchema":{"properties":{"purpose":{"description":"A few words the user sees while you do this.",)"
            R"("type":"string"}},"required":[],"type":"object"},"name":"screenshot"})");
  EXPECT_EQ(tool_named(list, "wait")["inputSchema"]["properties"]["seconds"].dump(),
            R"({"description":"Up to 10.","type":"number"})");
  EXPECT_EQ(tool_named(list, "scroll")["inputSchema"]["properties"]["direction"].dump(),
            R"({"enum":["up","down","left","right"],"type":"string"})");
  EXPECT_EQ(tool_named(list, "scroll")["inputSchema"]["properties"]["amount"].dump(),
            R"({"description":"Wheel notches, 1 to 20. Default 3.","type":"integer"})");
  EXPECT_EQ(tool_named(list, "ask_user")["inputSchema"].dump(),
            R"({"properties":{"question":{"type":"string"}},"required":["question"],"type":"object"})");
}

// Each tool is wrapped as a function and its input schema becomes "parameters". Only the
// coordinate descriptions change: click's "x" now speaks of the grid, while "count" keeps its
// text.
TEST(DriverToolList, FunctionToolsWithGridDescriptions) {
  const auto tools = annotate_coordinate_schema();
  ASSERT_EQ(tools.size(), 9u);
  EXPECT_EQ(tools[0]["type"], "function");
  EXPECT_EQ(tools[0]["function"]["description"],
            "See the screen. Do this first. Every action also returns a new screenshot.");
  const auto& click = tools[1]["function"];
  EXPECT_EQ(click["name"], "click");
  EXPECT_EQ(click["parameters"]["properties"]["x"].dump(),
            R"({"description":"From 0 (left edge) to 1000 (right edge).","type":"integer"})");
  EXPECT_EQ(click["parameters"]["properties"]["count"]["description"], "2 for a double click, 3 for a triple click.");
  EXPECT_EQ(tools[3]["function"]["parameters"]["properties"]["to_y"]["description"],
            "From 0 (top edge) to 1000 (bottom edge).");
  EXPECT_EQ(tools[3]["function"]["parameters"]["properties"]["from_x"]["description"],
            "From 0 (left edge) to 1000 (right edge).");
  EXPECT_EQ(tools[8].dump(),
            R"({"function":{"description":"Ask the user a yes or no question before going on.","name":"ask_user",)"
            R"("parameters":{"properties":{"question":{"type":"string"}},"required":["question"],"type":"object"}},)"
            R"("type":"function"})");
  // Missing fields are written as null; the wrapper does not throw or drop them.
  EXPECT_EQ(mcp_tool_to_function(json{{"name", "n"}}).dump(),
            R"({"function":{"description":null,"name":"n","parameters":null},"type":"function"})");
}

// A value is multiplied by the size, divided by 1000, cut to a whole number and held to the last
// pixel. So 333 on a height of 804 gives 267.732 and then 267, and 1000 on a width of 1429 gives
// 1429, held to 1428. A size of 0 gives 0 and does not wrap around. Other keys, and arguments that
// are not an object, stay as they are.
TEST(GridToPixels, Conversions) {
  struct Case {
    json args;
    std::uint32_t width, height;
    json expected;
  };
  const Case cases[] = {
      {{{"x", 500}}, 1429, 804, {{"x", 714}}},
      {{{"x", 1000}}, 1429, 804, {{"x", 1428}}},
      {{{"x", 999.9}}, 1429, 804, {{"x", 1428}}},
      {{{"x", 0.5}}, 1429, 804, {{"x", 0}}},
      {{{"y", 333}}, 1429, 804, {{"y", 267}}},
      {{{"x", 1000}, {"y", 500}}, 0, 1, {{"x", 0}, {"y", 0}}},
      {{{"from_x", 0}, {"to_x", 1000}, {"from_y", 1000}, {"to_y", 0}, {"text", "500"}}, 100, 50,
       {{"from_x", 0}, {"to_x", 99}, {"from_y", 49}, {"to_y", 0}, {"text", "500"}}},
      {json::array({500}), 100, 100, json::array({500})},
      {json(nullptr), 100, 100, json(nullptr)},
      {{{"text", "hi"}}, 100, 100, {{"text", "hi"}}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    ASSERT_TRUE(grid_to_pixels(args, c.width, c.height)) << c.args.dump();
    EXPECT_EQ(args, c.expected) << c.args.dump();
    // Signed and unsigned numbers compare equal in this JSON library, so the comparison above
    // would not notice a wrong number type.
    if (args.is_object() && args.contains("x")) {
      EXPECT_TRUE(args["x"].is_number_unsigned());
    }
  }
}

// The keys are handled in a fixed order and the first bad one ends the work: with both "x" and
// "to_x" out of range, the message names "x". There is no rollback. In the first row 500 has
// already become 714 when "y" is refused, so after an error the arguments may be half converted.
TEST(GridToPixels, Refusals) {
  struct Case {
    json args;
    const char* key;
    json after;
  };
  const Case cases[] = {
      {{{"x", 500}, {"y", "400"}}, "y", {{"x", 714}, {"y", "400"}}},
      {{{"x", 1000.5}}, "x", {{"x", 1000.5}}},
      {{{"x", -1}}, "x", {{"x", -1}}},
      {{{"x", nullptr}}, "x", {{"x", nullptr}}},
      {{{"to_x", 1001}, {"x", 2000}}, "x", {{"to_x", 1001}, {"x", 2000}}},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    auto r = grid_to_pixels(args, 1429, 804);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error(), fmt::format("`{}` must be a number from 0 to 1000.", c.key));
    EXPECT_EQ(args, c.after) << c.args.dump();
  }
}

}  // namespace
}  // namespace nimbrel
