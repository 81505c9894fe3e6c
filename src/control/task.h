#pragma once
// The task of a control run as the overlay sends it (`Task`, with the
// conversation so far as `Earlier` turns), its strict JSON reading, and the
// texts built from it: the built-in driver's instruction and the earlier
// block that the instruction and the coding agent's prompt both carry.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"

namespace nimbrel {

struct Earlier {
  std::string role;
  std::string content;
  bool operator==(const Earlier&) const = default;
};

// Field order: prompt, history, selectedText, windowTitle, appContext,
// contentType (the order of the array form).
struct Task {
  std::string prompt;
  std::vector<Earlier> history;  // oldest first
  std::optional<std::string> selected_text;
  std::optional<std::string> window_title;
  std::optional<nlohmann::json> app_context;  // any value but null
  std::optional<std::string> content_type;
  bool operator==(const Task&) const = default;
};

Result<void> read_json(const JsonValue& value, Earlier& out);
Result<void> read_json(const JsonValue& value, Task& out);

// The screen-context text of the last shake (window title, application
// context, selected text), or none when there is nothing to tell.
using ScreenContextFormatter = std::function<std::optional<std::string>(
    const std::optional<std::string>& window_title, const std::optional<nlohmann::json>& app_context,
    const std::optional<std::string>& selected_text)>;

// "{role}: {first 600 characters of content}".
std::string format_earlier_turn(const Earlier& turn);
// The last six turns, oldest first, under "Earlier in this chat, for
// reference only:", led by a blank line; empty for no turns.
std::string earlier_block(const std::vector<Earlier>& history);
// The prompt, the earlier block and, after a blank line, the screen context.
std::string compose_control_instruction(const Task& task, const ScreenContextFormatter& format_context);

}  // namespace nimbrel
