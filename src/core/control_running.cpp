/*
 * Holds one process-wide atomic flag, created on first call and shared by reference.
 */
#include "core/control_running.h"

namespace nimbrel {

std::atomic<bool>& control_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace nimbrel
