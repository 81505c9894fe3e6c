// A small program for the end-to-end tests: the real Linux shell with the
// real application context and embedded interface, and a stand-in core with
// a few commands. It prints one line per thing a test waits for.
//
//   get_config          answers {"label": <calling window>, "stub": true}
//   emit_test {name, payload, to?}  emits an event (to all, or one label)
//   show {label}        shows and focuses a window
//   place_overlay {x, y} moves the overlay beside a point and shows it
// NIMBREL_E2E_OVERLAY_AT="x,y" shows the overlay beside that point instead of
// the welcome window. NIMBREL_E2E_SHOW_AT="x,y" does it as the shake does, in
// one request, and prints "mapped overlay <map state>" when told the overlay is
// on screen, with the state the server reports for it at that moment. NIMBREL_E2E_SHORTCUT names a global shortcut that shows the welcome window.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "appcontext/app_context.h"
#include "appcontext/shell_options.h"
#include "platform/linux_shell.h"

// Xlib last: its macros (None, Bool) clash with the headers above.
#include <X11/Xlib.h>

using namespace nimbrel;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The window's map state as the server has it now, over a connection of our
// own (opened beforehand, so that the answer is one round trip away).
std::string map_state(Display* d, Shell& shell, const std::string& label) {
  auto id = shell.native_window(label);
  if (!id || !*id) return "no-window";
  if (d == nullptr) return "no-display";
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, static_cast<::Window>(**id), &a) == 0) return "gone";
  return a.map_state == IsViewable ? "IsViewable" : a.map_state == IsUnviewable ? "IsUnviewable" : "IsUnMapped";
}

}  // namespace

int main() {
  auto context = generate_app_context(embedded_assets());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  auto options = shell_options_from(*context);
  options.open_uri = [](std::string_view uri) -> Result<void> {
    say("open " + std::string(uri));
    return {};
  };
  options.webdriver_automation = webdriver_automation_requested();
  if (const char* label = std::getenv("NIMBREL_E2E_UNANSWERED_FIRST_PAGE")) options.unanswered_first_page_of = label;
  auto made = make_linux_shell(std::move(options));
  if (!made) {
    std::fprintf(stderr, "shell: %s\n", made.error().c_str());
    return 101;
  }
  Shell& shell = **made;
  shell.set_asset_provider(asset_provider_from(*context));

  shell.set_command_handler([&shell](Invocation& call) {
    say("invoke " + call.label + " " + call.command);
    if (call.command == "get_config") {
      call.responder.answer(json{{"label", call.label}, {"stub", true}});
      return true;
    }
    if (call.command == "emit_test") {
      std::optional<std::string> to;
      if (call.args.contains("to") && call.args["to"].is_string()) to = call.args["to"].get<std::string>();
      auto ok = shell.emit(call.args.value("name", ""), call.args.value("payload", json()),
                           to ? std::optional<std::string_view>(*to) : std::nullopt);
      call.responder.answer(ok ? Result<json>(json(nullptr)) : Result<json>(fail(ok.error())));
      return true;
    }
    if (call.command == "show") {
      const auto label = call.args.value("label", "");
      (void)shell.show_window(label);
      (void)shell.focus_window(label);
      call.responder.answer(json(nullptr));
      return true;
    }
    if (call.command == "place_overlay") {
      const int x = call.args.value("x", 0);
      const int y = call.args.value("y", 0);
      (void)shell.set_window_position("overlay", PhysicalPosition{x + 20, y - 40});
      (void)shell.show_window("overlay");
      (void)shell.focus_window("overlay");
      say("overlay shown");
      call.responder.answer(json(nullptr));
      return true;
    }
    return false;
  });

  shell.set_window_event_handler([&shell](const std::string& label, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::page_loaded) say("loaded " + label);
    if (event.kind == WindowEvent::Kind::close_requested && label == "welcome") {
      event.prevent_close = true;
      (void)shell.hide_window(label);
      say("welcome hidden");
    }
  });

  shell.set_tray_handler([&shell](const std::string& id) {
    say("tray " + id);
    if (id == "quit") shell.request_exit(0);
  });

  return shell.run(
      [&] {
        TraySpec tray{"nimbrel", "Nimbrel", context->default_icon_png,
                      {{"settings", "Settings", true}, {"quit", "Quit", true}}};
        if (auto ok = shell.set_tray(tray); !ok) say("tray failed " + ok.error());
        if (std::getenv("NIMBREL_E2E_SHORTCUT") != nullptr) {
          auto ok = shell.register_shortcut(std::getenv("NIMBREL_E2E_SHORTCUT"), [&shell](ShortcutState s) {
            say(s == ShortcutState::pressed ? "shortcut pressed" : "shortcut released");
            if (s == ShortcutState::pressed) {
              const char* which = std::getenv("NIMBREL_E2E_SHORTCUT_WINDOW");
              const std::string label = which != nullptr ? which : "welcome";
              (void)shell.show_window(label);
              (void)shell.focus_window(label);
            }
          });
          say(ok ? "shortcut registered" : "shortcut refused " + ok.error());
        }
        if (const char* at = std::getenv("NIMBREL_E2E_OVERLAY_AT")) {
          // Beside a point, as the shake does: 20 px right, 40 px up.
          int x = 0, y = 0;
          if (std::sscanf(at, "%d,%d", &x, &y) == 2) {
            (void)shell.set_window_position("overlay", PhysicalPosition{x + 20, y - 40});
            (void)shell.show_window("overlay");
            (void)shell.focus_window("overlay");
          }
        } else if (const char* show_at = std::getenv("NIMBREL_E2E_SHOW_AT")) {
          int x = 0, y = 0;
          Display* own = XOpenDisplay(nullptr);
          if (std::sscanf(show_at, "%d,%d", &x, &y) == 2) {
            shell.show_window_at(
                "overlay", [x, y](const std::vector<Monitor>&) { return PhysicalPosition{x + 20, y - 40}; },
                [&shell, own] {
                  say("mapped overlay " + map_state(own, shell, "overlay"));
                  // On screen already: told at once.
                  shell.show_window_at("overlay", {}, [] { say("mapped overlay again"); });
                });
            shell.show_window_at("no-such-window", {}, [] { say("mapped no-such-window"); });
          }
        } else {
          (void)shell.show_window("welcome");
          (void)shell.focus_window("welcome");
        }
        say("ready");
      },
      [] { say("exiting"); });
}
