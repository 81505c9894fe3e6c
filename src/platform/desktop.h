#pragma once
// The desktop seam: everything Nimbrel asks of the operating system outside
// its own windows. Backends pass raw facts up and carry out requests; every
// rule about what to do with them stays in the core.
//
// All members may be called from any thread. Failures come back as the text
// that the system gave (the core decides what the user sees).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/platform_facts.h"
#include "platform/types.h"

namespace nimbrel {

// ---- global input ---------------------------------------------------------

enum class MouseButton { left, middle, right };
enum class ScrollAxis { vertical, horizontal };

struct InputEvent {
  enum class Kind { pointer_move, button_down, button_up, wheel, key_down, key_up };
  Kind kind = Kind::pointer_move;
  ScreenPoint point;             // pointer position for pointer events
  MouseButton button = MouseButton::left;
  std::int32_t wheel_delta = 0;  // signed, 120 units a notch
  std::uint16_t key = 0;         // virtual-key code (platform/keys.h)
};

using InputCallback = std::function<void(const InputEvent&)>;

// ---- synthetic keys -------------------------------------------------------

// A key to press: a virtual-key code (the vocabulary of platform/keys.h), or
// the key that produces a character in the current layout.
struct Key {
  enum class Kind { virtual_key, character };
  Kind kind = Kind::virtual_key;
  std::uint16_t code = 0;
  char32_t character = 0;

  static Key vk(std::uint16_t c) { return Key{Kind::virtual_key, c, 0}; }
  static Key of_char(char32_t ch) { return Key{Kind::character, 0, ch}; }
};

enum class Press { down, up, click };

// One step of a key sequence.
struct KeyStep {
  Key key;
  Press press = Press::click;
};

// ---- clipboard ------------------------------------------------------------

// What the clipboard holds right now; an absent member is a kind it lacks.
struct ClipboardImage {
  RgbaImage image;
};

// ---- known folders --------------------------------------------------------

enum class KnownFolder {
  roaming_app_data,  // per-user settings root ($XDG_CONFIG_HOME on Linux)
  profile,           // the user's home folder
  desktop,
  documents,
  downloads,
  temp,
};

// ---- child processes ------------------------------------------------------

enum class StdioMode { null, pipe, inherit };

// What ending a child's tree reaches:
//   group        the child's process group;
//   session      every process of the child's session, whatever group it
//                moved to (the child leads a session of its own); a process
//                that left for a session of its own stays;
//   descendants  everything the child started, at any depth, in whatever
//                session, and every process of a session or group the child
//                or one of those leads (the child leads a session of its own).
enum class TreeReach { group, session, descendants };

struct ChildSpec {
  std::string program;                 // a name looked up on PATH, or a path
  std::vector<std::string> args;       // never joined into a shell string
  std::string working_dir;             // empty: the current folder
  std::map<std::string, std::optional<std::string>> env;  // value: set; nullopt: remove
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::pipe;
  StdioMode stderr_mode = StdioMode::pipe;
  bool visible_console = false;  // run in a terminal window the user can see
  bool new_process_group = true; // so the whole tree can be ended at once
  TreeReach reach = TreeReach::group;
  // The child is ended when the program ends, however it ends (on Linux a
  // parent-death signal, as a backstop for a program that is killed).
  bool end_with_program = false;
};

// A started child. Reads block until data, end of stream or failure; an empty
// result means end of stream. Dropping the handle does not end the child.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  virtual Result<void> write_stdin(std::string_view bytes) = 0;
  virtual void close_stdin() = 0;
  virtual Result<std::string> read_stdout() = 0;
  virtual Result<std::string> read_stderr() = 0;
  // Waits for the child to end; its exit code (128 + signal when killed).
  virtual Result<int> wait() = 0;
  // Exit code if the child has ended, without waiting.
  virtual std::optional<int> try_wait() = 0;
  // Ends the child and everything its reach holds.
  virtual Result<void> kill_tree() = 0;
  // Asks the child and everything its reach holds to end (TERM), waits up to
  // `grace` for the child, then ends whatever of it is left, also what the
  // child's end handed elsewhere.
  virtual Result<void> terminate_tree(std::chrono::milliseconds grace) = 0;
  // Ends every read of the output streams, now and later: a read waiting
  // returns at once, and later reads report the end. For a process outside
  // the child's group (a new session) that still holds the pipes after the
  // tree was ended; the pipes close when the handle is dropped.
  virtual void stop_reading() = 0;
};

// ---- typing ---------------------------------------------------------------

// The one rule for text typed as synthetic input, whoever types it: a text
// holding a NUL character is refused, since the system would end it there.
inline Result<void> check_typed_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("you tried to simulate invalid input: (the text contained a null byte)");
  }
  return {};
}

// ---- the session ----------------------------------------------------------

// The kind of graphical session the program runs in. On a Wayland session it
// is an X11 client of XWayland: it sees, captures and drives only the X11
// applications there, never the native ones nor the desktop itself.
enum class SessionKind { x11, wayland };

