/*
 * Reads a task from JSON and joins its prompt, recent chat turns and screen context into one
 * instruction text. Both readers fill a local record and move it out only on success, so a failed
 * read leaves the caller's object untouched.
 */
#include "control/task.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace nimbrel {

namespace {
constexpr std::size_t kTurnChars = 600;
constexpr std::size_t kTurnsShown = 6;
}  // namespace

Result<void> read_json(const JsonValue& value, Earlier& out) {
  Earlier read;
  RecordReader reader("Earlier");
  reader.field("role", read.role).field("content", read.content);
  if (auto r = reader.read(value); !r) return r;
  out = std::move(read);
  return {};
}

Result<void> read_json(const JsonValue& value, Task& out) {
  Task read;
  RecordReader reader("Task");
  reader.field("prompt", read.prompt)
      .field("history", read.history, std::vector<Earlier>{})
      .field("selectedText", read.selected_text)
      .field("windowTitle", read.window_title)
      .field("appContext", read.app_context)
      .field("contentType", read.content_type);
  if (auto r = reader.read(value); !r) return r;
  out = std::move(read);
  return {};
}

std::string format_earlier_turn(const Earlier& turn) {
  return fmt::format("{}: {}", turn.role, take_chars(turn.content, kTurnChars));
}

std::string earlier_block(const std::vector<Earlier>& history) {
  if (history.empty()) return {};
  // With 8 turns this starts at index 2 and shows the last 6. The comparison guards the
  // subtraction, which would wrap for shorter histories.
  const auto first = history.size() > kTurnsShown ? history.size() - kTurnsShown : 0;
  std::string out = "\n\nEarlier in this chat, for reference only:\n";
  for (auto i = first; i < history.size(); ++i) {
    // Breaks go between turns only, so the block ends without one and the caller can add its own
    // blank line.
    if (i != first) out += '\n';
    out += format_earlier_turn(history[i]);
  }
  return out;
}

std::string compose_control_instruction(const Task& task, const ScreenContextFormatter& format_context) {
  std::optional<std::string> context;
  // An empty `std::function` throws when called, so a missing formatter simply means no context.
  if (format_context) context = format_context(task.window_title, task.app_context, task.selected_text);
  std::string text = task.prompt + earlier_block(task.history);
  if (context) {
    text += "\n\n";
    text += *context;
  }
  return text;
}

}  // namespace nimbrel
