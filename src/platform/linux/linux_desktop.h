#pragma once
// The X11 desktop behind `make_linux_desktop()`. One shared connection, used
// under `x_mutex_`, serves synthetic input, pointer queries, monitors,
// capture and windows; the input listener and the clipboard each run on a
// thread with a connection of their own.
#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "platform/desktop.h"
#include "platform/own_window_areas.h"
#include "platform/linux/x11_display.h"

namespace nimbrel {

class X11Clipboard;
class ShmImage;
// Frees what Xlib handed out.
struct XFreeDeleter {
  void operator()(void* data) const;
};

struct ShmImageDeleter {
  void operator()(ShmImage* image) const;
};

// Wayland when WAYLAND_DISPLAY is set (not empty) or XDG_SESSION_TYPE is
// "wayland"; X11 otherwise.
SessionKind session_kind_from_environment();

// Virtual-key code <-> X key symbol (the shared key vocabulary).
unsigned long keysym_for_vk(std::uint16_t vk);
std::uint16_t vk_for_keysym(unsigned long keysym);
// The key symbol that types `ch` (Latin-1 symbols as themselves, others as
// Unicode symbols); 0 for control characters with no key.
unsigned long keysym_for_char(char32_t ch);

// Starts children on a thread of its own that lives as long as the launcher,
// for children with a parent-death signal: the signal fires when the thread
// that started the child ends, so a pool thread that retires must not be the
// one. The launcher's end (with the program's) ends them.
class ChildLauncher {
 public:
  ChildLauncher();
  ~ChildLauncher();
  ChildLauncher(const ChildLauncher&) = delete;
  ChildLauncher& operator=(const ChildLauncher&) = delete;

  Result<Subprocess> start(const ProcessOptions& options);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool ending_ = false;
  std::thread thread_;
};

// Starts a child in a process group of its own (linux_children.cpp), and
// the XDG known folders (linux_folders.cpp). A child to be ended with the
// program is started through `launcher` when one is given.
Result<std::unique_ptr<ChildProcess>> start_linux_child(const ChildSpec& spec, ChildLauncher* launcher = nullptr);
std::optional<std::string> linux_known_folder(KnownFolder folder);

class LinuxDesktop final : public Desktop {
 public:
  static Result<std::unique_ptr<LinuxDesktop>> open(std::string display_name);
  ~LinuxDesktop() override;

