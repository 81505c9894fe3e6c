#include "settings/data_folder_lock.h"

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
  auto opened = open_regular_file(path, OpenFor::lock);
  if (!opened) return fail(opened.error().text());
  const int fd = opened->release();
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
