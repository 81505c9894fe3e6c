#pragma once
// A test fixture with a real App on the fake shell and desktop: a manual
// clock, a runtime with a given number of blocking threads, a folder of the
// test's own, and the events the windows were sent.
#include <chrono>
#include <cstddef>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "core/app.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel::testing {

class AppBench : public ::testing::Test {
 protected:
  explicit AppBench(std::size_t blocking_threads)
      : runtime_{RuntimeOptions{1, blocking_threads, std::chrono::seconds(1)}} {
    shell_.set_event_listener([emit = shown_.emitter()](const EmittedEvent& e) { emit(e.name, e.payload); });
  }

  TempFolder tmp_;
  OpLog log_;
  FakeDesktop desktop_{log_};
  FakeShell shell_{log_, desktop_};
  ManualClock clock_;
  Runtime runtime_;
  App app_{shell_, desktop_, runtime_, clock_};
  EventLog shown_;  // what reached the windows
};

}  // namespace nimbrel::testing
