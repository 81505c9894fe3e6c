#pragma once
// An App on the fake platform with its event loop running on a thread of its
// own, a manual clock and helpers to wait for the loop and for conditions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "notice/notice_window.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel::testing {

inline Monitor monitor_at(Rect bounds, double scale = 1.0, std::optional<Rect> work = std::nullopt,
                          bool primary = true) {
  Monitor m;
  m.name = "m";
  m.bounds = bounds;
  m.work_area = work.value_or(bounds);
  m.scale_factor = scale;
  m.primary = primary;
  return m;
}

class FakeApp {
 public:
  FakeApp() : desktop(log), shell(log, desktop), runtime(RuntimeOptions{2, 8, std::chrono::seconds(1)}) {
    app = std::make_unique<App>(shell, desktop, runtime, clock);
  }
  ~FakeApp() {
    if (loop.joinable()) {
      shell.request_exit(0);
      loop.join();
    }
    app.reset();  // stops and joins the App's threads while the fakes live
  }

  // Runs the loop on its own thread; window events reach the notice unit
  // (and `extra`, when given).
  void start_loop(WindowEventHandler extra = nullptr) {
    shell.set_window_event_handler([this, extra](const std::string& label, WindowEvent& event) {
      on_notice_window_event(*app, label, event);
      if (extra) extra(label, event);
    });
    loop = std::thread([this] { shell.run(nullptr, nullptr); });
    while (!shell.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Everything queued on the loop so far has run (queued work may queue more,
  // such as a page load after a window was made, so go round a few times).
  void settle() {
    for (int i = 0; i < 4; ++i) shell.run_on_loop([] {});
  }

  // Polls `done` until it holds or 10 s of real time pass.
  static bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void add_window(std::string label, bool visible = false) {
    WindowSpec spec;
    spec.label = std::move(label);
    spec.visible = visible;
    ASSERT_TRUE(shell.create_window(spec));
  }

  // The op log without the given op names.
  std::vector<nlohmann::json> ops_without(std::initializer_list<std::string_view> skip = {}) const {
    std::vector<nlohmann::json> out;
    for (auto& op : log.entries()) {
      bool skipped = false;
      for (auto name : skip) skipped = skipped || op["op"] == name;
      if (!skipped) out.push_back(op);
    }
    return out;
  }

  OpLog log;
  FakeDesktop desktop;
  FakeShell shell;
  ManualClock clock;
  Runtime runtime;
  std::unique_ptr<App> app;
  std::thread loop;
};

inline nlohmann::json op(std::string name, nlohmann::json fields = nlohmann::json::object()) {
  fields["op"] = std::move(name);
  return fields;
}

}  // namespace nimbrel::testing
