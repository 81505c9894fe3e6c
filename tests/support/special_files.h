#pragma once
// Paths that are not regular files: a FIFO that no process has open, a bound
// UNIX socket, devices and a link to one. Opening a FIFO without a peer waits
// for ever, reading /dev/zero never ends, and writing /dev/null swallows the
// bytes: code that reads or writes user files must refuse all of them at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::test {

class SpecialFiles {
 public:
  explicit SpecialFiles(const std::filesystem::path& folder)
      : fifo_(folder / "nobody.fifo"), socket_path_(folder / "bound.sock"), link_(folder / "null-link") {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = socket_path_.string();
    if (socket_ < 0 || name.size() >= sizeof address.sun_path) throw std::runtime_error("no socket");
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 1) != 0) {
      throw std::runtime_error("socket bind failed");
    }
    std::filesystem::create_symlink("/dev/null", link_);
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;
  ~SpecialFiles() { ::close(socket_); }

  // (what it is, its path) for each.
  std::vector<std::pair<std::string, std::filesystem::path>> all() const {
    return {{"a FIFO no process has open", fifo_},
            {"a bound socket", socket_path_},
            {"a device that swallows", "/dev/null"},
            {"a device that never ends", "/dev/zero"},
            {"a link to a device", link_}};
  }

 private:
  std::filesystem::path fifo_;
  std::filesystem::path socket_path_;
  std::filesystem::path link_;
  int socket_ = -1;
};

// Runs `call` on a thread of its own and waits a generous while for it. A
// call that has not returned by then is waiting on something it should have
// refused; the thread cannot be taken back, so the test binary reports it and
// ends with a failure instead of hanging until the suite's time-out.
inline void expect_returns_without_waiting(const std::string& what, std::function<void()> call) {
  auto done = std::async(std::launch::async, std::move(call));
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    done.get();
    return;
  }
  std::fprintf(stderr, "FAILED: %s is still waiting after 60 s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace nimbrel::test
