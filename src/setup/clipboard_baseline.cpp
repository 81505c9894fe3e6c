#include "setup/clipboard_baseline.h"

#include <mutex>

#include "base/text.h"

namespace nimbrel {

namespace {

struct Cell {
  std::mutex mutex;
  ClipboardBaseline value;
};

Cell& cell() {
  static Cell instance;
  return instance;
}

}  // namespace

void remember_clipboard_baseline(Desktop& desktop) {
  ClipboardBaseline baseline;
  baseline.change_count = desktop.clipboard_change_count();
  auto text = desktop.clipboard_text();
  // A password is never the baseline: the baseline stays as it was.
  if (text && *text && desktop.clipboard_text_secret()) return;
  if (text && *text) baseline.text = std::string(trim(**text));
  std::lock_guard lock(cell().mutex);
  cell().value = std::move(baseline);
}

ClipboardBaseline clipboard_baseline() {
  std::lock_guard lock(cell().mutex);
  return cell().value;
}

}  // namespace nimbrel
