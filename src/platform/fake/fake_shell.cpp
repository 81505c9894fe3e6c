/*
 * Simulates a windowing shell in memory: one thread runs a queue of work, and windows, tray,
 * shortcuts and emitted events are plain records that requests change. A request first consults
 * the failure script, then changes its record under mutex_, and writes to the log after releasing
 * that lock. What the user or a page does is posted to the queue, so its handlers run on the
 * thread inside run(). loop_mutex_ guards only the queue and the loop's status, while mutex_
 * guards the records. Handlers and callbacks run with neither of these two locks held, because
 * they may call straight back into the shell.
 */
#include "platform/fake/fake_shell.h"

#include <cmath>
#include <future>

#include <fmt/core.h>

namespace nimbrel {

namespace {

// Cuts off the fraction instead of rounding: 333 at scale 1.25 is 416.25 and gives 416. The test
// is written as !(v > 0) so that NaN gives 0 too, like zero and negative sizes. Values beyond 32
// bits are clamped first, since converting an out-of-range double to an integer is undefined.
std::uint32_t to_physical(double logical, double scale) {
  const double v = std::trunc(logical * scale);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// The right and bottom edges are exclusive: with x 0 and width 1920, 1919 is inside and 1920
// belongs to a neighbour on the right. The sums are made in 64 bits so that a rectangle near the
// end of the 32-bit range cannot overflow.
bool contains(const Rect& r, PhysicalPosition p) {
  return p.x >= r.x && p.y >= r.y && static_cast<std::int64_t>(p.x) < static_cast<std::int64_t>(r.x) + r.width &&
         static_cast<std::int64_t>(p.y) < static_cast<std::int64_t>(r.y) + r.height;
}

}  // namespace

FakeShell::FakeShell(OpLog& log, FakeDesktop& desktop) : log_(log), desktop_(desktop) {}

FakeShell::~FakeShell() = default;

// ---- scripting -------------------------------------------------------------

void FakeShell::set_event_listener(std::function<void(const EmittedEvent&)> listener) {
  // emit_impl holds this same lock while it calls the listener, so replacing the listener waits
  // for a call in progress. For that reason a listener must not emit or replace itself.
  std::lock_guard order(event_order_);
  event_listener_ = std::move(listener);
}

std::vector<EmittedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void FakeShell::page_invoke(std::string label, std::string command, json args, Responder responder) {
  // The lambda is mutable so that the captured arguments can be moved on into the Invocation. Once
  // the loop has finished, post discards it and the command is not dispatched.
  post([this, label = std::move(label), command = std::move(command), args = std::move(args),
        responder = std::move(responder)]() mutable {
    dispatch_invoke(Invocation{std::move(label), std::move(command), std::move(args), std::move(responder)});
  });
}

void FakeShell::user_closes(std::string label) {
  post([this, label = std::move(label)] {
    // Checked when the work runs, not when it is posted, because earlier work in the queue may
    // have closed the window. If dispatch_window_event then returns true, the window stays as it
    // is.
    if (!has_window(label)) return;
    if (dispatch_window_event(label, WindowEvent{WindowEvent::Kind::close_requested, false})) return;
    {
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
    log_.record("window.destroyed", {{"label", label}});
    dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed, false});
  });
}

void FakeShell::user_clicks_tray(std::string item_id) {
  post([this, item_id = std::move(item_id)] { dispatch_tray_item(item_id); });
}

void FakeShell::user_presses_shortcut(std::string accelerator, ShortcutState state) {
  post([this, accelerator = std::move(accelerator), state] {
    // The handler is copied under the lock and called after its release. It can therefore register
    // or clear shortcuts itself, and the copy outlives a clear that happens meanwhile. An
    // accelerator that is unknown by the time the work runs is ignored.
    ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = shortcuts_.find(accelerator);
      if (it == shortcuts_.end()) return;
      handler = it->second;
    }
    handler(state);
  });
}

