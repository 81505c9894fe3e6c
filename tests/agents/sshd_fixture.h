#pragma once
// A real OpenSSH server on 127.0.0.1 for the remote-host tests: its own host
// keys (ECDSA, Ed25519, RSA), a client key that it accepts for the current
// user, all in a temporary folder that goes away with the fixture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/process.h"

namespace nimbrel::test {

class Sshd {
 public:
  // Empty when this machine has no sshd; the reason is in `why_not`.
  static std::unique_ptr<Sshd> start(std::string& why_not) {
    namespace fs = std::filesystem;
    if (!fs::exists("/usr/sbin/sshd")) {
      why_not = "no /usr/sbin/sshd (openssh-server)";
      return nullptr;
    }
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);  // privilege separation folder
    std::unique_ptr<Sshd> owner(new Sshd());
    Sshd& s = *owner;
    s.dir_ = fs::temp_directory_path() / ("sshd_" + std::to_string(::getpid()));
    fs::remove_all(s.dir_);
    fs::create_directories(s.dir_);
    for (const char* type : {"ecdsa", "ed25519", "rsa"}) {
      if (!run({"ssh-keygen", "-q", "-t", type, "-N", "", "-f", (s.dir_ / (std::string("host_") + type)).string()})) {
        why_not = "ssh-keygen failed";
        return nullptr;
      }
    }
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", s.client_key().string()});
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", s.other_key().string()});
    fs::copy_file(s.dir_ / "client.pub", s.dir_ / "authorized_keys");
    s.port_ = free_port();
    std::ofstream(s.dir_ / "sshd_config")
        << "Port " << s.port_ << "\nListenAddress 127.0.0.1\n"
        << "HostKey " << (s.dir_ / "host_ecdsa").string() << "\nHostKey " << (s.dir_ / "host_ed25519").string()
        << "\nHostKey " << (s.dir_ / "host_rsa").string() << "\nPidFile " << (s.dir_ / "sshd.pid").string()
        << "\nAuthorizedKeysFile " << (s.dir_ / "authorized_keys").string()
        << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        << "PermitRootLogin prohibit-password\nLogLevel ERROR\n";
    ProcessOptions o;
    o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (s.dir_ / "sshd_config").string()};
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    auto process = Subprocess::start(o);
    if (!process) {
      why_not = process.error();
      return nullptr;
    }
    s.process_.emplace(std::move(*process));
    // Wait until it listens (or has given up).
    for (int i = 0; i < 500; ++i) {
      if (s.accepts()) return owner;
      if (auto done = s.process_->try_wait(); done && *done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_not = "sshd did not start listening";
    return nullptr;
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;
  ~Sshd() {
    if (process_) process_->kill();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path client_key() const { return dir_ / "client"; }
  std::filesystem::path other_key() const { return dir_ / "other"; }
  static std::string user() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : "root";
  }
  // A port on 127.0.0.1 where nothing listens.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  Sshd() = default;
  static bool run(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stdout_mode = Stdio::null;
    o.stderr_mode = Stdio::null;
    auto p = Subprocess::start(o);
    if (!p) return false;
    auto status = p->wait();
    return status && status->success();
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Subprocess> process_;
};

}  // namespace nimbrel::test
