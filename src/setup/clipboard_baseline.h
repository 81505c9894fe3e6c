#pragma once
// The clipboard baseline: what the clipboard held when the program started,
// so that the context gathering of a shake can tell a fresh copy from an old
// one. One process-wide cell under a lock, written once by the setup hook.
#include <cstdint>
#include <string>

#include "platform/desktop.h"

namespace nimbrel {

struct ClipboardBaseline {
  std::string text;                // the clipboard text trimmed; empty when none or unreadable
  std::uint64_t change_count = 0;  // the desktop's clipboard change counter at that moment
};

// Records the current clipboard as the baseline. Never fails. A text that a
// password manager marked secret leaves the baseline as it was.
void remember_clipboard_baseline(Desktop& desktop);
ClipboardBaseline clipboard_baseline();

}  // namespace nimbrel