bool FakeShell::run_on_loop(std::function<void()> work) {
  // On the loop thread the work must run directly: queued, it would wait for the very thread that
  // is blocked on the future.
  if (on_loop_thread()) {
    work();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  {
    std::lock_guard lock(loop_mutex_);
    // Unlike post, this refuses work before run() has started, since the caller would block on a
    // queue that nobody empties. The test and the push share one lock, so the loop cannot be
    // marked finished between them.
    if (!running_ || finished_) return false;
    queue_.push_back([work = std::move(work), done] {
      work();
      done->set_value();
    });
  }
  loop_cv_.notify_all();
  future.wait();
  return true;
}

// Gives a snapshot that later requests do not change. It bypasses the failure script, so a test
// can inspect a window without setting off a scripted "window.query" failure.
std::optional<FakeShell::WindowState> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::optional<TraySpec> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> FakeShell::shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [accel, handler] : shortcuts_) out.push_back(accel);
  return out;
}

bool FakeShell::running() const {
  std::lock_guard lock(loop_mutex_);
  return running_ && !finished_;
}

std::size_t FakeShell::queued_work() const {
  std::lock_guard lock(loop_mutex_);
  return queue_.size();
}

// ---- loop ------------------------------------------------------------------

int FakeShell::run(std::function<void()> on_ready, std::function<void()> on_exit) {
  {
    // Set before on_ready so that on_loop_thread() is already true inside it. exit_status_ is left
    // alone: an exit requested earlier still ends the loop once the queue is empty.
    std::lock_guard lock(loop_mutex_);
    running_ = true;
    finished_ = false;
    loop_thread_ = std::this_thread::get_id();
  }
  if (on_ready) on_ready();
  int status = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop_mutex_);
      loop_cv_.wait(lock, [&] { return !queue_.empty() || exit_status_.has_value(); });
      // Both conditions are needed, so work posted while the queue drains runs too. With a and b
      // queued and request_exit(3) made, if a posts c, then a, b and c run before run() returns 3.
      if (exit_status_ && queue_.empty()) {
        status = *exit_status_;
        break;
      }
      // Work queued before the exit request still runs, in order.
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without loop_mutex_, because the work may call post, request_exit or on_loop_thread,
    // which take it.
    work();
  }
  // The loop still counts as running here, so on_exit sees on_loop_thread() as true. Work it posts
  // is accepted but dropped below without being run.
  if (on_exit) on_exit();
  // Declared outside the locked block so that the leftover closures are destroyed after
  // loop_mutex_ is released. Destroying what they captured could otherwise call post and deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(loop_mutex_);
    finished_ = true;
    loop_thread_ = {};
    dropped.swap(queue_);
  }
  return status;
}

void FakeShell::request_exit(int status) {
  log_.record("exit", {{"status", status}});
  {
    std::lock_guard lock(loop_mutex_);
    // The first status wins: request_exit(1) followed by request_exit(0) makes run() return 1,
    // though both requests are logged.
    if (!exit_status_) exit_status_ = status;
  }
  loop_cv_.notify_all();
}

void FakeShell::post(std::function<void()> work) {
  {
    std::lock_guard lock(loop_mutex_);
    // Work posted before run() stays queued and runs after on_ready; work posted after the end is
    // silently discarded.
    if (finished_) return;
    queue_.push_back(std::move(work));
  }
  loop_cv_.notify_all();
}

bool FakeShell::on_loop_thread() const {
  std::lock_guard lock(loop_mutex_);
  return running_ && !finished_ && loop_thread_ == std::this_thread::get_id();
}

// ---- windows ---------------------------------------------------------------

Result<FakeShell::WindowMap::iterator> FakeShell::find(std::string_view label, std::string_view op) {
  // The script is asked before the label is looked up, so a scripted failure applies even to an
  // unknown window. The returned iterator is good only while the caller keeps holding mutex_.
  if (auto why = failures_.take(op)) return fail(*why);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("There is no window labelled {}.", label));
  return it;
}

// The window's top left corner alone decides. A corner outside every monitor, such as x -50 beside
// a monitor starting at 0, falls back to the first monitor in the list, which need not be the
// primary one.
std::optional<Monitor> FakeShell::monitor_of(const WindowState& w) {
  auto all = desktop_.monitors();
  for (const auto& m : all) {
    if (contains(m.bounds, w.position)) return m;
  }
  if (!all.empty()) return all.front();
  return std::nullopt;
}

