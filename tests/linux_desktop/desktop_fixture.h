#pragma once
// Each test gets a fresh display (and a window manager when it asks for one)
// and the real desktop backend on it; without Xvfb the test is skipped.
#include <gtest/gtest.h>

#include <memory>

#include "platform/linux_desktop.h"
#include "tests/linux_desktop/x_session.h"
#include "required_tool.h"

namespace nimbrel::testing {

class DesktopTest : public ::testing::Test {
 protected:
  virtual bool wants_window_manager() const { return false; }

  void SetUp() override {
    auto session = XSession::start(wants_window_manager());
    if (!session) NIMBREL_TOOL_MISSING("no X display for the test: " << session.error());
    session_ = std::move(*session);
    auto desktop = make_linux_desktop(session_->display());
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    desktop_ = std::move(*desktop);
  }

  void TearDown() override {
    desktop_.reset();
    session_.reset();
  }

  std::unique_ptr<XSession> session_;
  std::unique_ptr<Desktop> desktop_;
};

class ManagedDesktopTest : public DesktopTest {
 protected:
  bool wants_window_manager() const override { return true; }
};

}  // namespace nimbrel::testing