  Result<void> listen_input(InputCallback callback, std::stop_token stop) override;
  Result<void> send_key(Key key, Press press) override;
  Result<void> send_keys(std::span<const KeyStep> steps) override;
  void make_synthetic_keyboard_current() override;
  Result<void> send_text(std::string_view text) override;
  Result<void> move_pointer(ScreenPoint to) override;
  Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) override;
  Result<void> send_button(MouseButton button, Press press) override;
  Result<void> scroll(ScrollAxis axis, std::int32_t notches) override;
  Result<ScreenPoint> cursor_position() override;
  std::vector<Monitor> monitors() override;
  Result<RgbaImage> capture_monitor(const Monitor& monitor, const std::function<void()>& held) override;
  Result<std::optional<std::string>> clipboard_text() override;
  Result<std::optional<RgbaImage>> clipboard_image() override;
  Result<std::optional<std::vector<std::string>>> clipboard_files() override;
  Result<void> set_clipboard_text(std::string_view text) override;
  Result<void> set_clipboard_image(const RgbaImage& image) override;
  Result<void> set_clipboard_files(const std::vector<std::string>& paths) override;
  Result<void> clear_clipboard() override;
  std::uint64_t clipboard_change_count() override;
  std::uint32_t clipboard_format_count() override;
  bool clipboard_text_secret() override;
  Result<void> set_clipboard_secret_text(std::string_view text) override;
  Result<std::optional<std::string>> primary_text() override;
  bool primary_text_secret() override;
  Result<void> set_primary_text(std::string_view text, bool secret) override;
  Result<void> clear_primary() override;
  bool primary_held_by(WindowId window) override;
  std::vector<WindowInfo> windows() override;
  std::optional<WindowId> foreground_window() override;
  std::optional<WindowInfo> window_info(WindowId id) override;
  std::optional<WindowId> window_at(ScreenPoint point) override;
  Result<std::string> process_image(std::uint32_t pid) override;
  Result<void> focus_window(WindowId id, bool restore) override;
  Result<void> set_window_minimized(WindowId id, bool minimized) override;
  Result<void> open_default(std::string_view target) override;
  std::optional<std::string> known_folder(KnownFolder folder) override;
  Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view key) override;
  Result<void> credential_set(std::string_view service, std::string_view key, std::string_view secret) override;
  Result<void> credential_delete(std::string_view service, std::string_view key) override;
  Result<std::unique_ptr<ChildProcess>> start_child(const ChildSpec& spec) override;
  std::string os_name() override;
  std::string arch() override;
  PlatformFacts platform_facts() override;
  SessionKind session_kind() override { return session_; }

 private:
  LinuxDesktop() = default;

  // ---- synthetic input (x11_synth.cpp); callers hold x_mutex_ ----
  struct KeyStroke {
    unsigned int keycode = 0;
    bool shift = false;     // the symbol sits on the shifted level
    bool borrowed = false;  // a spare key code lent to the symbol
  };
  // The keyboard mapping as the server has it now.
  struct KeyboardMap {
    int min_code = 0;
    int max_code = 0;
    int per_code = 0;
    std::unique_ptr<unsigned long, XFreeDeleter> syms;
    std::optional<KeyStroke> find(unsigned long keysym) const;
    // The highest key code that produces nothing at all; 0 when every code
    // produces a symbol.
    int spare_code() const;
  };
  Result<KeyboardMap> keyboard_map();
  // The key for a symbol: found in `known` when given and there, otherwise
  // in the server's mapping, lending a spare key code when none has it.
  Result<KeyStroke> stroke_for(unsigned long keysym, const KeyboardMap* known = nullptr);
  Result<KeyStroke> stroke_of(Key key, const KeyboardMap* known = nullptr);
  void restore_borrowed_keys();
  // Queues the XTEST events of a stroke; press_stroke also sends them and
  // answers an error the server reports.
  Result<void> queue_stroke(const KeyStroke& stroke, Press press);
  Result<void> press_stroke(const KeyStroke& stroke, Press press);
  Result<void> type_char(char32_t ch);
  void release_held_keys();

  // ---- monitors (x11_capture.cpp); callers hold x_mutex_ ----
  std::vector<Monitor> query_monitors();

  // ---- windows (x11_windows.cpp); callers hold x_mutex_ ----
  std::vector<Window> stacking_front_to_back();
  std::optional<WindowInfo> describe_window(Window window);
  Rect outer_bounds(Window window);
  std::optional<Window> active_window();
  // The windows shown on screen (managed or not), front to back, down to the
  // last of ours.
  std::vector<ShownWindow> shown_windows_front_to_back();

  std::string display_name_;
  std::mutex x_mutex_;
  x11::DisplayPtr display_;
  Window root_ = None;
  int xi_opcode_ = 0;
  std::map<unsigned int, bool> held_keys_;  // key codes we pressed and not released
  // Spare key codes lent to symbols that no key produces, oldest first. They
  // keep their symbol until we end (or the code is lent again), because a
  // client maps the code to a symbol only when it handles the event.
  std::vector<unsigned int> borrowed_;
  // _NET_WM_PID of the windows last listed, read once per window.
  std::map<Window, std::uint32_t> window_pids_;
  // The frame (a child of the root) of each managed window last listed.
  std::map<Window, Window> client_frames_;
  std::unique_ptr<X11Clipboard> clipboard_;
  SessionKind session_ = SessionKind::x11;
  // Capture segments by monitor size, kept for the life of the connection
  // (declared after it, so they detach first).
  std::map<std::pair<unsigned int, unsigned int>, std::unique_ptr<ShmImage, ShmImageDeleter>> shm_images_;
  ChildLauncher launcher_;
};

}  // namespace nimbrel
