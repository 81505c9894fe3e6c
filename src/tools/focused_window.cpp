/*
 * Keeps one optional window handle behind a mutex; readers get a copy, and storing an empty
 * optional clears it.
 */
#include "tools/focused_window.h"

#include <mutex>

namespace nimbrel {

namespace {

struct Cell {
  std::mutex mutex;
  std::optional<WindowId> value;
};

Cell& cell() {
  // C++ runs this initialisation once, even when threads race here.
  static Cell instance;
  return instance;
}

}  // namespace

std::optional<WindowId> last_focused_window() {
  std::lock_guard lock(cell().mutex);
  return cell().value;
}

void store_last_focused_window(std::optional<WindowId> window) {
  std::lock_guard lock(cell().mutex);
  cell().value = window;
}

}  // namespace nimbrel
