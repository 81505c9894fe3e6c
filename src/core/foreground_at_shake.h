#pragma once
// The window that was in front at the last shake that passed the sign-in
// check (0 when none): one process-wide atomic. The on-shake sequence writes
// it with an exchange before the overlay opens; computer control reads it
// when a run begins to act, to give that window the focus back.
#include <atomic>

#include "platform/types.h"

namespace nimbrel {

std::atomic<WindowId>& foreground_at_shake();

}  // namespace nimbrel
