#pragma once
// The update record, the feed format and the version comparison.
//
// The feed is one JSON value, optionally preceded by U+FEFF characters:
// {"version": "2.1.0", "notes": "..."} (notes optional, other keys ignored,
// a field given twice refused) or ["2.1.0", "..."] (notes optional).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"

namespace nimbrel {

// The running version, compiled in.
inline constexpr std::string_view kRunningVersion = "2.0.0";

// Release notes are cut to this many characters (scalar values).
inline constexpr std::size_t kMaxNotesChars = 140;

struct Update {
  std::string version;  // as the feed gave it
  std::string notes;    // at most 140 characters
  bool operator==(const Update&) const = default;
};

// {"version": ..., "notes": ...} in field order.
Answer write_update(const Update& update);

using VersionTriple = std::array<std::uint32_t, 3>;

// "major.minor.patch": exactly three pieces, each one or more decimal digits
// with an optional single leading "+", at most 4294967295.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

// The feed's update when it is usable and newer than `running`.
std::optional<Update> parse_update_feed(std::string_view text, std::string_view running);

}  // namespace nimbrel
