#pragma once
// One program per data folder: the first start holds an exclusive lock on a
// file in the data folder for as long as it runs, so a second start on the
// same folder never listens, captures or writes history beside it.
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace nimbrel {

class DataFolderLock {
 public:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  ~DataFolderLock();

 private:
  int fd_;
};

// Takes the lock of the data folder `dir` (created 0700 when missing). An
// empty optional means another process holds it; an error means the lock file
// could not be made or locked (the caller may run without it).
Result<std::optional<DataFolderLock>> lock_data_folder(const std::filesystem::path& dir);

}  // namespace nimbrel
