#pragma once
// A real OpenSSH server on 127.0.0.1 for the remote-host tests: its own host
// keys (ECDSA, Ed25519, RSA), a client key that it accepts for the current
// user, all in a temporary folder that goes away with the fixture. Also the
// suite fixtures that share one such server among their tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents/remote.h"
#include "base/process.h"
#include "platform/linux/linux_desktop.h"

namespace nimbrel::test {

// Whether something accepts connections on 127.0.0.1:`port`.
inline bool accepts_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs /usr/sbin/sshd in the foreground with `config` and waits until it
// listens on `port`; `not_listening` is the error when it exits or never
// listens (the process is killed then).
inline Result<Subprocess> start_sshd(const std::filesystem::path& config, std::uint16_t port,
                                     const std::string& not_listening) {
  ProcessOptions o;
  o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", config.string()};
  o.stdout_mode = Stdio::null;
  o.stderr_mode = Stdio::null;
  auto process = Subprocess::start(o);
  if (!process) return fail(process.error());
  for (int i = 0; i < 500; ++i) {
    if (accepts_on(port)) return process;
    if (auto done = process->try_wait(); done && *done) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fail(not_listening);
}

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
    auto process = start_sshd(s.dir_ / "sshd_config", s.port_, "sshd did not start listening");
    if (!process) {
      why_not = process.error();
      return nullptr;
    }
    s.process_.emplace(std::move(*process));
    return owner;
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
  // "<type> <key>" of the other key's public half, a key the server does not hold.
  std::string other_public_key() const {
    std::ifstream in(other_key().string() + ".pub");
    std::string type, key;
    in >> type >> key;
    return type + " " + key;
  }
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

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<Subprocess> process_;
};

// The server on 127.0.0.1:`port` (the fixture's own by default), signed in
// to as the current user with the fixture's client key.
inline RemoteHermes local_server(const Sshd& sshd, std::optional<std::uint16_t> port = std::nullopt) {
  RemoteHermes r = default_remote_hermes();
  r.host = "127.0.0.1";
  r.port = port.value_or(sshd.port());
  r.user = Sshd::user();
  r.key_path = sshd.client_key().string();
  return r;
}

// One sshd for all the tests of a suite; a test fails when there is none.
class SshdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    sshd_ = Sshd::start(why).release();
    if (!sshd_) why_ = why;
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(sshd_, nullptr) << "a real sshd is needed: " << why_; }

  static inline Sshd* sshd_ = nullptr;
  static inline std::string why_;
};

// As SshdSuite, and for each test a fresh program data folder `data_`
// (<temp>/<data_name>_<pid>, removed afterwards) with an SshContext `ssh_`
// that starts real children, counted in `children_`.
class SshdTest : public SshdSuite {
 protected:
  explicit SshdTest(std::string data_name) : data_name_(std::move(data_name)) {}

  void SetUp() override {
    SshdSuite::SetUp();
    if (HasFatalFailure()) return;
    data_ = std::filesystem::temp_directory_path() / (data_name_ + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    ssh_.start = [this](const ChildSpec& spec) {
      ++children_;
      return start_linux_child(spec);
    };
    ssh_.folders = [d = data_](KnownFolder f) -> std::optional<std::string> {
      if (f == KnownFolder::roaming_app_data) return d.string();
      return std::nullopt;
    };
  }
  void TearDown() override {
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }

  RemoteHermes server() const { return local_server(*sshd_); }
  std::filesystem::path known_hosts() const { return data_ / "nimbrel" / "known_hosts"; }

  std::filesystem::path data_;
  SshContext ssh_;
  std::atomic<int> children_{0};

 private:
  std::string data_name_;
};

}  // namespace nimbrel::test
