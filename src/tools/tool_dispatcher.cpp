/*
 * Looks a tool up by name, runs its body and folds the answer, the failure text and the elapsed
 * time into one outcome. execute_tool supplies the built-in table, while dispatch_tool takes the
 * table as a parameter and so works with another set of tools as well. The arguments pass through
 * unread; checking them is left to the body.
 */
#include "tools/tool_dispatcher.h"

#include <chrono>

#include <fmt/format.h>

#include "tools/browser_tools.h"
#include "tools/clipboard_tools.h"
#include "tools/file_tools.h"
#include "tools/focus_window_tool.h"
#include "tools/screen_tools.h"
#include "tools/shell_tool.h"
#include "tools/text_insertion.h"
#include "tools/ui_tools.h"

namespace nimbrel {

namespace {

// The table has static storage, so the span that tool_table() hands out stays valid for the whole
// run.
constexpr ToolEntry kTools[] = {
    {"take_screenshot", tools::take_screenshot},
    {"get_cursor_position", tools::get_cursor_position},
    {"get_active_window", tools::get_active_window},
    {"get_selected_text", tools::get_selected_text},
    {"copy_to_clipboard", tools::copy_to_clipboard},
    {"read_clipboard", tools::read_clipboard},
    {"read_file", tools::read_file},
    {"list_dir", tools::list_dir},
    {"write_file", tools::write_file},
    {"create_dir", tools::create_dir},
    {"run_command", tools::run_command},
    {"open_url", tools::open_url},
    {"open_path", tools::open_path},
    {"click_at", click_at_tool},
    {"drag_mouse", drag_mouse_tool},
    {"type_text", type_text_tool},
    {"press_key", press_key_tool},
    {"scroll", scroll_tool},
    {"focus_window", focus_window_tool},
    {"insert_at_cursor", insert_at_cursor_tool},
};

std::uint64_t whole_milliseconds(Clock::SteadyTime::duration elapsed) {
  // A negative difference must not reach the cast, which would turn it into a huge unsigned
  // number. 1999 microseconds give 1.
  if (elapsed <= Clock::SteadyTime::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::span<const ToolEntry> tool_table() { return kTools; }

ToolOutcome dispatch_tool(ToolEnv& env, std::span<const ToolEntry> tools, std::string_view name,
                          const nlohmann::json& args) {
  // Taken before the lookup, so an unknown name gets a duration too.
  const auto start = env.clock.steady_now();
  const ToolEntry* match = nullptr;
  for (const auto& entry : tools) {
    if (entry.name == name) {
      match = &entry;
      break;
    }
  }
  // An unknown name becomes an ordinary failed answer and shares the packing below with a failing
  // body.
  ToolAnswer answer =
      match != nullptr ? match->body(env, args) : std::unexpected(fmt::format("Unknown tool: {}", name));
  ToolOutcome outcome;
  // Read before the answer is packed, so that the packing is not counted.
  outcome.duration_ms = whole_milliseconds(env.clock.steady_now() - start);
  if (answer) {
    outcome.success = true;
    outcome.result = std::move(*answer);
  } else {
    outcome.success = false;
    outcome.result = nlohmann::json{{"error", std::move(answer.error())}};
  }
  return outcome;
}

ToolOutcome execute_tool(ToolEnv& env, std::string_view name, const nlohmann::json& args) {
  return dispatch_tool(env, tool_table(), name, args);
}

}  // namespace nimbrel
