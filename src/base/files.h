#pragma once
// Files of the data folder: private folders, whole-file rewrites that never
// leave a half-written file behind, reads that tell "missing" from
// "unreadable", and appends of whole lines.
//
// Failure texts are the operating system's message followed by " (os error N)",
// e.g. "Permission denied (os error 13)"; callers that show them add their own
// context when they need one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

// "<strerror(code)> (os error <code>)".
std::string os_error_text(int code);

// Creates `dir` and every missing ancestor, each new folder with mode 0700.
// A folder that already exists is kept as it is; a non-folder in the way fails.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces the file's content: writes a temporary file (mode 0600) in the same
// folder, syncs it, renames it over `path` and syncs the folder. On failure the
// temporary file is removed and the old content stays. The parent folder must
// exist.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or an empty optional when it does not exist. Any other
// failure (permission, a folder in its place, an I/O error) is an error, and
// so is a file of more than `max_bytes` ("File too large"), which is refused
// before it is read.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             std::uintmax_t max_bytes = UINTMAX_MAX);

// Moves a file that does not read out of the way: renames `path` to the first
// free name of `<name>.bad`, `<name>.bad.1` … `<name>.bad.99` beside it and
// answers that name. An existing file is never replaced; when every name is
// taken, or the rename fails, `path` stays where it is and the answer is the
// error.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Appends `line` and a line feed in one write() on an O_APPEND descriptor; the
// file is created with mode 0600 when missing. Lines appended concurrently,
// from threads or processes, never interleave.
Result<void> append_line(const std::filesystem::path& path, std::string_view line);

}  // namespace nimbrel
