/*
 * Lets a test start real child processes while the rest of the desktop stays fake. start_child
 * goes to the Linux backend's start function, and each other override passes its arguments to the
 * wrapped FakeDesktop and returns its answer. State therefore lives in that fake, where a test can
 * prepare and inspect it directly.
 */
#pragma once
// A desktop for tests whose children must be real processes: the fake
// desktop for everything else.
#include <memory>

#include "platform/fake/fake_desktop.h"
#include "platform/linux/linux_desktop.h"

namespace nimbrel::testing {

// The fake desktop, except that children are real processes started the way
// the Linux backend starts them (through `launcher` when one is set).
class RealChildrenDesktop final : public Desktop {
 public:
  // Keeps a reference and does not own the fake, which must outlive this object.
  explicit RealChildrenDesktop(FakeDesktop& fake) : fake_(fake) {}

  // Bypasses the fake entirely, so nothing about these children is recorded there. The launcher is
  // read on each call, so setting it affects only children started afterwards.
  Result<std::unique_ptr<ChildProcess>> start_child(const ChildSpec& spec) override {
    return start_linux_child(spec, launcher);
  }

  // Not owned: whoever sets it keeps it alive for as long as children may be started through it.
  // Null is a valid value and is passed on as it is.
  ChildLauncher* launcher = nullptr;

  // Both arguments are taken by value and moved on, so the fake receives the caller's callback and
  // stop token themselves. Input comes from the events a test makes on the fake.
  Result<void> listen_input(InputCallback callback, std::stop_token stop) override {
    return fake_.listen_input(std::move(callback), std::move(stop));
  }
  Result<void> send_key(Key key, Press press) override { return fake_.send_key(key, press); }
  Result<void> send_text(std::string_view text) override { return fake_.send_text(text); }
  Result<void> move_pointer(ScreenPoint to) override { return fake_.move_pointer(to); }
  Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) override { return fake_.move_pointer_by(dx, dy); }
  Result<void> send_button(MouseButton button, Press press) override { return fake_.send_button(button, press); }
  Result<void> scroll(ScrollAxis axis, std::int32_t notches) override { return fake_.scroll(axis, notches); }
  Result<ScreenPoint> cursor_position() override { return fake_.cursor_position(); }
  std::vector<Monitor> monitors() override { return fake_.monitors(); }
  // The held callback is handed on untouched; nothing here calls it.
  Result<RgbaImage> capture_monitor(const Monitor& monitor, const std::function<void()>& held) override {
    return fake_.capture_monitor(monitor, held);
  }
  // Clipboard reads, writes and the change count all go to the same fake, so they stay consistent
  // with each other and leave the machine's clipboard alone.
  Result<std::optional<std::string>> clipboard_text() override { return fake_.clipboard_text(); }
  Result<std::optional<RgbaImage>> clipboard_image() override { return fake_.clipboard_image(); }
  Result<std::optional<std::vector<std::string>>> clipboard_files() override { return fake_.clipboard_files(); }
  Result<void> set_clipboard_text(std::string_view text) override { return fake_.set_clipboard_text(text); }
  Result<void> set_clipboard_image(const RgbaImage& image) override { return fake_.set_clipboard_image(image); }
  Result<void> set_clipboard_files(const std::vector<std::string>& paths) override {
    return fake_.set_clipboard_files(paths);
  }
  Result<void> clear_clipboard() override { return fake_.clear_clipboard(); }
  std::uint64_t clipboard_change_count() override { return fake_.clipboard_change_count(); }
  std::uint32_t clipboard_format_count() override { return fake_.clipboard_format_count(); }
  bool clipboard_text_secret() override { return fake_.clipboard_text_secret(); }
  Result<void> set_clipboard_secret_text(std::string_view text) override {
    return fake_.set_clipboard_secret_text(text);
  }
  std::vector<WindowInfo> windows() override { return fake_.windows(); }
  std::optional<WindowId> foreground_window() override { return fake_.foreground_window(); }
  std::optional<WindowInfo> window_info(WindowId id) override { return fake_.window_info(id); }
  std::optional<WindowId> window_at(ScreenPoint point) override { return fake_.window_at(point); }
  // Asks the fake even for the pid of a real child started above, so the answer is whatever the
  // fake holds for that number.
  Result<std::string> process_image(std::uint32_t pid) override { return fake_.process_image(pid); }
  Result<void> focus_window(WindowId id, bool restore) override { return fake_.focus_window(id, restore); }
  Result<void> set_window_minimized(WindowId id, bool minimized) override {
    return fake_.set_window_minimized(id, minimized);
  }
  Result<void> open_default(std::string_view target) override { return fake_.open_default(target); }
  std::optional<std::string> known_folder(KnownFolder folder) override { return fake_.known_folder(folder); }
  // Credentials stay within the fake and do not touch the machine's own store.
  Result<std::optional<std::string>> credential_get(std::string_view service, std::string_view key) override {
    return fake_.credential_get(service, key);
  }
  Result<void> credential_set(std::string_view service, std::string_view key, std::string_view secret) override {
    return fake_.credential_set(service, key, secret);
  }
  Result<void> credential_delete(std::string_view service, std::string_view key) override {
    return fake_.credential_delete(service, key);
  }
  // The system name, architecture and platform facts are the fake's, even though children are
  // started by the Linux backend.
  std::string os_name() override { return fake_.os_name(); }
  std::string arch() override { return fake_.arch(); }
  PlatformFacts platform_facts() override { return fake_.platform_facts(); }

 private:
  FakeDesktop& fake_;
};

}  // namespace nimbrel::testing
