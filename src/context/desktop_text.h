#pragma once
// The desktop text of the last shake ("Active window: ..." and the open
// windows): one process-wide text under its own lock, created on first use,
// empty at start. Each shake's context gathering replaces it wholesale; the
// answer command and the screen-context prompt read a copy.
#include <string>

namespace nimbrel {

void store_desktop_context(std::string text);
std::string cached_desktop_context();

}  // namespace nimbrel
