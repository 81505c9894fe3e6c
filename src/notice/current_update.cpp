/*
 * Guards one optional update with a mutex; readers get a copy, so a later store or reset never
 * changes what they hold.
 */
#include "notice/current_update.h"

#include <mutex>

namespace nimbrel {

namespace {

struct Cell {
  std::mutex mutex;
  std::optional<Update> update;
};

Cell& cell() {
  // Built on first use, and only once even when threads race here.
  static Cell instance;
  return instance;
}

}  // namespace

std::optional<Update> current_update() {
  std::lock_guard lock(cell().mutex);
  return cell().update;
}

void store_current_update(const Update& update) {
  std::lock_guard lock(cell().mutex);
  cell().update = update;
}

void reset_current_update_for_testing() {
  std::lock_guard lock(cell().mutex);
  cell().update.reset();
}

}  // namespace nimbrel
