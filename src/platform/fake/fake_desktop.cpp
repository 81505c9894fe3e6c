/*
 * Plays the operating system in memory: it keeps monitors, windows, clipboard, primary selection,
 * credentials and child scripts as plain state, so callers of the desktop seam can run without a
 * real one. Setters and the user_ methods arrange that state or act as the person at the machine,
 * while the seam's own methods read or change it. Requests that act on the desktop are written to
 * the shared log, and many calls first ask failures_ whether a scripted failure is due. One mutex
 * guards the state and is released before listener callbacks or the capture's held callback run,
 * so those may call back into the desktop. A started child is a separate object with its own lock,
 * replaying a copy of its script.
 */
#include "platform/fake/fake_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/core.h>

#include "base/utf8.h"
#include "platform/own_window_areas.h"

namespace nimbrel {

using nlohmann::json;

namespace {

// The switch has no default; the return after it serves a value outside the enumerators, which an
// enum class can still hold after a cast.
const char* press_name(Press press) {
  switch (press) {
    case Press::down: return "down";
    case Press::up: return "up";
    case Press::click: return "click";
  }
  return "click";
}

const char* button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left: return "left";
    case MouseButton::middle: return "middle";
    case MouseButton::right: return "right";
  }
  return "left";
}

// The JSON type tells the two kinds of key apart in the log: virtual key 65 is recorded as the
// number 65, while the character U+0041 is recorded as the string "A".
json key_json(Key key) {
  if (key.kind == Key::Kind::virtual_key) return key.code;
  std::string text;
  append_utf8(text, key.character);
  return text;
}

// A child whose output and exit code were scripted in advance.
class FakeChild final : public ChildProcess {
 public:
  // The script is the child's own copy, since reading uses it up. The log is held by reference and
  // has to outlive the child.
  FakeChild(std::uint32_t pid, FakeChildScript script, OpLog& log)
      : pid_(pid), script_(std::move(script)), log_(log) {}

  std::uint32_t pid() const override { return pid_; }
  // Fails once close_stdin was called, with the text a broken pipe gives. Bytes written before
  // that go to the log and have no effect on the scripted output.
  Result<void> write_stdin(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (stdin_closed_) return fail("Broken pipe (os error 32)");
    // The JSON library throws when it serializes a string that is not valid UTF-8, so raw bytes
    // are made valid before they enter the log.
    log_.record("child.stdin", {{"pid", pid_}, {"bytes", utf8_lossy(bytes)}});
    return {};
  }
  void close_stdin() override {
    std::lock_guard lock(mutex_);
    stdin_closed_ = true;
  }
  // The first call hands out the whole scripted text and leaves an empty string behind, so the
  // next call reports the end of the stream. With "abc" scripted, drain_child reads "abc", then
  // "", and leaves its loop. A stream with no scripted text ends at the first read.
  Result<std::string> read_stdout() override {
    std::lock_guard lock(mutex_);
    return std::exchange(script_.stdout_text, std::string());
  }
  Result<std::string> read_stderr() override {
    std::lock_guard lock(mutex_);
    return std::exchange(script_.stderr_text, std::string());
  }
  // Returns at once, whether or not the output was read. After kill_tree or terminate_tree the
  // answer is 128 + 9 = 137 in place of the scripted code.
  Result<int> wait() override {
    std::lock_guard lock(mutex_);
    return killed_ ? 128 + 9 : script_.exit_code;
  }
  // The child counts as ended from the moment it starts, so this never answers nullopt.
  std::optional<int> try_wait() override {
    std::lock_guard lock(mutex_);
    return killed_ ? 128 + 9 : script_.exit_code;
  }
  // Changes the exit code reported from now on, but leaves unread output in place, so a reader can
  // still fetch it afterwards.
  Result<void> kill_tree() override {
    std::lock_guard lock(mutex_);
    killed_ = true;
    log_.record("child.kill", {{"pid", pid_}});
    return {};
  }
  // The grace is recorded, not waited for. The exit code becomes 137, the same as after kill_tree,
  // and the log entry's name tells which of the two was called.
  Result<void> terminate_tree(std::chrono::milliseconds grace) override {
    std::lock_guard lock(mutex_);
    killed_ = true;
    log_.record("child.terminate", {{"pid", pid_}, {"grace_ms", grace.count()}});
    return {};
  }
  // Reads here never block, so dropping the unread text is enough to make later reads report the
  // end.
  void stop_reading() override {
    std::lock_guard lock(mutex_);
    script_.stdout_text.clear();
    script_.stderr_text.clear();
  }

