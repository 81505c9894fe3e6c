#pragma once
// The process-wide flag that is set while a computer-control run is active.
// False at start; computer control sets it (atomic exchange, refusing a
// second run) and clears it when the run ends. The shake listener only reads
// it: shakes are muted during a run.
#include <atomic>

namespace nimbrel {

std::atomic<bool>& control_running();

}  // namespace nimbrel