Result<void> FakeShell::create_window(const WindowSpec& spec) {
  if (auto why = failures_.take("window.create")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) {
      return fail(fmt::format("A window labelled {} already exists.", spec.label));
    }
    WindowState state;
    state.spec = spec;
    state.visible = spec.visible;
    // The counter is raised only after the duplicate check and is not lowered when a window
    // closes, so ids are not reused.
    state.native = 0x10000 + (++windows_created_);
    auto all = desktop_.monitors();
    const Monitor* primary = nullptr;
    for (const auto& m : all) {
      // If several monitors are marked primary, the last one counts; if none is, the first in the
      // list stands in. With no monitors at all the scale is 1.0.
      if (m.primary) primary = &m;
    }
    if (primary == nullptr && !all.empty()) primary = &all.front();
    const double scale = primary ? primary->scale_factor : 1.0;
    state.size = PhysicalSize{to_physical(spec.size.width, scale), to_physical(spec.size.height, scale)};
    // An explicit position wins over centring. Otherwise an 800 wide window centred on a 1920 wide
    // monitor at x 1920 lands at 1920 + 560 = 2480. The subtraction is signed and 64 bits wide, so
    // a 2000 wide window gets an offset of -40 instead of wrapping around.
    if (spec.position) {
      state.position = *spec.position;
    } else if (primary != nullptr && spec.center) {
      state.position = PhysicalPosition{
          primary->bounds.x + static_cast<std::int32_t>((static_cast<std::int64_t>(primary->bounds.width) - state.size.width) / 2),
          primary->bounds.y + static_cast<std::int32_t>((static_cast<std::int64_t>(primary->bounds.height) - state.size.height) / 2)};
    } else if (primary != nullptr) {
      state.position = PhysicalPosition{primary->bounds.x, primary->bounds.y};
    }
    state.focused = spec.visible && spec.focused && spec.focusable;
    windows_.emplace(spec.label, std::move(state));
  }
  log_.record("window.create", {{"label", spec.label}, {"url", spec.url}, {"visible", spec.visible}});
  // The page loads after the window exists, as with a real webview.
  post([this, label = spec.label] {
    // The window may be closed before the loop gets here, and then no page_loaded is sent.
    if (has_window(label)) dispatch_window_event(label, WindowEvent{WindowEvent::Kind::page_loaded, false});
  });
  return {};
}

// Takes mutex_ itself, so it must not be called by code that already holds it.
bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

Result<void> FakeShell::show_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.show");
    if (!it) return fail(it.error());
    WindowState& w = (*it)->second;
    // Holding a window back is not a failure: the request succeeds and is logged, but the window
    // stays hidden until set_transparent_windows(true) shows it.
    w.held_back = held_back_now(w);
    w.visible = !w.held_back;
  }
  log_.record("window.show", {{"label", std::string(label)}});
  return {};
}

// Clearing held_back cancels a show that is still waiting, so a compositor that starts later does
// not bring back a window hidden in the meantime.
Result<void> FakeShell::hide_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.hide");
    if (!it) return fail(it.error());
    (*it)->second.visible = false;
    (*it)->second.held_back = false;
    (*it)->second.focused = false;
  }
  log_.record("window.hide", {{"label", std::string(label)}});
  return {};
}

Result<void> FakeShell::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.close");
    if (!it) return fail(it.error());
    windows_.erase(*it);
  }
  log_.record("window.close", {{"label", std::string(label)}});
  // No close_requested is sent on this path, so handlers cannot refuse. The destroyed event is
  // queued even when the caller is on the loop thread, and it reaches handlers when the window is
  // already gone. The label is copied because the view may not live that long.
  post([this, label = std::string(label)] {
    dispatch_window_event(label, WindowEvent{WindowEvent::Kind::destroyed, false});
  });
  return {};
}

Result<void> FakeShell::focus_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.focus");
    if (!it) return fail(it.error());
    // Clears the focus everywhere first so that one window ends up focused. An unknown label has
    // already returned, leaving the old focus in place.
    for (auto& [l, w] : windows_) w.focused = false;
    (*it)->second.focused = true;
  }
  log_.record("window.focus", {{"label", std::string(label)}});
  return {};
}

