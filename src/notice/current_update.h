#pragma once
// The stored current update: one process-wide cell, empty at start, written
// only by the update check and read by `update_status` and the check itself.
// The lock is held only to copy an update in or out.
#include <optional>

#include "notice/update.h"

namespace nimbrel {

std::optional<Update> current_update();
void store_current_update(const Update& update);
// Empties the cell; for tests only (the program never clears it).
void reset_current_update_for_testing();

}  // namespace nimbrel