 private:
  // Guards the script and both flags, because drain_child reads the two streams and waits for the
  // exit on three threads at once.
  std::mutex mutex_;
  std::uint32_t pid_;
  FakeChildScript script_;
  OpLog& log_;
  bool stdin_closed_ = false;
  bool killed_ = false;
};

// The left and top edges belong to the rectangle, the right and bottom ones do not, so windows
// side by side never both claim a point. With x 0 and width 1920, 1919 is inside and 1920 is
// outside. The sums are made in double so that a large position plus a width cannot overflow an
// integer.
bool contains(const Rect& r, ScreenPoint p) {
  return p.x >= r.x && p.y >= r.y && p.x < static_cast<double>(r.x) + r.width &&
         p.y < static_cast<double>(r.y) + r.height;
}

}  // namespace

// Starts with one primary monitor of 1920 by 1080 whose work area is 40 pixels shorter at the
// bottom, and with the pointer at its centre. The log is kept by reference and has to outlive the
// desktop.
FakeDesktop::FakeDesktop(OpLog& log) : log_(log) {
  Monitor primary;
  primary.name = "fake-0";
  primary.bounds = Rect{0, 0, 1920, 1080};
  primary.work_area = Rect{0, 0, 1920, 1040};
  primary.scale_factor = 1.0;
  primary.primary = true;
  monitors_.push_back(primary);
  cursor_ = ScreenPoint{960, 540};
}

FakeDesktop::~FakeDesktop() = default;

// The pointer stays where it was, even if no monitor of the new list covers it.
void FakeDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

// Runs the callbacks on the calling thread and returns when they are done. With no listener
// installed the event is dropped, not queued.
void FakeDesktop::deliver(const InputEvent& event) {
  // Held until the last callback returns, so events delivered from several threads reach the
  // listeners one after another, never interleaved.
  std::lock_guard order(deliver_mutex_);
  std::vector<InputCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The callbacks are copied so that mutex_ is free while they run; a callback that asks for the
    // pointer position, for example, would otherwise block on it.
    for (auto& [id, callback] : listeners_) callbacks.push_back(callback);
  }
  for (auto& callback : callbacks) callback(event);
}

// The position is stored before the event goes out, so a listener that asks for the pointer finds
// the new place. The lock ends first because deliver takes the same mutex.
void FakeDesktop::user_moves_pointer(ScreenPoint to) {
  {
    std::lock_guard lock(mutex_);
    cursor_ = to;
  }
  InputEvent event;
  event.kind = InputEvent::Kind::pointer_move;
  event.point = to;
  deliver(event);
}

// Passes the event on as it is. A pointer_move sent this way does not change the stored position;
// user_moves_pointer does both.
void FakeDesktop::user_input(const InputEvent& event) { deliver(event); }

// The caller must hold mutex_. The content is replaced as a whole, so kinds absent from the new
// one are gone, and the count grows by one even when the new content equals the old or is empty.
void FakeDesktop::replace_clipboard(Clipboard next) {
  clipboard_ = std::move(next);
  ++clipboard_changes_;
}

// Nullopt leaves the clipboard empty, which still counts as a change. As with the other user_
// methods, nothing is logged, so the log shows what the program did, not the user.
void FakeDesktop::user_sets_clipboard_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  replace_clipboard(Clipboard{std::move(text), std::nullopt, std::nullopt});
}