Result<void> FakeShell::unminimize_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.unminimize");
    if (!it) return fail(it.error());
    (*it)->second.minimized = false;
  }
  log_.record("window.unminimize", {{"label", std::string(label)}});
  return {};
}

Result<void> FakeShell::center_window(std::string_view label) {
  // Copied out so that the log can give the resulting position after the lock is released. Without
  // monitors the position stays unchanged and is logged all the same.
  PhysicalPosition at;
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.center");
    if (!it) return fail(it.error());
    auto& w = (*it)->second;
    if (auto m = monitor_of(w)) {
      w.position = PhysicalPosition{
          m->bounds.x + static_cast<std::int32_t>((static_cast<std::int64_t>(m->bounds.width) - w.size.width) / 2),
          m->bounds.y + static_cast<std::int32_t>((static_cast<std::int64_t>(m->bounds.height) - w.size.height) / 2)};
    }
    at = w.position;
  }
  log_.record("window.center", {{"label", std::string(label)}, {"x", at.x}, {"y", at.y}});
  return {};
}

Result<void> FakeShell::set_window_size(std::string_view label, LogicalSize size) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.resize");
    if (!it) return fail(it.error());
    auto& w = (*it)->second;
    // The scale comes from the monitor the window is on now: 200 by 100 at 1.5 is stored as 300 by
    // 150, while the log keeps the logical size that was asked for.
    const double scale = monitor_of(w) ? monitor_of(w)->scale_factor : 1.0;
    w.size = PhysicalSize{to_physical(size.width, scale), to_physical(size.height, scale)};
  }
  log_.record("window.resize", {{"label", std::string(label)}, {"width", size.width}, {"height", size.height}});
  return {};
}

Result<void> FakeShell::set_window_position(std::string_view label, PhysicalPosition position) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.move");
    if (!it) return fail(it.error());
    (*it)->second.position = position;
  }
  log_.record("window.move", {{"label", std::string(label)}, {"x", position.x}, {"y", position.y}});
  return {};
}

void FakeShell::show_window_at(std::string_view label, Placement place, OnMapped mapped) {
  // place runs without mutex_, so it may query the shell. Each step's result is discarded, so a
  // scripted failure in one does not stop the next. An unknown label skips the steps, but the map
  // notice still follows.
  if (has_window(label)) {
    const auto at = place ? place(monitors()) : PhysicalPosition{};
    (void)set_window_position(label, at);
    (void)show_window(label);
    (void)focus_window(label);
  }
  if (!mapped) return;
  {
    std::lock_guard lock(mutex_);
    if (hold_map_notices_) {
      map_notices_.push_back(std::move(mapped));
      return;
    }
  }
  mapped();
}

void FakeShell::hold_map_notices() {
  std::lock_guard lock(mutex_);
  hold_map_notices_ = true;
}

void FakeShell::give_map_notices() {
  std::vector<OnMapped> notices;
  {
    std::lock_guard lock(mutex_);
    hold_map_notices_ = false;
    // The notices are taken out under the lock and called after it, in the order they arrived.
    // Holding is already off by then, so a notice that calls show_window_at gets its own notice at
    // once.
    notices.swap(map_notices_);
  }
  for (auto& notice : notices) notice();
}

Result<void> FakeShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  {
    std::lock_guard lock(mutex_);
    auto it = find(label, "window.ignore_cursor");
    if (!it) return fail(it.error());
    (*it)->second.spec.ignore_cursor_events = ignore;
  }
  log_.record("window.ignore_cursor", {{"label", std::string(label)}, {"ignore", ignore}});
  return {};
}

// The window queries share the operation name "window.query", so a failure scripted under it
// applies to whichever of them asks.
Result<PhysicalPosition> FakeShell::window_position(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return (*it)->second.position;
}

Result<PhysicalSize> FakeShell::window_size(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return (*it)->second.size;
}

Result<bool> FakeShell::window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return (*it)->second.visible;
}

Result<bool> FakeShell::window_minimized(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return (*it)->second.minimized;
}

