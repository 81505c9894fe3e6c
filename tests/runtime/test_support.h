#pragma once
// Helpers shared by the runtime tests: waiting for a condition that another
// thread makes true, with a generous bound so a fault fails instead of hanging.
#include <chrono>
#include <functional>
#include <thread>

namespace nimbrel::testing {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace nimbrel::testing