void FakeDesktop::user_sets_clipboard_secret_text(std::string text) {
  std::lock_guard lock(mutex_);
  replace_clipboard(Clipboard{std::move(text), std::nullopt, std::nullopt, true});
}

void FakeDesktop::user_sets_clipboard_image(std::optional<RgbaImage> image) {
  std::lock_guard lock(mutex_);
  replace_clipboard(Clipboard{std::nullopt, std::move(image), std::nullopt});
}

void FakeDesktop::user_sets_clipboard_files(std::optional<std::vector<std::string>> files) {
  std::lock_guard lock(mutex_);
  replace_clipboard(Clipboard{std::nullopt, std::nullopt, std::move(files)});
}

// Without a text the selection is reset whole, so neither the owner nor the secret mark of the
// earlier one remains.
void FakeDesktop::user_selects_primary(std::optional<std::string> text, WindowId owner, bool secret) {
  std::lock_guard lock(mutex_);
  primary_ = text ? Primary{std::move(text), secret, owner} : Primary{};
}

// Reads the selection without going through failures_, so a scripted read failure neither affects
// this look nor is touched by it.
std::optional<std::string> FakeDesktop::primary_peek() const {
  std::lock_guard lock(mutex_);
  return primary_.text;
}

// The given number replaces the computed one and stays in force through later clipboard changes,
// until nullopt is set.
void FakeDesktop::set_clipboard_format_count(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mutex_);
  format_count_override_ = count;
}

// The list must run front to back: window_at takes the first match and focus_window moves a window
// to the start. The foreground window is kept separately and is not changed here.
void FakeDesktop::set_windows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void FakeDesktop::set_foreground(std::optional<WindowId> id) {
  std::lock_guard lock(mutex_);
  foreground_ = id;
}

void FakeDesktop::set_process_image(std::uint32_t pid, std::string path) {
  std::lock_guard lock(mutex_);
  process_images_[pid] = std::move(path);
}

// A folder set to nullopt and one never set give the same answer in known_folder.
void FakeDesktop::set_known_folder(KnownFolder folder, std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  known_folders_[folder] = std::move(path);
}

// Scripts are found by the exact program string given in ChildSpec, with no PATH lookup. A second
// script for the same program replaces the first; children already started keep their copy.
void FakeDesktop::script_child(std::string program, FakeChildScript script) {
  std::lock_guard lock(mutex_);
  children_[std::move(program)] = std::move(script);
}

void FakeDesktop::set_os(std::string name, std::string arch) {
  std::lock_guard lock(mutex_);
  os_name_ = std::move(name);
  arch_ = std::move(arch);
}

void FakeDesktop::set_session_kind(SessionKind kind) {
  std::lock_guard lock(mutex_);
  session_kind_ = kind;
}

void FakeDesktop::set_capture_colour(std::uint32_t rgba) {
  std::lock_guard lock(mutex_);
  capture_colour_ = rgba;
}

bool FakeDesktop::listening() const {
  std::lock_guard lock(mutex_);
  return !listeners_.empty();
}

// True at once if a listener is already installed, false if none came within the limit. Call it
// before delivering events to a listener that starts on another thread, since earlier events are
// dropped.
bool FakeDesktop::wait_for_listener(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return listeners_changed_.wait_for(lock, limit, [&] { return !listeners_.empty(); });
}

// Looks into the store without asking failures_, so the outcome of a credential call can be
// checked while failures are scripted.
std::optional<std::string> FakeDesktop::credential_peek(std::string_view service, std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find({std::string(service), std::string(key)});
  if (it == credentials_.end()) return std::nullopt;
  return it->second;
}

