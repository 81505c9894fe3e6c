#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace nimbrel {

namespace {

using Fd = FileDescriptor;

std::unexpected<std::string> os_fail(int code) { return fail(os_error_text(code)); }

// Writes every byte, retrying after interruptions and short writes.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int FileDescriptor::close_checked() {
  int r = 0;
  if (fd_ >= 0) {
    r = ::close(fd_);
    fd_ = -1;
  }
  return r == 0 ? 0 : errno;
}

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string OpenFailure::text() const { return code == 0 ? std::string(kNotRegularFile) : os_error_text(code); }

bool OpenFailure::missing() const { return code == ENOENT || code == ENOTDIR; }

std::expected<FileDescriptor, OpenFailure> open_regular_file(const std::filesystem::path& path, OpenFor how,
                                                             unsigned mode) {
  auto refuse = [](int code) { return std::unexpected(OpenFailure{code}); };
  // The kind of a path that exists, before anything is opened.
  auto kind_failure = [](mode_t kind) { return S_ISDIR(kind) ? EISDIR : 0; };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse(kind_failure(st.st_mode));
  } else if (errno != ENOENT || how == OpenFor::read) {
    return refuse(errno);
  }
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  switch (how) {
    case OpenFor::read: flags |= O_RDONLY; break;
    case OpenFor::overwrite: flags |= O_WRONLY | O_CREAT; break;
    case OpenFor::append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case OpenFor::lock: flags |= O_RDWR | O_CREAT | O_NOFOLLOW; break;
  }
  FileDescriptor fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!fd.valid()) return refuse(errno);
  if (::fstat(fd.get(), &st) != 0) return refuse(errno);
  if (!S_ISREG(st.st_mode)) return refuse(kind_failure(st.st_mode));
  // Emptied only now that it is known to be a regular file.
  if (how == OpenFor::overwrite && ::ftruncate(fd.get(), 0) != 0) return refuse(errno);
  return fd;
}

namespace {

// The size a regular file reports (0 for many kernel files).
std::expected<std::uintmax_t, OpenFailure> reported_size(const FileDescriptor& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(OpenFailure{errno});
  return st.st_size > 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

// Reads at most `keep` bytes from the start of an open regular file. Reads
// are whole pieces, even past `keep` (some kernel files refuse reads of other
// sizes), and what lies past `keep` is dropped: at most one piece more than
// is kept is ever read.
std::expected<FileHead, OpenFailure> read_head(const FileDescriptor& file, std::size_t keep, std::uintmax_t reported) {
  constexpr std::size_t kPiece = 65536;
  FileHead out;
  out.reported = reported;
  // Room for what the file says it holds, never much more than is kept.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(reported, keep)) + kPiece);
  auto would_wait = [](int error) { return error == EAGAIN || error == EWOULDBLOCK; };
  while (true) {
    const std::size_t at = out.bytes.size();
    out.bytes.resize(at + kPiece);
    const ssize_t n = ::read(file.get(), out.bytes.data() + at, kPiece);
    const int error = errno;
    out.bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (error == EINTR) continue;
      if (would_wait(error) && at > 0) break;  // what there was to read; nothing waits for more
      return std::unexpected(OpenFailure{error});
    }
    if (n == 0) break;
    if (out.bytes.size() > keep) {
      out.bytes.resize(keep);
      return out;
    }
  }
  out.whole = true;
  return out;
}

}  // namespace

std::expected<FileHead, OpenFailure> read_file_head(const std::filesystem::path& path, std::size_t keep) {
  auto file = open_regular_file(path, OpenFor::read);
  if (!file) return std::unexpected(file.error());
  auto reported = reported_size(*file);
  if (!reported) return std::unexpected(reported.error());
  return read_head(*file, keep, *reported);
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, possibly not `buf`.
  const char* message = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", message, code);
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  while (!p.empty()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_fail(missing.empty() ? EEXIST : ENOTDIR);
      break;
    }
    if (errno != ENOENT) return os_fail(errno);
    missing.push_back(p);
    std::filesystem::path parent = p.parent_path();
    if (parent == p) break;
    p = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        struct stat st;
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // made by someone else meanwhile
        return os_fail(EEXIST);
      }
      return os_fail(errno);
    }
    // The umask may have taken bits away; 0700 is what the folder must have.
    ::chmod(it->c_str(), 0700);
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file with mode 0600.
  Fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (!file.valid()) return os_fail(errno);
  auto abandon = [&](int code) {
    file.reset();
    ::unlink(temp.c_str());
    return os_fail(code);
  };
  if (int e = write_all(file.get(), bytes)) return abandon(e);
  if (::fsync(file.get()) != 0) return abandon(errno);
  if (int e = file.close_checked()) return abandon(e);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);
  // The rename is durable only once the folder entry is on disk.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid() && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return os_fail(errno);
  return {};
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  auto file = open_regular_file(path, OpenFor::read);
  if (!file) {
    if (file.error().missing()) return std::optional<std::string>();
    return fail(file.error().text());
  }
  auto reported = reported_size(*file);
  if (!reported) return fail(reported.error().text());
  if (*reported > max_bytes) return os_fail(EFBIG);
  // One byte past the bound tells a file that is too large (or grew).
  const std::size_t keep = max_bytes >= std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                                               : static_cast<std::size_t>(max_bytes) + 1;
  auto head = read_head(*file, keep, *reported);
  if (!head) return fail(head.error().text());
  if (head->bytes.size() > max_bytes) return os_fail(EFBIG);
  return std::optional<std::string>(std::move(head->bytes));
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
  constexpr int kNames = 100;
  const std::string base = path.string() + ".bad";
  for (int n = 0; n < kNames; ++n) {
    std::filesystem::path aside = n == 0 ? base : fmt::format("{}.{}", base, n);
    // RENAME_NOREPLACE leaves a file already there alone, with no window
    // between a check and the rename.
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without that flag: link() also refuses an existing name.
      moved = ::link(path.c_str(), aside.c_str());
      if (moved == 0 && ::unlink(path.c_str()) != 0) return os_fail(errno);
    }
    if (moved == 0) return aside;
    if (errno != EEXIST) return os_fail(errno);
  }
  return os_fail(EEXIST);
}

Result<void> append_line(const std::filesystem::path& path, std::string_view line) {
  auto opened = open_regular_file(path, OpenFor::append);
  if (!opened) return fail(opened.error().text());
  Fd file = std::move(*opened);
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole += '\n';
  // One write() keeps the line in one piece; a short write (disk full) is
  // finished by write_all, which then reports the failure.
  if (int e = write_all(file.get(), whole)) return os_fail(e);
  if (int e = file.close_checked()) return os_fail(e);
  return {};
}

}  // namespace nimbrel
