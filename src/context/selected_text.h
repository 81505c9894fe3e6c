#pragma once
// The selected text of the last shake: one process-wide cell under its own
// lock, created on first use, absent at start. Every shake's context gathering
// replaces it (absent included); the agent loop's get_selected_text tool reads
// a copy.
#include <optional>
#include <string>

namespace nimbrel {

void store_selected_text(std::optional<std::string> text);
std::optional<std::string> cached_selected_text();

}  // namespace nimbrel