// Blocks the calling thread until a stop is requested. A scripted failure returns before anything
// is recorded or installed.
Result<void> FakeDesktop::listen_input(InputCallback callback, std::stop_token stop) {
  if (auto why = failures_.take("input.listen")) return fail(*why);
  // Recorded before the listener shows, so whoever waits for it finds the
  // record too.
  log_.record("input.listen");
  std::unique_lock lock(mutex_);
  const auto id = next_listener_id_++;
  listeners_[id] = std::move(callback);
  listeners_changed_.notify_all();
  // The condition is never true, so only the stop ends this wait; wake-ups caused by other
  // listeners being added go back to sleep. The wait gives up mutex_ meanwhile, and holds it again
  // for the erase.
  listeners_changed_.wait(lock, stop, [] { return false; });
  listeners_.erase(id);
  return {};
}

// The pattern of the acting methods here: a scripted failure returns first, so a failed request
// leaves no log entry and no changed state. start_child differs in that it records before it can
// fail.
Result<void> FakeDesktop::send_key(Key key, Press press) {
  if (auto why = failures_.take("key")) return fail(*why);
  log_.record("key", {{"key", key_json(key)}, {"press", press_name(press)}});
  return {};
}

Result<void> FakeDesktop::send_text(std::string_view text) {
  if (auto why = failures_.take("text")) return fail(*why);
  log_.record("text", {{"text", utf8_lossy(text)}});
  return {};
}

// Moves the stored pointer without telling the listeners; user_moves_pointer is the one that also
// delivers an event.
Result<void> FakeDesktop::move_pointer(ScreenPoint to) {
  if (auto why = failures_.take("pointer.move")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    cursor_ = to;
  }
  log_.record("pointer.move", {{"x", to.x}, {"y", to.y}});
  return {};
}

Result<void> FakeDesktop::move_pointer_by(std::int32_t dx, std::int32_t dy) {
  if (auto why = failures_.take("pointer.move_by")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    // The result is not held to the monitors: from 960, a dx of -1000 gives -40.
    cursor_.x += dx;
    cursor_.y += dy;
  }
  log_.record("pointer.move_by", {{"dx", dx}, {"dy", dy}});
  return {};
}

Result<void> FakeDesktop::send_button(MouseButton button, Press press) {
  if (auto why = failures_.take("button")) return fail(*why);
  log_.record("button", {{"button", button_name(button)}, {"press", press_name(press)}});
  return {};
}

Result<void> FakeDesktop::scroll(ScrollAxis axis, std::int32_t notches) {
  if (auto why = failures_.take("scroll")) return fail(*why);
  log_.record("scroll", {{"axis", axis == ScrollAxis::vertical ? "vertical" : "horizontal"}, {"notches", notches}});
  return {};
}

