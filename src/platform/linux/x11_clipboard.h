#pragma once
// The CLIPBOARD selection, and the PRIMARY selection for text, served and read
// by a thread of its own with its own X connection and an unmapped window: it
// must answer other programs' requests for as long as we own a selection,
// whatever the rest of the program does. XFixes tells it of every change of
// the clipboard's owner, which drives the change counter.
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/linux/x11_display.h"
#include "platform/types.h"

namespace nimbrel {

class X11Clipboard {
 public:
  enum class Selection { clipboard, primary };

  static Result<std::unique_ptr<X11Clipboard>> start(const std::string& display_name);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<std::optional<std::string>> text(Selection which = Selection::clipboard);
  Result<std::optional<RgbaImage>> image();
  Result<std::optional<std::vector<std::string>>> files();
  // Whether the text is marked secret by a password manager (the
  // x-kde-passwordManagerHint target holds "secret").
  bool text_secret(Selection which = Selection::clipboard);
  // `secret` offers that mark with the text.
  Result<void> set_text(std::string_view text, bool secret = false, Selection which = Selection::clipboard);
  Result<void> set_image(const RgbaImage& image);
  Result<void> set_files(const std::vector<std::string>& paths);
  Result<void> clear(Selection which = Selection::clipboard);
  std::uint64_t change_count();
  std::uint32_t format_count();

 private:
  X11Clipboard() = default;
  struct Format {
    Atom target = None;
    Atom type = None;
    std::string bytes;
  };
  struct Held {
    std::vector<Format> formats;
    Time since = CurrentTime;
  };
  // One selection: its atom and what we hold of it.
  struct Slot {
    Atom atom = None;
    std::optional<Held> held;
    Time last_own_change = CurrentTime;
  };
  Slot& slot(Selection which) { return which == Selection::primary ? primary_ : clipboard_; }
  Slot* slot_of(Atom atom);

  // Runs `work` on the clipboard thread and waits for it.
  void run(std::function<void()> work);
  void loop();
  void handle(XEvent& event);
  void drain();
  // Waits for an event that `match` accepts, handling the others meanwhile.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& match, int timeout_ms);
  Time server_time();
  Result<std::vector<Atom>> targets(Slot& slot);
  // The selection converted to `target`; nullopt when the owner refuses.
  Result<std::optional<std::string>> fetch(const Slot& slot, Atom target, Atom* type = nullptr);
  static const Format* held_format(const Slot& slot, Atom target);
  // Whether we still own the selection (asked of the server: a SelectionClear
  // may still be on its way); forgets what we held when not.
  bool still_own(Slot& slot);
  Result<void> own(Slot& slot, std::vector<Format> formats);
  Result<std::optional<std::string>> read_text(Slot& slot);
  bool read_secret(Slot& slot);
  void answer(const XSelectionRequestEvent& request);
  void hand_over_to_manager();

  x11::DisplayPtr display_;
  Window window_ = None;
  int fixes_event_base_ = 0;
  Slot clipboard_;
  Slot primary_;
  Atom property_ = None;
  Atom targets_ = None;
  Atom timestamp_ = None;
  Atom incr_ = None;
  Atom utf8_ = None;
  std::atomic<std::uint64_t> changes_{1};

  int wake_fd_ = -1;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbrel
