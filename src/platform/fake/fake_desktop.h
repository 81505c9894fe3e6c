#pragma once
// In-memory desktop for tests and the headless harness. Deterministic and
// thread-safe: tests script the monitors, windows, clipboard, pointer,
// processes and failures; every request the core makes is written to the
// operation log. Failures are scripted by operation name (the names that the
// log uses, plus readers such as "clipboard.read", "primary.read", "cursor",
// "input.listen", "credential.get" and "process_image").
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/fake/op_log.h"

namespace nimbrel {

struct FakeChildScript {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;
  std::optional<std::string> start_error;  // the start fails with this text
};

class FakeDesktop final : public Desktop {
 public:
  explicit FakeDesktop(OpLog& log);
  ~FakeDesktop() override;

  // ---- scripting ----
  FailureScript& failures() { return failures_; }
  void set_monitors(std::vector<Monitor> monitors);
  // The user moves the pointer: the cursor goes there and the listener (if
  // one runs) receives a pointer move.
  void user_moves_pointer(ScreenPoint to);
  // Any other user input for the listener.
  void user_input(const InputEvent& event);
  // The user (or another program) changes the clipboard.
  void user_sets_clipboard_text(std::optional<std::string> text);
  // A password manager puts a text on the clipboard marked secret.
  void user_sets_clipboard_secret_text(std::string text);
  void user_sets_clipboard_image(std::optional<RgbaImage> image);
  void user_sets_clipboard_files(std::optional<std::vector<std::string>> files);
  // The user selects a text in `owner` (on X11 the window then holds the
  // primary selection); nullopt text: nobody holds it.
  void user_selects_primary(std::optional<std::string> text, WindowId owner, bool secret = false);
  // What the primary selection holds now, whoever holds it.
  std::optional<std::string> primary_peek() const;
  // Replaces the reported format count (otherwise one per kind held).
  void set_clipboard_format_count(std::optional<std::uint32_t> count);
  void set_windows(std::vector<WindowInfo> windows);
  void set_foreground(std::optional<WindowId> id);
  void set_process_image(std::uint32_t pid, std::string path);
  void set_known_folder(KnownFolder folder, std::optional<std::string> path);
  void script_child(std::string program, FakeChildScript script);
  void set_os(std::string name, std::string arch);
  // The Windows program's facts until a test sets others.
  void set_platform_facts(PlatformFacts facts);
  void set_session_kind(SessionKind kind);
  // Fills captures with this colour (RGBA); default opaque mid grey.
  void set_capture_colour(std::uint32_t rgba);
  bool listening() const;
  // Blocks until a listener runs or `limit` passes; true when one runs.
  bool wait_for_listener(std::chrono::milliseconds limit);
  std::optional<std::string> credential_peek(std::string_view service, std::string_view key) const;

  // ---- Desktop ----
  Result<void> listen_input(InputCallback callback, std::stop_token stop) override;
  Result<void> send_key(Key key, Press press) override;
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
  SessionKind session_kind() override;
  std::string arch() override;
  PlatformFacts platform_facts() override;

 private:
  struct Clipboard {
    std::optional<std::string> text;
    std::optional<RgbaImage> image;
    std::optional<std::vector<std::string>> files;
    bool secret = false;  // the text is marked secret
  };
  // The primary selection; the owner is absent when this program holds it
  // (or nobody does).
  struct Primary {
    std::optional<std::string> text;
    bool secret = false;
    std::optional<WindowId> owner;
  };
  void deliver(const InputEvent& event);
  void replace_clipboard(Clipboard next);  // caller holds mutex_

  OpLog& log_;
  FailureScript failures_;
  mutable std::mutex mutex_;
  std::condition_variable_any listeners_changed_;
  std::vector<Monitor> monitors_;
  ScreenPoint cursor_;
  Clipboard clipboard_;
  std::uint64_t clipboard_changes_ = 1;
  Primary primary_;
  std::optional<std::uint32_t> format_count_override_;
  std::vector<WindowInfo> windows_;
  std::optional<WindowId> foreground_;
  std::map<std::uint32_t, std::string> process_images_;
  std::map<KnownFolder, std::optional<std::string>> known_folders_;
  std::map<std::pair<std::string, std::string>, std::string> credentials_;
  std::map<std::string, FakeChildScript> children_;
  std::uint32_t next_pid_ = 4000;
  std::string os_name_ = "linux";
  SessionKind session_kind_ = SessionKind::x11;
  std::string arch_ = "x86_64";
  PlatformFacts platform_facts_ = windows_platform_facts();
  std::uint32_t capture_colour_ = 0x808080FF;
  std::uint64_t next_listener_id_ = 0;
  std::map<std::uint64_t, InputCallback> listeners_;
  std::mutex deliver_mutex_;  // one event at a time reaches the listeners
};

}  // namespace nimbrel
