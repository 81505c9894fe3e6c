#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace nimbrel {

namespace {

// Owns one file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the close failure (a delayed write error shows here).
  int close_checked() {
    int r = 0;
    if (fd_ >= 0) {
      r = ::close(fd_);
      fd_ = -1;
    }
    return r == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return os_fail(errno);
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_fail(errno);
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return os_fail(EFBIG);
  std::string content;
  if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > max_bytes) return os_fail(EFBIG);  // it grew while being read
  }
  return std::optional<std::string>(std::move(content));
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
  Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!file.valid()) return os_fail(errno);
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
