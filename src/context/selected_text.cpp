/*
 * Passes an optional text between threads: the returned copy is made under the lock, and storing
 * an absent value clears the earlier text.
 */
#include "context/selected_text.h"

#include <mutex>

namespace nimbrel {

namespace {

struct Cell {
  std::mutex mutex;
  std::optional<std::string> value;
};

Cell& cell() {
  static Cell instance;
  return instance;
}

}  // namespace

void store_selected_text(std::optional<std::string> text) {
  std::lock_guard lock(cell().mutex);
  cell().value = std::move(text);
}

std::optional<std::string> cached_selected_text() {
  std::lock_guard lock(cell().mutex);
  return cell().value;
}

}  // namespace nimbrel
