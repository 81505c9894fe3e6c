// nimbrel-harness: the core on the fake platform, driven by JSON lines.
//
// Input, one JSON object a line:
//   {"invoke": name, "window": label, "args": {...}, "id": n}  a page calls a command
//   {"pointer": {"x": 10, "y": 20}}                            the user moves the pointer
//   {"clipboard": {"text": "...", "secret": bool} | {"files": [...]} | {"image": {"width": w, "height": h}} | null}
//   {"clipboard_formats": n | null}                            reported format count
//   {"windows": [{"id", "title", "class", "pid", "x", "y", "width", "height",
//                 "visible", "minimized", "cloaked"}...]}      desktop windows, front first
//   {"foreground": id | null}
//   {"process": {"pid": n, "image": path}}
//   {"monitors": [{"name", "x", "y", "width", "height", "scale", "primary",
//                  "work_area": {"x", "y", "width", "height"}}...]}
//   {"open_window": {"label": l, "visible": bool, "width": w, "height": h}}
//   {"close": label}  {"tray": item}  {"shortcut": accelerator, "state": "pressed"|"released"}
//   {"fail": op, "text": reason, "times": n, "after": k}       scripted platform failure (after k
//                                                              calls that work)
//   {"advance_ms": n}                                          the manual clock moves
//   {"endpoint": name, "url": loopback address}                 e.g. "identity", "service"
//   {"vault_file": path}                                       keeps the fake credential store in a
//                                                              file (tests only): its entries are
//                                                              loaded now and written back at exit
//   {"wait": "idle"}                                           all work done before the next line
//   {"setup": {"signed_in": bool}}                             runs the setup hook (tray, listener,
//                                                              first window, background loops); the
//                                                              update site defaults to a closed
//                                                              loopback port
// Output, one JSON object a line, in the order things happen:
//   {"id": n, "ok": value} | {"id": n, "err": text}
//   {"event": name, "to": label | null, "payload": value}
//   {"op": name, ...}                                          a platform request
//   {"error": text}                                            a line the harness could not use
// It exits when its input ends and all work has finished.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/program_exit.h"
#include "base/files.h"
#include "core/app.h"
#include "core/command_table.h"
#include "app/command_list.h"
#include "app/startup.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "setup/setup_app.h"

namespace nimbrel {
namespace {

using nlohmann::json;

class Output {
 public:
  void line(const json& value) { write(value.dump(-1, ' ', false, json::error_handler_t::replace)); }
  void line(const Answer& value) { write(value.dump(-1, ' ', false, Answer::error_handler_t::replace)); }
  // The answer line of a call answered with a ready JSON text, written without
  // a copy of that text.
  void answer_line(const json& id, const std::string& ok) {
    const std::string head = "{\"id\":" + id.dump(-1, ' ', false, json::error_handler_t::replace) + ",\"ok\":";
    std::lock_guard lock(mutex_);
    std::cout << head << ok << "}\n" << std::flush;
  }

 private:
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    std::cout << text << '\n' << std::flush;
  }

 public:

 private:
  std::mutex mutex_;
};

std::int64_t int_of(const json& j, const char* key, std::int64_t fallback = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : fallback;
}

double num_of(const json& j, const char* key, double fallback = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : fallback;
}

bool bool_of(const json& j, const char* key, bool fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Rect rect_of(const json& j) {
  return Rect{static_cast<std::int32_t>(int_of(j, "x")), static_cast<std::int32_t>(int_of(j, "y")),
              static_cast<std::uint32_t>(int_of(j, "width")), static_cast<std::uint32_t>(int_of(j, "height"))};
}

bool loopback_address(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1", "https://127.0.0.1", "http://localhost", "https://localhost",
                                  "http://[::1]", "https://[::1]"}) {
    if (url.starts_with(prefix)) {
      const auto rest = url.substr(prefix.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
    }
  }
  return false;
}

class Harness {
 public:
  Harness() : desktop_(log_), shell_(log_, desktop_), runtime_(std::make_unique<Runtime>()) {
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0') {
      desktop_.set_known_folder(KnownFolder::roaming_app_data, std::string(config));
    } else if (home != nullptr) {
      desktop_.set_known_folder(KnownFolder::roaming_app_data, std::string(home) + "/.config");
    }
    if (home != nullptr) desktop_.set_known_folder(KnownFolder::profile, std::string(home));
    desktop_.set_known_folder(KnownFolder::temp, std::string("/tmp"));

