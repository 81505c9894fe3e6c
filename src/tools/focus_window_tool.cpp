/*
 * Finds a visible window by title, raises it and stores its handle in a process-wide cell. The
 * tool rejects an empty title, runs search and raise as one blocking step, then pauses on the
 * calling thread before answering. bring_window_to_front later reads that cell and repeats only
 * the raise, without a new search.
 */
#include "tools/focus_window_tool.h"

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "tools/focused_window.h"
#include "tools/ui_tools.h"

namespace nimbrel {

using nlohmann::json;

std::string comparable_title(std::string_view title) {
  const std::string valid = utf8_lossy(title);
  std::string kept;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // The lead byte alone gives the length, which relies on utf8_lossy having replaced ill-formed
    // bytes.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Characters beyond the basic plane take two UTF-16 units.
    const std::size_t width = length == 4 ? 2 : 1;
    // With 510 units kept, a four-byte character would reach 512, so U+FFFD fills unit 511; with
    // 511 already kept, nothing is added.
    if (units + width > kTitleUnits) {
      // Only the first half of a surrogate pair fits: it reads as U+FFFD.
      if (units < kTitleUnits) kept += "\xEF\xBF\xBD";
      break;
    }
    kept.append(valid, i, length);
    units += width;
    i += length;
  }
  return to_lower(kept);
}

void raise_window(Desktop& desktop, WindowId window) {
  const auto info = desktop.window_info(window);
  // When the window's info cannot be had, it counts as not minimised and the focus call is still
  // made.
  const bool minimised = info && info->minimized;
  (void)desktop.focus_window(window, minimised);
}

Result<void> focus_window_by_title(Desktop& desktop, std::string_view title) {
  const std::string needle = to_lower(utf8_lossy(title));
  std::optional<WindowId> found;
  for (const auto& window : desktop.windows()) {
    if (!window.visible) continue;
    const std::string lowered = comparable_title(window.title);
    // An empty needle is found in any string, so without this skip it would match an untitled
    // window.
    if (lowered.empty()) continue;
    if (lowered.find(needle) != std::string::npos) {
      found = window.id;
      break;
    }
  }
  if (!found) return fail(fmt::format("No visible window containing '{}'", title));
  raise_window(desktop, *found);
  // Reached only after a match: a failed search leaves the earlier window remembered.
  store_last_focused_window(*found);
  return {};
}

void bring_window_to_front(Desktop& desktop) {
  if (const auto window = last_focused_window()) raise_window(desktop, *window);
}

ToolAnswer focus_window_tool(ToolEnv& env, const json& args) {
  const std::string title = text_arg(args, "title", "");
  if (title.empty()) return std::unexpected(std::string("title must be non-empty"));

  Desktop& desktop = env.desktop;
  auto focused = run_blocking_step(env.runtime, [&desktop, title]() { return focus_window_by_title(desktop, title); });
  // The outer result is the step's own failure, the inner one the search's.
  if (!focused) return std::unexpected(focused.error());
  if (!*focused) return std::unexpected(focused->error());

  env.clock.sleep_for(kFocusSettle);

  json answer = json::object();
  answer["focused"] = title;
  return answer;
}

}  // namespace nimbrel