Result<ScreenPoint> FakeDesktop::cursor_position() {
  if (auto why = failures_.take("cursor")) return fail(*why);
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::vector<Monitor> FakeDesktop::monitors() {
  std::lock_guard lock(mutex_);
  return monitors_;
}

// Produces a picture of one colour, with the areas of the program's own windows painted over.
// State is read under the lock first, then held runs, then the pixels are made from what was read,
// so changes made by held do not show in the picture.
Result<RgbaImage> FakeDesktop::capture_monitor(const Monitor& monitor, const std::function<void()>& held) {
  if (auto why = failures_.take("capture")) return fail(*why);
  RgbaImage image;
  std::uint32_t colour = 0;
  std::size_t index = 0;
  std::vector<Rect> ours;
  {
    std::lock_guard lock(mutex_);
    // Both bounds and name have to match a current monitor, so a listing taken before set_monitors
    // changed them is refused. The position found is what the log entry names.
    while (index < monitors_.size() &&
           (monitors_[index].bounds != monitor.bounds || monitors_[index].name != monitor.name)) {
      ++index;
    }
    if (index == monitors_.size()) return fail(fmt::format("There is no monitor {}.", monitor.name));
    image.width = monitor.bounds.width;
    image.height = monitor.bounds.height;
    colour = capture_colour_;
    // As on a real screen, the program's own windows are left out.
    std::vector<ShownWindow> shown;
    const auto own = static_cast<std::uint32_t>(::getpid());
    for (const auto& w : windows_) {
      // Windows of other programs are passed along too, marked as not ours and in front-to-back
      // order; hidden, minimized and cloaked ones are left out.
      if (w.visible && !w.minimized && !w.cloaked) shown.push_back(ShownWindow{w.bounds, w.pid == own});
    }
    ours = own_window_areas(shown);
  }
  log_.record("capture", {{"monitor", index}});
  // Called with mutex_ released, so it can use the desktop, also from other threads.
  if (held) held();
  // The cast comes first so that the product is computed as size_t: 1920 x 1080 x 4 gives 8294400
  // bytes.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    // The colour holds red in its highest byte and alpha in its lowest: 0x11223344 becomes the
    // bytes 11, 22, 33, 44 in hexadecimal.
    image.pixels[i] = static_cast<std::uint8_t>(colour >> 24);
    image.pixels[i + 1] = static_cast<std::uint8_t>(colour >> 16);
    image.pixels[i + 2] = static_cast<std::uint8_t>(colour >> 8);
    image.pixels[i + 3] = static_cast<std::uint8_t>(colour);
  }
  // Window bounds are desktop positions while the image starts at 0, 0, so the monitor's origin is
  // passed along with the areas.
  paint_out_areas(image, monitor.bounds.x, monitor.bounds.y, ours);
  return image;
}

// The three clipboard readers share the failure name "clipboard.read". Reads are not logged.
Result<std::optional<std::string>> FakeDesktop::clipboard_text() {
  if (auto why = failures_.take("clipboard.read")) return fail(*why);
  std::lock_guard lock(mutex_);
  return clipboard_.text;
}

Result<std::optional<RgbaImage>> FakeDesktop::clipboard_image() {
  if (auto why = failures_.take("clipboard.read")) return fail(*why);
  std::lock_guard lock(mutex_);
  return clipboard_.image;
}

Result<std::optional<std::vector<std::string>>> FakeDesktop::clipboard_files() {
  if (auto why = failures_.take("clipboard.read")) return fail(*why);
  std::lock_guard lock(mutex_);
  return clipboard_.files;
}

Result<void> FakeDesktop::set_clipboard_text(std::string_view text) {
  if (auto why = failures_.take("clipboard.set_text")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    replace_clipboard(Clipboard{std::string(text), std::nullopt, std::nullopt});
  }
  log_.record("clipboard.set_text", {{"text", utf8_lossy(text)}});
  return {};
}

// Shares both the failure name and the log name with set_clipboard_text; the entry's extra
// "secret" field tells them apart.
Result<void> FakeDesktop::set_clipboard_secret_text(std::string_view text) {
  if (auto why = failures_.take("clipboard.set_text")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    replace_clipboard(Clipboard{std::string(text), std::nullopt, std::nullopt, true});
  }
  log_.record("clipboard.set_text", {{"text", utf8_lossy(text)}, {"secret", true}});
  return {};
}

// The mark counts only together with a text. The answer is a plain bool, so no failure can be
// scripted here.
bool FakeDesktop::clipboard_text_secret() {
  std::lock_guard lock(mutex_);
  return clipboard_.text && clipboard_.secret;
}

Result<void> FakeDesktop::set_clipboard_image(const RgbaImage& image) {
  if (auto why = failures_.take("clipboard.set_image")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    replace_clipboard(Clipboard{std::nullopt, image, std::nullopt});
  }
  log_.record("clipboard.set_image", {{"width", image.width}, {"height", image.height}});
  return {};
}

Result<void> FakeDesktop::set_clipboard_files(const std::vector<std::string>& paths) {
  if (auto why = failures_.take("clipboard.set_files")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    replace_clipboard(Clipboard{std::nullopt, std::nullopt, paths});
  }
  log_.record("clipboard.set_files", {{"files", paths}});
  return {};
}

