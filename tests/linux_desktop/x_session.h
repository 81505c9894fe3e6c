#pragma once
// A private X display for the desktop tests: Xvfb on a display number it
// picks itself (no TCP), optionally openbox on it, and $DISPLAY pointing at
// it for the helper programs (xclip). Everything ends with the session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace nimbrel::testing {

class XSession {
 public:
  // Fails (with the reason) when Xvfb cannot start.
  static Result<std::unique_ptr<XSession>> start(bool window_manager);
  ~XSession();
  const std::string& display() const { return display_; }

 private:
  XSession() = default;
  std::string display_;
  std::optional<std::string> old_display_;
  std::optional<Subprocess> server_;
  std::optional<Subprocess> wm_;
};

// A top-level window of a client of our own (its own connection).
struct TestWindowSpec {
  std::string title = {};
  std::string class_name = {};
  std::uint32_t pid = 0;
  int x = 50;
  int y = 50;
  unsigned int width = 120;
  unsigned int height = 90;
  std::uint32_t rgb = 0xFF0000;       // background colour
  bool override_redirect = false;     // placed exactly, not managed
  bool utility = false;               // _NET_WM_WINDOW_TYPE_UTILITY
  std::uint64_t transient_for = 0;
  bool select_keys = false;           // collect key presses
};

class TestWindow {
 public:
  explicit TestWindow(const std::string& display, const TestWindowSpec& spec);
  ~TestWindow();
  std::uint64_t id() const;
  // Waits until the window is viewable (and, with a window manager, listed).
  bool wait_shown(bool managed, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The key symbols of the key presses that reached the window so far
  // (modifier keys left out).
  std::vector<unsigned long> pressed_keysyms();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a program to its end with `input` on standard input; its standard output
// (none is read when `capture` is off: a program that leaves a daemon behind).
Result<std::string> run_program(const std::vector<std::string>& argv, std::string_view input = {},
                                bool capture = true);

}  // namespace nimbrel::testing
