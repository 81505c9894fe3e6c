#pragma once
// Where the per-user folders come from: the desktop seam in the program, fixed
// paths in tests. Answers nothing when the system does not know the folder.
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace nimbrel {

using FolderLookup = std::function<std::optional<std::string>(KnownFolder)>;

// Asks `desktop` on every call; the desktop must outlive the lookup.
inline FolderLookup folder_lookup_from(Desktop& desktop) {
  return [&desktop](KnownFolder folder) { return desktop.known_folder(folder); };
}

}  // namespace nimbrel