Result<double> FakeShell::window_scale_factor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  auto m = monitor_of((*it)->second);
  return m ? m->scale_factor : 1.0;
}

Result<std::optional<Monitor>> FakeShell::window_monitor(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return monitor_of((*it)->second);
}

Result<std::optional<WindowId>> FakeShell::native_window(std::string_view label) {
  // Can be failed under two names: "window.native" for this call alone, and "window.query" through
  // find.
  if (auto why = failures_.take("window.native")) return fail(*why);
  std::lock_guard lock(mutex_);
  auto it = find(label, "window.query");
  if (!it) return fail(it.error());
  return std::optional<WindowId>((*it)->second.native);
}

std::vector<Monitor> FakeShell::monitors() { return desktop_.monitors(); }

// Gives nullopt when no monitor is marked primary, whereas create_window then falls back to the
// first one.
std::optional<Monitor> FakeShell::primary_monitor() {
  for (const auto& m : desktop_.monitors()) {
    if (m.primary) return m;
  }
  return std::nullopt;
}

void FakeShell::set_transparent_windows(bool available) {
  std::lock_guard lock(mutex_);
  transparent_windows_ = available;
  for (auto& [label, w] : windows_) {
    // Only windows that are both transparent and click-through are affected. A visible one turns
    // hidden and held back when the compositor stops, and visible again when it returns. One that
    // was hidden anyway has held_back false, so neither branch touches it.
    if (!w.spec.transparent || !w.spec.ignore_cursor_events) continue;
    if (!available && w.visible) {
      w.visible = false;
      w.held_back = true;
    } else if (available && w.held_back) {
      w.held_back = false;
      w.visible = true;
    }
  }
}

bool FakeShell::held_back_now(const WindowState& w) const {
  return w.spec.transparent && w.spec.ignore_cursor_events && !transparent_windows_;
}

bool FakeShell::transparent_windows() {
  std::lock_guard lock(mutex_);
  return transparent_windows_;
}

// ---- tray, shortcuts, events -----------------------------------------------

Result<void> FakeShell::set_tray(const TraySpec& spec) {
  if (auto why = failures_.take("tray.set")) return fail(*why);
  json items = json::array();
  for (const auto& item : spec.items) items.push_back({{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
  {
    std::lock_guard lock(mutex_);
    tray_ = spec;
  }
  log_.record("tray.set", {{"id", spec.id}, {"tooltip", spec.tooltip}, {"items", items}});
  return {};
}

Result<void> FakeShell::register_shortcut(std::string_view accelerator, ShortcutHandler handler) {
  // The name with the accelerator is tried first, so a test can fail one shortcut and let the
  // others register; the plain name covers them all.
  if (auto why = failures_.take(fmt::format("shortcut.register:{}", accelerator))) return fail(*why);
  if (auto why = failures_.take("shortcut.register")) return fail(*why);
  {
    std::lock_guard lock(mutex_);
    // A duplicate is refused and the earlier handler stays in place.
    if (shortcuts_.contains(accelerator)) {
      return fail(fmt::format("The shortcut {} is already registered.", accelerator));
    }
    shortcuts_.emplace(std::string(accelerator), std::move(handler));
  }
  log_.record("shortcut.register", {{"accelerator", std::string(accelerator)}});
  return {};
}

void FakeShell::unregister_all_shortcuts() {
  {
    std::lock_guard lock(mutex_);
    shortcuts_.clear();
  }
  log_.record("shortcut.unregister_all");
}

Result<void> FakeShell::emit_impl(std::string_view event, const json& payload, std::optional<std::string_view> to) {
  if (auto why = failures_.take("emit")) return fail(*why);
  EmittedEvent emitted{std::string(event), to ? std::optional<std::string>(std::string(*to)) : std::nullopt, payload};
  // Held across both the recording and the listener call, so that with several emitting threads
  // the listener sees events in the same order as events_. mutex_ is released in between, which
  // lets the listener read the shell's state.
  std::lock_guard order(event_order_);
  {
    std::lock_guard lock(mutex_);
    events_.push_back(emitted);
  }
  if (event_listener_) event_listener_(emitted);
  return {};
}

}  // namespace nimbrel
