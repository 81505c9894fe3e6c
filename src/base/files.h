#pragma once
// Files of the data folder: private folders, whole-file rewrites that never
// leave a half-written file behind, reads that tell "missing" from
// "unreadable", and appends of whole lines.
//
// Every open of a user or data file goes through `open_regular_file`: it never
// waits (a FIFO without a peer, a terminal, a device) and refuses anything
// that is not a regular file, judged on the opened descriptor. Every read of
// one is bounded (`read_file_head`, `read_file`).
//
// Failure texts are the operating system's message followed by " (os error N)",
// e.g. "Permission denied (os error 13)"; callers that show them add their own
// context when they need one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nimbrel {

// "<strerror(code)> (os error <code>)".
std::string os_error_text(int code);

// Why a path that exists is not opened: it is a pipe, socket, device or the
// like, which would block or never end.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// Owns one file descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object no longer closes it.
  int release();
  // Closes now; 0, or the errno of a failed close (a delayed write error).
  int close_checked();
  void reset();

 private:
  int fd_;
};

// Why `open_regular_file` refused: an errno, or 0 for a path that names
// something other than a regular file.
struct OpenFailure {
  int code = 0;
  // os_error_text(code), or "not a regular file".
  std::string text() const;
  // The path (or a folder on it) does not exist.
  bool missing() const;
};

enum class OpenFor {
  read,       // read only
  overwrite,  // write only; created when missing, emptied once opened
  append,     // write only at the end; created when missing
  lock,       // read and write, created when missing, never a symbolic link
};

// Opens `path` when it is a regular file, without ever waiting. A path that
// exists as anything else is refused before it is opened (opening a device
// can have effects of its own); the descriptor, opened with O_NONBLOCK, is
// checked again with fstat, so a path swapped in between cannot slip a pipe
// or a device through. O_NONBLOCK stays set: it changes nothing for a file
// on disk, and a kernel file that would wait for data (/proc/kmsg) answers
// "try again" instead. A folder is refused with the system's EISDIR text.
// `mode` is the permission bits of a file that is created.
std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::filesystem::path& path, OpenFor how,
                                                             unsigned mode = 0600);

// The first bytes of a regular file, read once from the start.
struct FileHead {
  std::string bytes;            // at most the `keep` asked for
  bool whole = false;           // the file ended within `keep` bytes
  std::uintmax_t reported = 0;  // the size the file system reports (0 for many kernel files)
};

// Keeps at most `keep` bytes of `path` (opened by `open_regular_file`) and
// stops reading there, whatever the file's reported size, so a kernel file
// that reports 0 and never ends costs no more than a short one. It reads in
// whole 64 KiB pieces (some kernel files refuse other sizes), so at most one
// piece past `keep` is read. A read that would wait ("try again") ends the
// head when bytes came before it and fails otherwise.
std::expected<FileHead, OpenFailure> read_file_head(const std::filesystem::path& path, std::size_t keep);

// Creates `dir` and every missing ancestor, each new folder with mode 0700.
// A folder that already exists is kept as it is; a non-folder in the way fails.
Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces the file's content: writes a temporary file (mode 0600) in the same
// folder, syncs it, renames it over `path` and syncs the folder. On failure the
// temporary file is removed and the old content stays. The parent folder must
// exist.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or an empty optional when it does not exist. Any other
// failure (permission, a folder or a pipe in its place, an I/O error) is an
// error, and so is a file of more than `max_bytes` ("File too large"): one
// that reports such a size is refused before it is read, and reading stops
// within one piece past `max_bytes` whatever the file reported.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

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
