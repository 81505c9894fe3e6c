#pragma once
// The conversation history: `history.json` in the data folder, one pretty JSON
// array of `SessionEntry`, newest first. Nothing is kept in memory; every
// operation reads and rewrites the whole file.
//
// Failures stay quiet: an unreadable history reads as empty and failed writes
// are dropped. A file that exists but cannot be read is never overwritten by
// an add or a delete: it is moved aside to `history.json.bad` (or
// `history.json.bad.1`, … when that name is taken; no earlier one is ever
// replaced) and a new list starts. One process-wide lock serialises every
// read-change-write, and the file is replaced atomically (mode 0600).
//
// A file of more than `kHistoryFileLimit` bytes does not read, nor one that is
// not a regular file (that one is logged at every read). The writer keeps
// every file it writes within that bound: the entry being added takes at most
// a quarter of it (a longer answer is cut, with a note at its end saying so;
// an entry too large even without its answer is left out), and the oldest
// entries that do not fit are dropped. Each of these is logged.
//
// While it is worked on, a history is held packed (its texts and tool calls
// as length-prefixed bytes), so memory follows the file's size for every
// shape of entry.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"
#include "history/audit_log.h"

namespace nimbrel {

// The read bound of history.json, which the writer keeps to as well.
inline constexpr std::uintmax_t kHistoryFileLimit = std::uintmax_t{64} << 20;

struct SessionEntry {
  std::string id;         // random v4 UUID from the writer; not unique by rule
  std::string timestamp;  // now_rfc3339 form, never parsed
  std::string content_type;
  std::string context_preview;
  std::string query;
  std::string response;
  std::vector<AuditEntry> tool_calls;  // in the order they ran

  bool operator==(const SessionEntry&) const = default;
};

// Strict reading: object form (all seven keys required, unknown keys skipped,
// a repeated key refused) or array form (seven values in field order).
Result<void> read_json(const JsonValue& value, SessionEntry& out);

// The file text of a history: pretty, two-space indent, no final line end
// (the whole list; the writer applies the bound).
std::string history_file_text(const std::vector<SessionEntry>& entries);
// The same list as compact JSON text, keys in field order (the `get_history`
// answer). Both texts embed each tool call's args from its canonical text,
// so no tree of them is ever built.
std::string history_list_text(const std::vector<SessionEntry>& entries);

// The entries of `history.json` in `data_dir`; empty when the file is missing
// or cannot be read as a whole. Never fails, reports nothing.
std::vector<SessionEntry> load_history(const std::filesystem::path& data_dir);

// The `get_history` answer for `history.json` in `data_dir`, made from the
// packed history without building the entries.
std::string history_answer_text(const std::filesystem::path& data_dir);

// The entries of a history file's text, read exactly as the loader reads the
// file (the whole array split into entries, each read strictly).
Result<std::vector<SessionEntry>> read_history_text(std::string_view text);

// Puts `entry` first and keeps at most `max` entries (0 keeps none). Creates
// the data folder when missing.
void add_history_entry(const std::filesystem::path& data_dir, SessionEntry entry, std::uint64_t max);

// Removes every entry whose id equals `id` byte for byte; the file is
// rewritten even when nothing matched. Does not create the data folder.
void delete_history_entry(const std::filesystem::path& data_dir, std::string_view id);

// Empties the history ("[]"). Does not create the data folder.
void clear_history_file(const std::filesystem::path& data_dir);

}  // namespace nimbrel
