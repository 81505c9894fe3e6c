#pragma once
// The pointer and keyboard tools of the agent loop (click_at, drag_mouse,
// type_text, press_key, scroll), the per-call input simulator they share with
// text insertion, and the way tool bodies hand blocking work to the runtime's
// blocking pool.
//
// click_at, type_text and press_key first raise the window that the last
// focus_window chose; drag_mouse and scroll act on whatever is in front. No
// argument makes a tool fail; a failing input operation ends the tool with
// the desktop's own text.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/desktop.h"
#include "runtime/pool.h"
#include "tools/tool_args.h"

namespace nimbrel {

// Lets the raised window take the focus before input arrives.
inline constexpr std::chrono::milliseconds kInputSettle{200};
// A drag: pause after reaching the start point, number of moves to the end
// point and the pause after each move.
inline constexpr std::chrono::milliseconds kDragGrip{80};
inline constexpr int kDragSteps = 30;
inline constexpr std::chrono::milliseconds kDragStep{20};

// Synthetic input for the length of one tool call. Coordinates are pixels of
// the primary display, (0, 0) being its top-left corner. Keys pressed down
// through it and not released are released when it is discarded (mouse
// buttons are not).
class InputSimulator {
 public:
  explicit InputSimulator(Desktop& desktop);
  ~InputSimulator();
  InputSimulator(const InputSimulator&) = delete;
  InputSimulator& operator=(const InputSimulator&) = delete;

  Result<void> key(Key key, Press press);
  // Types the text's characters in order; a text holding NUL is refused.
  Result<void> text(std::string_view text);
  Result<void> move_to(std::int32_t x, std::int32_t y);
  Result<void> button(MouseButton button, Press press);
  // Positive notches turn the wheel away from the user, or to the right.
  Result<void> scroll(ScrollAxis axis, std::int32_t notches);

 private:
  Desktop& desktop_;
  ScreenPoint origin_;     // the primary display's top-left corner
  std::vector<Key> held_;  // keys down, in the order pressed
};

// The failure text for blocking work that did not complete.
std::string blocking_failure_text(std::exception_ptr failure);

// Runs `work` on the runtime's blocking pool (on this thread when there is no
// runtime) and waits for it. Work that throws did not complete: the answer is
// then its description.
template <class F>
auto run_blocking_step(Runtime* runtime, F&& work) -> Result<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  try {
    if (runtime == nullptr) {
      if constexpr (std::is_void_v<R>) {
        work();
        return {};
      } else {
        return work();
      }
    }
    auto handle = runtime->spawn_blocking(std::forward<F>(work));
    if constexpr (std::is_void_v<R>) {
      handle.get();
      return {};
    } else {
      return handle.get();
    }
  } catch (...) {
    return fail(blocking_failure_text(std::current_exception()));
  }
}

// "right" and "middle" exactly; every other text is the left button.
MouseButton mouse_button_named(std::string_view name);

// The key that press_key presses for a key text: a one-byte text as that
// character; else a named key of the lower-cased text; else the text's first
// character (the space bar for the empty text).
Key key_for_text(std::string_view text);

// Holds the recognised modifiers down in the given order, clicks the key and
// releases the modifiers again in the given order.
Result<void> press_key_chord(Desktop& desktop, const std::vector<std::string>& modifiers, std::string_view key);

ToolAnswer click_at_tool(ToolEnv& env, const nlohmann::json& args);
ToolAnswer drag_mouse_tool(ToolEnv& env, const nlohmann::json& args);
ToolAnswer type_text_tool(ToolEnv& env, const nlohmann::json& args);
ToolAnswer press_key_tool(ToolEnv& env, const nlohmann::json& args);
ToolAnswer scroll_tool(ToolEnv& env, const nlohmann::json& args);

}  // namespace nimbrel
