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

}  // namespace nimbrel::testing
