/*
 * Holds one process-wide atomic window id, zero until something is stored.
 */
#include "core/foreground_at_shake.h"

namespace nimbrel {

std::atomic<WindowId>& foreground_at_shake() {
  static std::atomic<WindowId> cell{0};
  return cell;
}

}  // namespace nimbrel
