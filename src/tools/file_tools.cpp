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

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the errno of a failed close, else 0.
  int close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// What read_file keeps of a file: its first bytes, enough to cut at the
// limit on a character boundary, and the length of the whole.
struct TextHead {
  std::string head;
  std::uint64_t total = 0;
  bool valid = true;
};

// How many bytes at the end of `bytes` begin a character that is not yet
// complete.
std::size_t incomplete_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// Why a file that opened is not read: a pipe, socket or device would block
// for ever or never end.
constexpr std::string_view kNotRegularFile = "not a regular file";

// Opens `path` for reading only when it is a regular file. The kind is taken
// from the opened descriptor, so a path swapped after a check cannot slip a
// pipe or a device in; O_NONBLOCK keeps the open of a FIFO without a writer
// from waiting, and is cleared again for the reads. The reason when refused.
std::expected<int, std::string> open_regular(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // A folder keeps the system's own reason, as reading it would give.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return fd.release();
}

// Reads the file in one pass, checking the UTF-8 as it goes and keeping only
// the head, so that memory does not grow with the file. The reason of a
// failed open or read.
std::expected<TextHead, std::string> read_head(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd(*opened);
  TextHead out;
  // One byte past the limit tells whether the limit falls inside a character.
  constexpr std::size_t kKeep = kReadFileLimit + 1;
  // The buffer starts with the bytes of a character that the previous read
  // split; each read lands after them.
  std::string buffer(65536, '\0');
  std::size_t carried = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data() + carried, buffer.size() - carried);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    const std::string_view piece(buffer.data() + carried, static_cast<std::size_t>(n));
    out.total += piece.size();
    if (out.head.size() < kKeep) out.head.append(piece.substr(0, kKeep - out.head.size()));
    const std::string_view checked(buffer.data(), carried + piece.size());
    const std::size_t tail = incomplete_tail(checked);
    // Once invalid, the rest is only counted: a later read error still wins.
    out.valid = out.valid && utf8_valid(checked.substr(0, checked.size() - tail));
    std::memmove(buffer.data(), checked.data() + checked.size() - tail, tail);
    carried = tail;
  }
  if (carried != 0) out.valid = false;  // the file ends inside a character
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
std::string shown_text(TextHead text) {
  if (text.total <= kReadFileLimit) return std::move(text.head);
  std::size_t keep = kReadFileLimit;
  while (keep > 0 && (static_cast<unsigned char>(text.head[keep]) & 0xC0) == 0x80) --keep;
  text.head.resize(keep);
  text.head += fmt::format("... [truncated, {} chars total]", text.total);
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
  if (!text->valid) return failure(fmt::format("Cannot read {}: stream did not contain valid UTF-8", *path));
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
    Fd fd(::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return failure(fmt::format("Cannot open {}: {}", *path, os_error_text(errno)));
    if (const int err = write_all(fd.get(), *content); err != 0) return failure(os_error_text(err));
    if (const int err = fd.close(); err != 0) return failure(os_error_text(err));
  } else {
    if (has_nul(*path)) return failure(fmt::format("Cannot write {}: {}", *path, kNulInPath));
    Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    int err = fd.get() < 0 ? errno : write_all(fd.get(), *content);
    if (err == 0) err = fd.close();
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