// Emptying the clipboard also raises the change count, even if it was empty already.
Result<void> FakeDesktop::clear_clipboard() {
  if (auto why = failures_.take("clipboard.clear")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    replace_clipboard(Clipboard{});
  }
  log_.record("clipboard.clear");
  return {};
}

Result<std::optional<std::string>> FakeDesktop::primary_text() {
  if (auto why = failures_.take("primary.read")) return fail(*why);
  std::lock_guard lock(mutex_);
  return primary_.text;
}

bool FakeDesktop::primary_text_secret() {
  std::lock_guard lock(mutex_);
  return primary_.text && primary_.secret;
}

Result<void> FakeDesktop::set_primary_text(std::string_view text, bool secret) {
  if (auto why = failures_.take("primary.set_text")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    // A selection taken by the program itself has no owner window, so primary_held_by then answers
    // false for any window.
    primary_ = Primary{std::string(text), secret, std::nullopt};
  }
  json entry{{"text", utf8_lossy(text)}};
  if (secret) entry["secret"] = true;
  log_.record("primary.set_text", std::move(entry));
  return {};
}

Result<void> FakeDesktop::clear_primary() {
  if (auto why = failures_.take("primary.clear")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    primary_ = Primary{};
  }
  log_.record("primary.clear");
  return {};
}

bool FakeDesktop::primary_held_by(WindowId window) {
  std::lock_guard lock(mutex_);
  // An absent owner compares unequal to any id. The match is on the exact id given to
  // user_selects_primary, not on other windows of the same program.
  return primary_.text && primary_.owner == window;
}

std::uint64_t FakeDesktop::clipboard_change_count() {
  std::lock_guard lock(mutex_);
  return clipboard_changes_;
}

std::uint32_t FakeDesktop::clipboard_format_count() {
  std::lock_guard lock(mutex_);
  if (format_count_override_) return *format_count_override_;
  // Counts the kinds present: an empty clipboard gives 0, a text gives 1, and a secret mark adds
  // nothing.
  return (clipboard_.text ? 1u : 0u) + (clipboard_.image ? 1u : 0u) + (clipboard_.files ? 1u : 0u);
}

std::vector<WindowInfo> FakeDesktop::windows() {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<WindowId> FakeDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::optional<WindowInfo> FakeDesktop::window_info(WindowId id) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.id == id) return w;
  }
  return std::nullopt;
}

// The list runs front to back, so where windows overlap the first match is the one on top.
std::optional<WindowId> FakeDesktop::window_at(ScreenPoint point) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w.visible && !w.minimized && contains(w.bounds, point)) return w.id;
  }
  return std::nullopt;
}

Result<std::string> FakeDesktop::process_image(std::uint32_t pid) {
  if (auto why = failures_.take("process_image")) return fail(*why);
  std::lock_guard lock(mutex_);
  auto it = process_images_.find(pid);
  if (it == process_images_.end()) return fail("No such process (os error 3)");
  return it->second;
}

// With windows 1, 2, 3, focusing 3 gives 3, 1, 2 and makes it the foreground window. Without
// restore a minimized window moves to the front but stays minimized.
Result<void> FakeDesktop::focus_window(WindowId id, bool restore) {
  if (auto why = failures_.take("desktop.focus")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.id == id; });
    if (it == windows_.end()) return fail("The window no longer exists.");
    if (restore) it->minimized = false;
    // Front of the list is the front of the desktop.
    WindowInfo moved = *it;
    // The erase invalidates the iterator and destroys the element, which is why a copy was taken
    // before it.
    windows_.erase(it);
    windows_.insert(windows_.begin(), moved);
    foreground_ = id;
  }
  log_.record("desktop.focus", {{"id", id}, {"restore", restore}});
  return {};
}