// ---- the seam -------------------------------------------------------------

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Installs the global pointer and key listener on the calling thread and
  // delivers every event to `callback` until `stop` is requested. Returns an
  // error at once when the listener cannot be installed; returns nothing
  // after a stop.
  virtual Result<void> listen_input(InputCallback callback, std::stop_token stop) = 0;

  // Synthetic input. Pointer positions are physical screen pixels.
  virtual Result<void> send_key(Key key, Press press) = 0;
  // The steps in order, as one burst. Every step is tried even if one fails;
  // the answer is the first failure.
  virtual Result<void> send_keys(std::span<const KeyStep> steps) {
    Result<void> answer;
    for (const auto& step : steps) {
      if (auto sent = send_key(step.key, step.press); !sent && answer) answer = std::move(sent);
    }
    return answer;
  }
  // Makes the synthetic keyboard the one the system's keyboard state
  // follows, without a key reaching any application, so that the first
  // synthetic key after start costs the desktop no more than a later one.
  // Nothing where switching keyboards costs nothing.
  virtual void make_synthetic_keyboard_current() {}
  virtual Result<void> send_text(std::string_view text) = 0;
  virtual Result<void> move_pointer(ScreenPoint to) = 0;
  virtual Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) = 0;
  virtual Result<void> send_button(MouseButton button, Press press) = 0;
  virtual Result<void> scroll(ScrollAxis axis, std::int32_t notches) = 0;

  virtual Result<ScreenPoint> cursor_position() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // The whole area of a monitor as `monitors()` listed it, at physical
  // resolution, so that one listing serves both the choice and the capture.
  // `held`, when given, is called once the screen's content is held and
  // before the pixels are copied out, so the screen may change from then on;
  // the copy waits for it to return. The desktop is free for other calls
  // (from other threads too) while it runs. The parts of the screen where
  // one of this program's windows shows are painted over (own_window_areas.h):
  // no picture of ours ever leaves the program.
  virtual Result<RgbaImage> capture_monitor(const Monitor& monitor, const std::function<void()>& held) = 0;

  // Clipboard. A kind the clipboard does not hold is nullopt, not an error.
  virtual Result<std::optional<std::string>> clipboard_text() = 0;
  virtual Result<std::optional<RgbaImage>> clipboard_image() = 0;
  virtual Result<std::optional<std::vector<std::string>>> clipboard_files() = 0;
  virtual Result<void> set_clipboard_text(std::string_view text) = 0;
  virtual Result<void> set_clipboard_image(const RgbaImage& image) = 0;
  virtual Result<void> set_clipboard_files(const std::vector<std::string>& paths) = 0;
  virtual Result<void> clear_clipboard() = 0;
  // Grows by at least one on every change of the clipboard's content.
  virtual std::uint64_t clipboard_change_count() = 0;
  // Number of formats the clipboard currently offers.
  virtual std::uint32_t clipboard_format_count() = 0;
  // Whether a password manager marked the clipboard's text secret: it offers
  // the x-kde-passwordManagerHint target saying "secret". A clipboard that
  // cannot be asked counts as not marked.
  virtual bool clipboard_text_secret() = 0;
  // Puts a text on the clipboard with that same mark, so that it stays
  // marked when it is put back.
  virtual Result<void> set_clipboard_secret_text(std::string_view text) = 0;

  // The primary selection: on X11 the text last selected with the pointer,
  // which is a terminal's selection and what terminals of the xterm family
  // paste with Shift+Insert. A desktop without one holds no text in it and
  // refuses to set it.
  virtual Result<std::optional<std::string>> primary_text() { return std::optional<std::string>(); }
  // Whether a password manager marked the primary selection's text secret,
  // as for the clipboard.
  virtual bool primary_text_secret() { return false; }
  // Takes the primary selection with a text (marked secret when asked).
  virtual Result<void> set_primary_text(std::string_view, bool /*secret*/) {
    return fail("This desktop has no primary selection");
  }
  // Leaves the primary selection without an owner.
  virtual Result<void> clear_primary() { return fail("This desktop has no primary selection"); }
  // Whether the primary selection is held by the program that shows
  // `window`: with that window, one inside it or any other of its own.
  virtual bool primary_held_by(WindowId /*window*/) { return false; }

  // Windows of the desktop, front to back.
  virtual std::vector<WindowInfo> windows() = 0;
  virtual std::optional<WindowId> foreground_window() = 0;
  virtual std::optional<WindowInfo> window_info(WindowId id) = 0;
  virtual std::optional<WindowId> window_at(ScreenPoint point) = 0;
  // Full path of the program that a process runs.
  virtual Result<std::string> process_image(std::uint32_t pid) = 0;
  // Brings a window to the front (restoring it when asked) and gives it focus.
  virtual Result<void> focus_window(WindowId id, bool restore) = 0;
  // Asks a window to minimize or restore.
  virtual Result<void> set_window_minimized(WindowId id, bool minimized) = 0;

  // Opens an address or a file with the user's default application.
  virtual Result<void> open_default(std::string_view target) = 0;

  virtual std::optional<std::string> known_folder(KnownFolder folder) = 0;

  // The user's credential store; get answers nullopt when there is no entry.
  virtual Result<std::optional<std::string>> credential_get(std::string_view service,
                                                            std::string_view key) = 0;
  virtual Result<void> credential_set(std::string_view service, std::string_view key,
                                      std::string_view secret) = 0;
  // Deleting an absent entry is no error.
  virtual Result<void> credential_delete(std::string_view service, std::string_view key) = 0;

  virtual Result<std::unique_ptr<ChildProcess>> start_child(const ChildSpec& spec) = 0;

  // "linux", "windows", ...; "x86_64", "aarch64", ...
  virtual std::string os_name() = 0;
  virtual std::string arch() = 0;
  // What the texts the models and the user read say about this system.
  virtual PlatformFacts platform_facts() = 0;

  // The session kind as the environment gave it when the backend opened.
  virtual SessionKind session_kind() { return SessionKind::x11; }
};

}  // namespace nimbrel