    app_ = std::make_unique<App>(shell_, desktop_, *runtime_, clock_);
    table_ = std::make_unique<CommandTable>(command_list());
    install_core(*app_, *table_);
    hooks_.stop_on_exit = [](App& app, std::shared_ptr<AgentManager>) { stop_on_program_exit(app); };
    log_.set_listener([this](const json& op) { out_.line(op); });
    shell_.set_event_listener([this](const EmittedEvent& e) {
      out_.line(json{{"event", e.name}, {"to", e.to ? json(*e.to) : json(nullptr)}, {"payload", e.payload}});
    });
  }

  int run(std::istream& in) {
    std::thread loop([this] { shell_.run(nullptr, [this] { handle_run_event_exit(*app_, hooks_); }); });
    while (!shell_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      json message = json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.is_object()) {
        out_.line(json{{"error", "not a JSON object"}});
        continue;
      }
      handle(message);
    }
    drain();
    save_vault();
    log_.set_listener(nullptr);
    shell_.request_exit(0);
    loop.join();
    runtime_.reset();
    return 0;
  }

 private:
  // Waits until no task runs and the loop thread has nothing queued.
  void drain() {
    for (;;) {
      runtime_->wait_idle();
      bool quiet = false;
      // Once the loop has exited (Quit), nothing more can be queued on it.
      if (!shell_.run_on_loop([&] { quiet = runtime_->active_tasks() == 0 && shell_.queued_work() == 0; })) return;
      if (quiet) return;
    }
  }

  void handle(const json& m) {
    if (m.contains("invoke")) return invoke(m);
    if (m.contains("setup")) return setup(m["setup"]);
    if (m.contains("wait")) return drain();
    if (m.contains("advance_ms")) {
      clock_.advance(std::chrono::milliseconds(int_of(m, "advance_ms")));
      return;
    }
    if (m.contains("vault_file")) return load_vault(text_of(m, "vault_file"));
    if (m.contains("endpoint")) {
      const auto url = text_of(m, "url");
      if (!m["endpoint"].is_string() || !loopback_address(url)) {
        out_.line(json{{"error", "endpoints take a name and a loopback address"}});
        return;
      }
      app_->endpoints().set(m["endpoint"].get<std::string>(), url);
      return;
    }
    // Everything else acts on the platform in order with the queued calls.
    shell_.run_on_loop([&] { script(m); });
  }

  // The fake credential store survives a restart of the harness through a
  // file: [{"service", "key", "secret"}...], private to the user.
  void load_vault(const std::string& path) {
    if (path.empty()) {
      out_.line(json{{"error", "vault_file takes a path"}});
      return;
    }
    vault_file_ = path;
    constexpr std::uintmax_t kVaultFileLimit = std::uintmax_t{1} << 20;
    auto text = read_file(path, kVaultFileLimit);
    if (text && !*text) return;  // a first run starts empty
    const json entries = text ? json::parse(**text, nullptr, false) : json();
    if (!entries.is_array()) {
      out_.line(json{{"error", "vault_file is not a list of entries"}});
      return;
    }
    for (const auto& e : entries) {
      const auto service = text_of(e, "service");
      const auto key = text_of(e, "key");
      vault_keys_.emplace(service, key);
      (void)desktop_.credential_set(service, key, text_of(e, "secret"));
    }
  }

  // Writes back every entry loaded or touched during the run that still exists.
  void save_vault() {
    if (vault_file_.empty()) return;
    for (const char* op : {"credential.set", "credential.delete"}) {
      for (const auto& e : log_.entries(op)) vault_keys_.emplace(text_of(e, "service"), text_of(e, "key"));
    }
    json entries = json::array();
    for (const auto& [service, key] : vault_keys_) {
      if (auto secret = desktop_.credential_peek(service, key)) {
        entries.push_back(json{{"service", service}, {"key", key}, {"secret", *secret}});
      }
    }
    // Written through a private temporary file, as the data folder's files are.
    (void)write_file_atomic(vault_file_, entries.dump());
  }

  // The setup hook with a scripted signed-in answer and a placeholder icon.
  void setup(const json& options) {
    signed_in_ = options.is_object() && bool_of(options, "signed_in", false);
    if (!app_->endpoints().find("update_site")) app_->endpoints().set("update_site", "http://127.0.0.1:9");
    SetupDeps deps;
    deps.tray_icon_png = [] { return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}; };
    deps.is_signed_in = [this](App&) { return signed_in_.load(); };
    hooks_.setup = make_setup_hook(std::move(deps));
    bool set_up = false;
    shell_.run_on_loop([&] {
      auto ok = hooks_.setup(*app_);
      if (!ok) out_.line(json{{"error", "Failed to setup app: " + ok.error()}});
      set_up = ok.has_value();
    });
    // The listener starts on a thread of its own; its start is part of the
    // setup, so later lines see it (and its operation) whatever the timing.
    if (set_up) (void)desktop_.wait_for_listener(std::chrono::seconds(5));
  }

  void invoke(const json& m) {
    if (!m["invoke"].is_string()) {
      out_.line(json{{"error", "invoke takes a command name"}});
      return;
    }
    const json id = m.contains("id") ? m["id"] : json(nullptr);
    const json args = m.contains("args") ? m["args"] : json::object();
    Responder responder([this, id](Result<Answer> answer) {
      Answer line;
      line["id"] = Answer(id);
      if (answer) {
        line["ok"] = std::move(*answer);
      } else {
        line["err"] = answer.error();
      }
      out_.line(line);
    }, [this, id](std::string text) { out_.answer_line(id, text); });
    shell_.page_invoke(text_of(m, "window"), m["invoke"].get<std::string>(), args, std::move(responder));
  }

  void script(const json& m) {
    if (m.contains("pointer")) {
      const auto& p = m["pointer"];
      desktop_.user_moves_pointer(ScreenPoint{num_of(p, "x"), num_of(p, "y")});
    } else if (m.contains("clipboard")) {
      const auto& c = m["clipboard"];
      if (c.is_object() && c.contains("text") && bool_of(c, "secret", false)) {
        desktop_.user_sets_clipboard_secret_text(text_of(c, "text"));
      } else if (c.is_object() && c.contains("text")) {
        desktop_.user_sets_clipboard_text(text_of(c, "text"));
      } else if (c.is_object() && c.contains("files")) {
        desktop_.user_sets_clipboard_files(c["files"].get<std::vector<std::string>>());
      } else if (c.is_object() && c.contains("image")) {
        RgbaImage image;
        image.width = static_cast<std::uint32_t>(int_of(c["image"], "width", 1));
        image.height = static_cast<std::uint32_t>(int_of(c["image"], "height", 1));
        image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0xFF);
        desktop_.user_sets_clipboard_image(std::move(image));
      } else {
        desktop_.user_sets_clipboard_text(std::nullopt);
      }
    } else if (m.contains("clipboard_formats")) {
      const auto& n = m["clipboard_formats"];
      desktop_.set_clipboard_format_count(n.is_number_unsigned() ? std::optional<std::uint32_t>(n.get<std::uint32_t>())
                                                                 : std::nullopt);
    } else if (m.contains("windows")) {
      std::vector<WindowInfo> windows;
      for (const auto& w : m["windows"]) {
        WindowInfo info;
        info.id = static_cast<WindowId>(int_of(w, "id"));
        info.title = text_of(w, "title");
        info.class_name = text_of(w, "class");
        info.pid = static_cast<std::uint32_t>(int_of(w, "pid"));
        info.bounds = rect_of(w);
        info.visible = bool_of(w, "visible", true);
        info.minimized = bool_of(w, "minimized", false);
        info.cloaked = bool_of(w, "cloaked", false);
        info.tool_window = bool_of(w, "tool_window", false);
        info.has_owner = bool_of(w, "has_owner", false);
        windows.push_back(std::move(info));
      }
      desktop_.set_windows(std::move(windows));
      if (m.contains("foreground")) set_foreground(m["foreground"]);
    } else if (m.contains("foreground")) {
      set_foreground(m["foreground"]);
    } else if (m.contains("process")) {
      desktop_.set_process_image(static_cast<std::uint32_t>(int_of(m["process"], "pid")), text_of(m["process"], "image"));
    } else if (m.contains("monitors")) {
      std::vector<Monitor> monitors;
      for (const auto& j : m["monitors"]) {
        Monitor mon;
        mon.name = text_of(j, "name");
        mon.bounds = rect_of(j);
        mon.work_area = j.contains("work_area") ? rect_of(j["work_area"]) : mon.bounds;
        mon.scale_factor = num_of(j, "scale", 1.0);
        mon.primary = bool_of(j, "primary", monitors.empty());
        monitors.push_back(std::move(mon));
      }
      desktop_.set_monitors(std::move(monitors));
    } else if (m.contains("open_window")) {
      const auto& w = m["open_window"];
      WindowSpec spec;
      spec.label = text_of(w, "label");
      spec.visible = bool_of(w, "visible", false);
      spec.size = LogicalSize{num_of(w, "width", 400), num_of(w, "height", 300)};
      if (auto ok = shell_.create_window(spec); !ok) out_.line(json{{"error", ok.error()}});
    } else if (m.contains("close")) {
      shell_.user_closes(text_of(m, "close"));
    } else if (m.contains("tray")) {
      shell_.user_clicks_tray(text_of(m, "tray"));
    } else if (m.contains("shortcut")) {
      shell_.user_presses_shortcut(text_of(m, "shortcut"), text_of(m, "state") == "released" ? ShortcutState::released
                                                                                           : ShortcutState::pressed);
    } else if (m.contains("platform")) {
      set_platform(m["platform"]);
    } else if (m.contains("fail")) {
      const auto op = text_of(m, "fail");
      const auto times = static_cast<int>(int_of(m, "times", -1));
      const auto after = static_cast<int>(int_of(m, "after", 0));
      desktop_.failures().set(op, text_of(m, "text"), times, after);
      shell_.failures().set(op, text_of(m, "text"), times, after);
    } else {
      out_.line(json{{"error", "unknown harness line"}});
    }
  }

  // "windows": the Windows program's facts; {"os": "linux", "desktop": name}:
  // a Linux desktop of that name, with the fake's home folder and its
  // Documents folder.
  void set_platform(const json& p) {
    if (p.is_object() && p.value("os", std::string()) == "linux") {
      const std::string home = desktop_.known_folder(KnownFolder::profile).value_or("/home/user");
      desktop_.set_platform_facts(linux_platform_facts(home, home + "/Documents", p.value("desktop", std::string())));
    } else {
      desktop_.set_platform_facts(windows_platform_facts());
    }
  }

  void set_foreground(const json& id) {
    desktop_.set_foreground(id.is_number() ? std::optional<WindowId>(id.get<WindowId>()) : std::nullopt);
  }

  Output out_;
  OpLog log_;
  FakeDesktop desktop_;
  FakeShell shell_;
  ManualClock clock_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<App> app_;
  std::unique_ptr<CommandTable> table_;
  StartupHooks hooks_;
  std::atomic<bool> signed_in_{false};
  std::string vault_file_;
  std::set<std::pair<std::string, std::string>> vault_keys_;
};

}  // namespace
}  // namespace nimbrel

int main() {
  nimbrel::Harness harness;
  return harness.run(std::cin);
}