// Changes the flag alone: the window keeps its place in the list, and the foreground window stays
// as it was.
Result<void> FakeDesktop::set_window_minimized(WindowId id, bool minimized) {
  if (auto why = failures_.take("desktop.minimize")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.id == id; });
    if (it == windows_.end()) return fail("The window no longer exists.");
    it->minimized = minimized;
  }
  log_.record("desktop.minimize", {{"id", id}, {"minimized", minimized}});
  return {};
}

Result<void> FakeDesktop::open_default(std::string_view target) {
  if (auto why = failures_.take("open")) return fail(*why);
  log_.record("open", {{"target", utf8_lossy(target)}});
  return {};
}

std::optional<std::string> FakeDesktop::known_folder(KnownFolder folder) {
  std::lock_guard lock(mutex_);
  auto it = known_folders_.find(folder);
  if (it == known_folders_.end()) return std::nullopt;
  return it->second;
}

// A missing entry is a successful answer holding nullopt; an error comes from a scripted failure.
Result<std::optional<std::string>> FakeDesktop::credential_get(std::string_view service, std::string_view key) {
  if (auto why = failures_.take("credential.get")) return fail(*why);
  std::lock_guard lock(mutex_);
  auto it = credentials_.find({std::string(service), std::string(key)});
  if (it == credentials_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> FakeDesktop::credential_set(std::string_view service, std::string_view key, std::string_view secret) {
  if (auto why = failures_.take("credential.set")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    credentials_[{std::string(service), std::string(key)}] = std::string(secret);
  }
  // The secret itself is never written to the log.
  log_.record("credential.set", {{"service", std::string(service)}, {"key", std::string(key)}});
  return {};
}

// Erasing a key that is absent does nothing, so that case succeeds and is recorded like any other
// deletion.
Result<void> FakeDesktop::credential_delete(std::string_view service, std::string_view key) {
  if (auto why = failures_.take("credential.delete")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    credentials_.erase({std::string(service), std::string(key)});
  }
  log_.record("credential.delete", {{"service", std::string(service)}, {"key", std::string(key)}});
  return {};
}

// The attempt is recorded before any check, so a start that fails still shows in the log. It can
// then fail through failures_, for lack of a script under that program name, or with the script's
// own start_error.
Result<std::unique_ptr<ChildProcess>> FakeDesktop::start_child(const ChildSpec& spec) {
  json env = json::object();
  // A variable to be removed is written as null, which keeps it distinct from one set to an empty
  // string. Starting from an object makes an empty environment show as {} and not as null.
  for (const auto& [name, value] : spec.env) env[name] = value ? json(*value) : json(nullptr);
  log_.record("child.start", {{"program", spec.program},
                              {"args", spec.args},
                              {"cwd", spec.working_dir},
                              {"env", env},
                              {"visible_console", spec.visible_console}});
  if (auto why = failures_.take("child.start")) return fail(*why);
  std::lock_guard lock(mutex_);
  auto it = children_.find(spec.program);
  if (it == children_.end()) return fail("No such file or directory (os error 2)");
  if (it->second.start_error) return fail(*it->second.start_error);
  // The script is copied into the child, so starting the same program again replays it from the
  // beginning. Each child takes the next process id.
  return std::unique_ptr<ChildProcess>(std::make_unique<FakeChild>(next_pid_++, it->second, log_));
}

// Kept apart from set_os: changing the system's name or architecture does not alter these facts,
// so a caller that needs them to agree sets both.
void FakeDesktop::set_platform_facts(PlatformFacts facts) {
  std::lock_guard lock(mutex_);
  platform_facts_ = std::move(facts);
}

PlatformFacts FakeDesktop::platform_facts() {
  std::lock_guard lock(mutex_);
  return platform_facts_;
}

std::string FakeDesktop::os_name() {
  std::lock_guard lock(mutex_);
  return os_name_;
}

std::string FakeDesktop::arch() {
  std::lock_guard lock(mutex_);
  return arch_;
}

SessionKind FakeDesktop::session_kind() {
  std::lock_guard lock(mutex_);
  return session_kind_;
}

}  // namespace nimbrel
