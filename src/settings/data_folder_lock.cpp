#include "settings/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace nimbrel {

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Result<std::optional<DataFolderLock>> lock_data_folder(const std::filesystem::path& dir) {
  if (auto made = create_private_dir(dir); !made) return fail(std::move(made.error()));
  const auto path = dir / "nimbrel.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // flock belongs to the open file description: a child that inherited it
  // would keep the lock, hence O_CLOEXEC above.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<DataFolderLock>{};
    return fail(os_error_text(error));
  }
  return std::optional<DataFolderLock>{DataFolderLock(fd)};
}

}  // namespace nimbrel
