// The session kind read from the environment: Wayland when the session says
// so by either variable, X11 otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_desktop.h"

namespace nimbrel {
namespace {

// Sets or removes one variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may not survive a
    // setenv of the same name.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old value is set again as empty; only a variable that did not exist before is
    // removed.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the literals below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SessionKind, WaylandWhenEitherVariableSaysSo) {
  struct Case {
    std::optional<std::string> wayland_display;
    std::optional<std::string> session_type;
    SessionKind kind;
  };
  // An empty WAYLAND_DISPLAY counts as unset, so with "tty" the answer is x11. A filled one wins
  // even over a session type of "x11".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, SessionKind::x11},
      {std::nullopt, "x11", SessionKind::x11},
      {"", "tty", SessionKind::x11},
      {"wayland-0", std::nullopt, SessionKind::wayland},
      {"wayland-0", "x11", SessionKind::wayland},
      {std::nullopt, "wayland", SessionKind::wayland},
      {"", "wayland", SessionKind::wayland},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "WAYLAND_DISPLAY=" << c.wayland_display.value_or("(unset)")
                                    << " XDG_SESSION_TYPE=" << c.session_type.value_or("(unset)"));
    // Both variables get their old values back at the end of each round.
    ScopedEnv display("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv type("XDG_SESSION_TYPE", c.session_type);
    EXPECT_EQ(session_kind_from_environment(), c.kind);
  }
}

}  // namespace
}  // namespace nimbrel
