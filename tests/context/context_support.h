#pragma once
// A fake desktop with a manual clock, and a way to run the selection steps
// with the user (or the foreground application) acting during the copy wait.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/clipboard_snapshot.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "setup/clipboard_baseline.h"

namespace nimbrel::testing {

struct ContextDesk {
  OpLog log;
  FakeDesktop desktop{log};
  ManualClock clock;

  // Runs `work` on a thread that sleeps once on the clock; `during_wait` runs
  // while it sleeps, then time moves past the wait.
  template <class Work>
  auto during_copy_wait(Work work, const std::function<void()>& during_wait) {
    using R = decltype(work());
    std::optional<R> out;
    std::thread worker([&] { out.emplace(work()); });
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    if (during_wait) during_wait();
    clock.advance(kCopyWait);
    worker.join();
    return std::move(*out);
  }

  std::vector<nlohmann::json> ops(std::string_view prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : log.entries())
      if (entry["op"].get<std::string>().starts_with(prefix)) out.push_back(entry);
    return out;
  }
};

inline WindowInfo window(WindowId id, std::string title, std::uint32_t pid = 0, std::string class_name = "App") {
  WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  w.pid = pid;
  w.class_name = std::move(class_name);
  return w;
}

}  // namespace nimbrel::testing
