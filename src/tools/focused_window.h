#pragma once
// LAST_FOCUSED_WINDOW: the window that the last successful focus_window
// raised. One process-wide cell under a plain lock, empty at start; the lock
// is held only to copy or store the handle, never while a window is raised.
#include <optional>

#include "platform/types.h"

namespace nimbrel {

std::optional<WindowId> last_focused_window();
void store_last_focused_window(std::optional<WindowId> window);

}  // namespace nimbrel
