/*
 * Hands one text from its latest writer to readers on any thread, copying it out while the mutex
 * is still held.
 */
#include "context/desktop_text.h"

#include <mutex>

namespace nimbrel {

namespace {

struct Cell {
  std::mutex mutex;
  std::string value;
};

Cell& cell() {
  static Cell instance;
  return instance;
}

}  // namespace

void store_desktop_context(std::string text) {
  std::lock_guard lock(cell().mutex);
  cell().value = std::move(text);
}

std::string cached_desktop_context() {
  std::lock_guard lock(cell().mutex);
  return cell().value;
}

}  // namespace nimbrel
