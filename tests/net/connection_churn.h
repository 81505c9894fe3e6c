#pragma once
// A local program that floods a loopback port with connections and never
// sends a byte: a few threads open connections as fast as the machine lets
// them (non-blocking connects, so a full listen queue never slows them), each
// keeping its newest ones open and closing the oldest. Loopback only; runs
// until stopped or dropped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace nimbrel::testing {

class ConnectionChurn {
 public:
  ConnectionChurn(std::uint16_t port, std::size_t threads = 4, std::size_t kept_per_thread = 64);
  ~ConnectionChurn() { stop(); }
  ConnectionChurn(const ConnectionChurn&) = delete;
  ConnectionChurn& operator=(const ConnectionChurn&) = delete;

  // Connections opened so far (connects that completed or were under way).
  std::uint64_t opened() const { return opened_; }
  // Waits until `count` connections were opened, at most `limit`.
  bool wait_for(std::uint64_t count, std::chrono::seconds limit) const;
  // Ends every thread and closes what they hold; opened connections per second over the run.
  double stop();

 private:
  std::atomic<std::uint64_t> opened_{0};
  std::chrono::steady_clock::time_point started_;
  double rate_ = 0;
  std::vector<std::jthread> threads_;
};

// Connections to a loopback port that never send a byte and stay open until
// dropped. Each connect has completed (the server's system holds it in the
// listener's queue, or the server took it) when the constructor returns.
class SilentConnections {
 public:
  SilentConnections(std::uint16_t port, std::size_t count);
  ~SilentConnections();
  SilentConnections(const SilentConnections&) = delete;
  SilentConnections& operator=(const SilentConnections&) = delete;

  std::size_t opened() const { return fds_.size(); }
  // How many of them the server has closed by now (looked at without waiting).
  std::size_t closed_by_server() const;

 private:
  std::vector<int> fds_;
};

// Raises this process's soft limit of open files to its hard limit; returns
// the limit now in force.
std::size_t raise_open_file_limit();

}  // namespace nimbrel::testing
