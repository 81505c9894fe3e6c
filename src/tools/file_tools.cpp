#include "tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"

namespace nimbrel::tools {

namespace {

using nlohmann::json;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The system takes a path up to its first NUL byte; a path holding one would
// reach a different file than the one named, so it is refused.
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// What read_file keeps of a file: its first bytes, enough to cut at the
// limit on a character boundary, and the length of the whole when known.
struct TextHead {
  std::string head;
  std::optional<std::uint64_t> total;  // unknown for a file that reports no size
};

// Reads no more than the head it shows and one byte past it (which tells
// whether the limit falls inside a character), so a file of any size, or one
// that never ends, costs the same; the file is opened without waiting and
// only when it is a regular file. The shown part must be UTF-8. The reason
// of a failed open or read.
std::expected<TextHead, std::string> read_head(const std::string& path) {
  auto head = read_file_head(path, kReadFileLimit + 1);
  if (!head) return std::unexpected(head.error().text());
  TextHead out;
  out.head = std::move(head->bytes);
  if (head->whole) {
    out.total = out.head.size();
  } else if (head->reported > kReadFileLimit) {
    out.total = head->reported;
  }
  // The part shown: whole characters up to the limit.
  std::size_t shown = out.head.size();
  if (shown > kReadFileLimit) {
    shown = kReadFileLimit;
    while (shown > 0 && (static_cast<unsigned char>(out.head[shown]) & 0xC0) == 0x80) --shown;
  }
  if (!utf8_valid(std::string_view(out.head).substr(0, shown))) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return out;
}

// Writes every byte; 0 or the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Whole characters only: the cut moves back over the continuation bytes of a
// character that straddles the limit.
// A file that reports no size and goes on past the limit is said to be longer
// than the limit.
std::string shown_text(TextHead text) {
  if (text.head.size() <= kReadFileLimit) return std::move(text.head);
  std::size_t keep = kReadFileLimit;
  while (keep > 0 && (static_cast<unsigned char>(text.head[keep]) & 0xC0) == 0x80) --keep;
  text.head.resize(keep);
  if (text.total) {
    text.head += fmt::format("... [truncated, {} chars total]", *text.total);
  } else {
    text.head += fmt::format("... [truncated, more than {} chars total]", kReadFileLimit);
  }
  return std::move(text.head);
}

// Whether the entry is a folder; symbolic links never are. Nothing when the
// entry cannot be examined.
std::optional<bool> entry_is_dir(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return true;
    case DT_UNKNOWN:
      break;
    default:
      return false;
  }
  struct stat st {};
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds `path`, by its text: trailing separators dropped,
// then the last component. Nothing for a root or a bare name's empty parent.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  if (parent == path) return std::nullopt;
  return std::string(parent);
}

// Creates the folder and every missing parent; an existing folder is fine.
// 0 or the errno that stopped it.
int make_dirs(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    if (auto parent = parent_of(path)) {
      if (const int up = make_dirs(*parent); up != 0) return up;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  if (is_directory(path)) return 0;
  return err;
}

}  // namespace

ToolAnswer read_file(ToolEnv& /*env*/, const json& args) {
  auto path = required_text_arg(args, "path", "missing path");
  if (!path) return failure(std::move(path.error()));
  if (has_nul(*path)) return failure(fmt::format("Cannot read {}: {}", *path, kNulInPath));
  auto text = read_head(*path);
  if (!text) return failure(fmt::format("Cannot read {}: {}", *path, text.error()));
  return json{{"content", shown_text(std::move(*text))}, {"path", std::move(*path)}};
}

ToolAnswer list_dir(ToolEnv& /*env*/, const json& args) {
  auto path = required_text_arg(args, "path", "missing path");
  if (!path) return failure(std::move(path.error()));
  if (has_nul(*path)) return failure(fmt::format("Cannot list {}: {}", *path, kNulInPath));
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path->c_str()), ::closedir);
  if (!dir) return failure(fmt::format("Cannot list {}: {}", *path, os_error_text(errno)));
  json entries = json::array();
  while (true) {
    const dirent* entry = ::readdir(dir.get());
    // A failed read ends the enumeration; what was gathered stands.
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto is_dir = entry_is_dir(dir.get(), *entry);
    if (!is_dir) continue;  // gone or unreadable since it was enumerated
    entries.push_back(json{{"is_dir", *is_dir}, {"name", utf8_lossy(name)}});
  }
  const std::size_t count = entries.size();
  return json{{"count", count}, {"entries", std::move(entries)}};
}

ToolAnswer write_file(ToolEnv& /*env*/, const json& args) {
  auto path = required_text_arg(args, "path", "missing path");
  if (!path) return failure(std::move(path.error()));
  auto content = required_text_arg(args, "content", "missing content");
  if (!content) return failure(std::move(content.error()));
  std::string mode = text_arg(args, "mode", "overwrite");

  if (mode == "append") {
    if (has_nul(*path)) return failure(fmt::format("Cannot open {}: {}", *path, kNulInPath));
    auto fd = open_regular_file(*path, OpenFor::append, 0666);
    if (!fd) return failure(fmt::format("Cannot open {}: {}", *path, fd.error().text()));
    if (const int err = write_all(fd->get(), *content); err != 0) return failure(os_error_text(err));
    if (const int err = fd->close_checked(); err != 0) return failure(os_error_text(err));
  } else {
    if (has_nul(*path)) return failure(fmt::format("Cannot write {}: {}", *path, kNulInPath));
    auto fd = open_regular_file(*path, OpenFor::overwrite, 0666);
    if (!fd) return failure(fmt::format("Cannot write {}: {}", *path, fd.error().text()));
    int err = write_all(fd->get(), *content);
    if (err == 0) err = fd->close_checked();
    if (err != 0) return failure(fmt::format("Cannot write {}: {}", *path, os_error_text(err)));
  }
  const std::size_t written = content->size();
  return json{{"mode", std::move(mode)}, {"path", std::move(*path)}, {"written", written}};
}

ToolAnswer create_dir(ToolEnv& /*env*/, const json& args) {
  auto path = required_text_arg(args, "path", "missing path");
  if (!path) return failure(std::move(path.error()));
  if (has_nul(*path)) return failure(fmt::format("Cannot create {}: {}", *path, kNulInPath));
  if (const int err = make_dirs(*path); err != 0) {
    return failure(fmt::format("Cannot create {}: {}", *path, os_error_text(err)));
  }
  return json{{"created", std::move(*path)}};
}

}  // namespace nimbrel::tools
