/*
 * Turns one named tool call into input on the desktop and a reply for the model. Screenshots and
 * questions to the user take short paths of their own; other names are parsed into an action and
 * run as one step. The step first waits, tests, checks the budget and asks about risks, and an
 * answer from this part ends it before its input goes out. Then it acts and picks the reply from
 * the result. The run's epoch ties this together: the step keeps the one it started in, compares
 * it with the last screenshot's, and takes a later change as an interruption.
 */
#include "control/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/json_member.h"
#include "base/text.h"
#include "control/actions.h"
#include "control/desktop.h"
#include "control/safety.h"
#include "control/state.h"
#include "control/windows.h"
#include "core/app.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kStopped = "The user stopped the task. Do nothing more; reply with what was done.";
constexpr std::string_view kLookingCaption = "Looking at the screen";
constexpr std::string_view kQuestionMissing = "`question` is missing.";
constexpr std::string_view kSaidYes = "The user said yes.";
constexpr std::string_view kSaidNo = "The user said no.";
constexpr std::string_view kLookFirst = "Take a screenshot first.";
constexpr std::string_view kChangedSinceShot =
    "The user paused, so nothing was done. The screen may have changed; here it is now.";
constexpr std::string_view kUserShortcut = "That shortcut belongs to the user's own controls. It cannot be pressed.";
constexpr std::string_view kKeyboardOnSelf = "The keyboard is on Nimbrel itself. Click the app you want first.";
constexpr std::string_view kClickOnSelf = "That is Nimbrel itself. It cannot be clicked.";
// Put to the user as the title of the risk question, unlike the sentences around it, which go back
// to the model.
constexpr std::string_view kAgentRisky = "The agent marked this step as risky";
constexpr std::string_view kRefused = "The user said no. Do not try another way to do the same thing.";
constexpr std::string_view kKeyboardTaken =
    "Another window took the keyboard, so nothing was typed. Take a screenshot.";
constexpr std::string_view kPausedBeforeAct = "The user paused, so nothing was done. Here is the screen now.";
constexpr std::string_view kForegroundChanged =
    "Another window came forward while typing, so the rest was not typed. Take a screenshot.";
constexpr std::string_view kPartway =
    "The user paused partway through, so the action may be incomplete. Here is the screen now.";
constexpr std::string_view kDone = "Done. This is the screen now.";

// The cap for a whole run. At the cap the run ends without a question; below it, an exhausted
// budget asks the user first.
constexpr std::uint32_t kMostActions = 240;
constexpr std::uint32_t kActionsPerGrant = 60;

constexpr auto kBarMovePause = 250ms;
constexpr auto kRefocusPause = 250ms;
constexpr auto kBeforeFirstClick = 90ms;
constexpr auto kAfterClick = 70ms;
constexpr auto kDragHold = 100ms;
constexpr auto kAfterEnterOrTab = 80ms;
constexpr auto kAfterPiece = 12ms;

// An answer for an action that was not carried out.
ActionOutcome not_executed(ActionOutcome outcome) {
  outcome.executed = false;
  return outcome;
}

ActionOutcome stop_answer() { return ActionOutcome::error(std::string(kStopped)); }
ActionOutcome error_answer(std::string_view text) { return ActionOutcome::error(std::string(text)); }

std::string read_purpose(const json& args) {
  const auto value = member_or_null(args, "purpose");
  if (!value.is_string()) return {};
  return std::string(trim(value.get_ref<const std::string&>()));
}

// Only the JSON value true marks a step as risky.
bool marked_risky(const json& args) {
  const auto value = member_or_null(args, "risk");
  return value.is_boolean() && value.get<bool>();
}

// Ctrl+Alt with Space, N, P, Q or Y: the user's control hotkeys, whatever
// other modifiers come with them.
bool is_user_control_shortcut(const KeyCombo& combo) {
  if (!combo.has(KeyModifier::ctrl) || !combo.has(KeyModifier::alt)) return false;
  if (const auto* named = std::get_if<NamedKey>(&combo.key)) return *named == NamedKey::space;
  if (const auto* c = std::get_if<char32_t>(&combo.key)) return *c == U'n' || *c == U'p' || *c == U'q' || *c == U'y';
  return false;
}

// Floors instead of truncating, so -0.5 becomes -1 and positions left of or above the origin round
// the same way as the others. The limits are tested before the cast because casting a double
// outside the 32-bit range is undefined; NaN would slip through both comparisons and is caught
// first.
std::int32_t floor_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::floor(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// A failed read is (0, 0).
PhysicalPosition pointer_position(Desktop& desktop) {
  // The position only places the drawn effect of typing and key steps, so a failed read does not
  // change where input goes.
  const auto p = desktop.cursor_position();
  if (!p) return {0, 0};
  return {floor_i32(p->x), floor_i32(p->y)};
}

// No foreground window reads as 0, the same value `WindowFacts` uses for none, so the two can be
// compared directly.
WindowId foreground_handle(Desktop& desktop) { return desktop.foreground_window().value_or(0); }

// UTF-8 length of the character that starts with `lead`.
std::size_t char_length(unsigned char lead) {
  // The top bits of the lead byte give the length: 0xC3 masked with 0xE0 is 0xC0, so 2 bytes. A
  // stray continuation byte such as 0xA9 matches no pattern and counts as 1, which keeps the
  // typing loop moving forward.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// How long the screen is given to react before the answer's screenshot.
std::chrono::milliseconds settle_time(const ControlAction& action) {
  // One overload for each kind and no catch-all, so an action kind added to the variant has to be
  // given a time here. Waiting needs none, as the action itself was the pause.
  struct {
    std::chrono::milliseconds operator()(const ControlAction::Click&) const { return 400ms; }
    std::chrono::milliseconds operator()(const ControlAction::Move&) const { return 200ms; }
    std::chrono::milliseconds operator()(const ControlAction::Drag&) const { return 400ms; }
    std::chrono::milliseconds operator()(const ControlAction::Scroll&) const { return 200ms; }
    std::chrono::milliseconds operator()(const ControlAction::Type&) const { return 250ms; }
    std::chrono::milliseconds operator()(const ControlAction::Key&) const { return 400ms; }
    std::chrono::milliseconds operator()(const ControlAction::Wait&) const { return 0ms; }
  } visitor;
  return std::visit(visitor, action.kind);
}

struct ActDone {};
// `acted`: some of the action's own input (a click, a key, a character, a
// press) reached the desktop before the pause; a glide alone is not it.
struct ActInterrupted {
  bool acted = false;
};
struct ActFailed {
  std::string text;
};
using ActResult = std::variant<ActDone, ActInterrupted, ActFailed>;

// An interrupted glide counts as not acted. Move and the second half of a drag replace that with
// acted, because there the glide is part of the action's effect.
ActResult from_glide(GlideResult glide) {
  if (std::holds_alternative<GlideArrived>(glide)) return ActDone{};
  if (std::holds_alternative<GlideInterrupted>(glide)) return ActInterrupted{false};
  return ActFailed{std::get<GlideFailed>(std::move(glide)).text};
}

bool is_done(const ActResult& result) { return std::holds_alternative<ActDone>(result); }

// An answer ends the step; none lets it go on.
using Verdict = std::optional<ActionOutcome>;

struct BudgetCheck {
  Verdict answer;
  bool asked = false;  // a question was put, so the user may have changed windows
};

// One action from its first wait to its answer, with the working values it
// gathers on the way.
class ActionStep {
 public:
  // Holds references to the desktop, the run and the arguments, so all three must outlive the
  // step. An object serves one `run()` only: the mapped points are appended and not cleared.
  ActionStep(Desktop& desktop, EngineContext& run, const json& args, std::string purpose, ControlAction action)
      : desktop_(desktop), run_(run), args_(args), purpose_(std::move(purpose)), action_(std::move(action)) {}

  // Whatever ends the step before it acts (a stop, a pause, a refusal)
  // answers an action that was never carried out.
  ActionOutcome run() {
    if (auto before = until_acting()) return not_executed(std::move(*before));
    return answer(act());
  }

 private:
  Verdict until_acting() {
    // Blocks while the run is paused. The epoch it returns is the one that all later interruption
    // checks of this step compare against.
    const auto ready = wait_until_running(hub());
    if (!ready.running) return stop_answer();
    epoch_ = ready.epoch;

    // Coordinates are only meaningful against a picture from the current epoch. With the last shot
    // at epoch 3 and the run now at 4, the step does nothing and answers with a new screenshot,
    // which records epoch 4, so a repeated call gets past this test.
    const auto last_shot = run_.last_shot_epoch();
    if (!last_shot) return error_answer(kLookFirst);
    if (*last_shot != epoch_) return capture(epoch_, kChangedSinceShot);

    // The points come first because the bar is moved according to them, and the bar moves before
    // the windows are looked up, so that the tests see what lies under each point afterwards. All
    // refusals come before the budget, so a refused call spends no action.
    if (auto refused = map_targets()) return std::move(*refused);
    move_bar_out_of_the_way();
    foreground_ = window_info(desktop_, foreground_handle(desktop_));
    if (auto refused = test_key()) return std::move(*refused);
    if (auto refused = test_windows()) return std::move(*refused);
    // The agent's own mark is used only when the tests found no reason, so the user is shown the
    // more specific question.
    if (!risk_ && marked_risky(args_)) risk_ = std::string(kAgentRisky);

    auto budget = check_action_budget();
    if (budget.answer) return std::move(*budget.answer);
    // A note returned here ends the step with that text, before the caption changes or a risk
    // question is put.
    if (auto note = spend_action(hub())) return error_answer(*note);
    set_step_caption(hub(), purpose_.empty() ? describe_control_step(action_) : purpose_);

    if (risk_) {
      if (auto refused = ask_about_risk()) return std::move(*refused);
    } else if (budget.asked) {
      // The budget question gave the user time to bring another window
      // forward; keystrokes go only to the window that passed the tests.
      if (auto lost = keep_keyboard_target()) return std::move(*lost);
    }

    // The last gate before input. It catches a pause during the questions and sleeps above. The
    // screenshot is taken under the new epoch, not the step's old one; otherwise the next call
    // would be turned away as outdated.
    if (interrupted_since(run_, epoch_)) {
      const auto again = wait_until_running(hub());
      if (!again.running) return stop_answer();
      return capture(again.epoch, kPausedBeforeAct);
    }
    return std::nullopt;
  }

  ControlHub& hub() const { return run_.hub(); }
  void sleep(std::chrono::milliseconds duration) const { hub().clock().sleep_for(duration); }
  bool interrupted() const { return interrupted_since(run_, epoch_); }
  void effect(std::string_view kind, PhysicalPosition at) const { emit_control_effect(run_.bar(), kind, at.x, at.y); }
  bool is_keyboard_step() const {
    return std::holds_alternative<ControlAction::Type>(action_.kind) ||
           std::holds_alternative<ControlAction::Key>(action_.kind);
  }

  ActionOutcome capture(std::uint64_t epoch, std::string_view sentence) {
    return capture_for_model(desktop_, run_, epoch, std::string(sentence));
  }

  // Fills the target list that the pointer actions later read without checking its size: one point
  // for click, move and scroll, start and then end for a drag. Type, key and wait have no points
  // and leave it empty.
  Verdict map_targets() {
    std::vector<std::pair<std::int64_t, std::int64_t>> points;
    if (const auto* c = std::get_if<ControlAction::Click>(&action_.kind)) points = {{c->x, c->y}};
    if (const auto* m = std::get_if<ControlAction::Move>(&action_.kind)) points = {{m->x, m->y}};
    if (const auto* s = std::get_if<ControlAction::Scroll>(&action_.kind)) points = {{s->x, s->y}};
    if (const auto* d = std::get_if<ControlAction::Drag>(&action_.kind))
      points = {{d->from_x, d->from_y}, {d->to_x, d->to_y}};
    for (const auto& [x, y] : points) {
      auto on_screen = screenshot_to_screen(run_.monitor(), x, y);
      // A point that cannot be mapped ends the step before the bar moves or the pointer glides.
      if (!on_screen) return error_answer(on_screen.error());
      targets_.push_back(*on_screen);
    }
    return std::nullopt;
  }

  // Each point is tested against the bar where it stands after the moves
  // for the points before it.
  void move_bar_out_of_the_way() {
    const auto& bar = run_.bar();
    for (const auto& point : targets_) {
      if (!in_controlbar_zone(bar, point)) continue;
      // Flips the bar between its two places. The pause after placing it gives the window time to
      // move before the lookup of the windows under the points.
      bar.bar_at_bottom->exchange(!bar.bar_at_bottom->load());
      place_controlbar(bar);
      sleep(kBarMovePause);
    }
  }

  Verdict test_key() {
    const auto* key = std::get_if<ControlAction::Key>(&action_.kind);
    if (key == nullptr) return std::nullopt;
    if (is_user_control_shortcut(key->combo)) return error_answer(kUserShortcut);
    // May leave the reason empty. A risky foreground window found in the next test replaces the
    // key's reason, so a single question is put even when both apply.
    risk_ = describe_risky_key(key->combo, desktop_.platform_facts().logo_key);
    return std::nullopt;
  }

  Verdict test_windows() {
    // Keyboard steps are judged by the window in front, pointer steps by the window under each
    // point.
    if (is_keyboard_step()) {
      if (foreground_.own_process) return error_answer(kKeyboardOnSelf);
      if (const auto what = describe_risky_window(foreground_.class_name, foreground_.title))
        risk_ = fmt::format("Send keystrokes to {}", *what);
      return std::nullopt;
    }
    const auto* click = std::get_if<ControlAction::Click>(&action_.kind);
    // Clicks and drags are refused on the program's own windows; moving and scrolling over them
    // pass, since neither presses a button.
    const bool clicks = click != nullptr || std::holds_alternative<ControlAction::Drag>(action_.kind);
    for (const auto& point : targets_) {
      const auto window = window_at_point(desktop_, run_.skip_window().load(), point.x, point.y);
      if (clicks && window.own_process) return error_answer(kClickOnSelf);
      // A left click brings no question from the window under it. The other buttons do when that
      // window is a risky one, because they can paste text into it.
      if (click != nullptr && click->button != MouseButton::left) {
        if (const auto what = describe_risky_window(window.class_name, window.title))
          risk_ = fmt::format("Right or middle click in {}, which can paste into it", *what);
      }
    }
    return std::nullopt;
  }

  BudgetCheck check_action_budget() {
    // The default result has no answer and no question asked, so the step goes on without checking
    // the keyboard target again.
    if (!budget_exhausted(hub())) return {};
    const auto status = snapshot_control_status(hub());
    const auto taken = status.actions;
    if (taken >= kMostActions) {
      end_control_run(hub(), ControlPhase::stopped, fmt::format("Stopped after {} actions.", kMostActions));
      return {stop_answer(), false};
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(status.running_time(hub().clock().steady_now())).count();
    // Whole minutes, rounded down but at least 1: 45 seconds shows as 1 min, 150 seconds as 2 min.
    const auto minutes = std::max<std::int64_t>(seconds / 60, 1);
    // The offer does not pass the cap: with 200 actions taken it is min(40, 60) = 40, with 60
    // taken it is 60.
    const auto more = std::min(kMostActions - taken, kActionsPerGrant);
    const bool yes =
        ask_and_wait(hub(), fmt::format("It has taken {} actions over {} min. Keep going?", taken, minutes),
                     fmt::format("Allow {} more actions. If it is not finished then, you will be asked again.", more));
    // A yes counts only if the run has not ended while the question was open.
    if (yes && !is_final(current_phase(hub()))) {
      grant_more_actions(hub());
      return {std::nullopt, true};
    }
    end_control_run(hub(), ControlPhase::stopped, fmt::format("Stopped after {} actions, as you chose.", taken));
    return {stop_answer(), true};
  }

  Verdict ask_about_risk() {
    // Shows where the action would land while the user decides; for a drag this is the starting
    // point.
    if (!targets_.empty()) effect("aim", targets_.front());
    std::string detail = describe_control_step(action_);
    if (!purpose_.empty()) detail = fmt::format("{}\n{}", detail, purpose_);
    // With automatic approval no question is put, but a run that has ended still stops the step.
    if (snapshot_control_status(hub()).auto_allow) {
      if (is_final(current_phase(hub()))) return stop_answer();
    } else {
      const bool yes = ask_and_wait(hub(), *risk_, detail);
      // Looked at before the answer, so that a run ended during the question is reported as
      // stopped and not as a refusal.
      if (is_final(current_phase(hub()))) return stop_answer();
      if (!yes) return error_answer(kRefused);
    }
    // The returned epoch is dropped on purpose of the later gate: the step keeps its old one, so
    // an epoch that changed during the question still counts as an interruption there.
    if (!wait_until_running(hub()).running) return stop_answer();
    return keep_keyboard_target();
  }

  // Keys and text go only to the window that was in front at the tests: a
  // window that came forward meanwhile is sent back once, and if it stays
  // the step ends without input.
  Verdict keep_keyboard_target() {
    if (!is_keyboard_step()) return std::nullopt;
    // Compares window handles, not titles, so a title that changes in the same window does not
    // matter.
    if (foreground_handle(desktop_) == foreground_.hwnd) return std::nullopt;
    bring_to_front(desktop_, foreground_);
    sleep(kRefocusPause);
    // Only this second reading decides; whether the request to come forward worked is not known
    // otherwise.
    if (foreground_handle(desktop_) != foreground_.hwnd) return error_answer(kKeyboardTaken);
    return std::nullopt;
  }

  ActResult act() {
    // Picks the `act_on` overload for the action's kind. The pointer overloads rely on the points
    // mapped before the step started acting.
    return std::visit([this](const auto& action) { return act_on(action); }, action_.kind);
  }

  ActResult glide(PhysicalPosition to) { return from_glide(glide_pointer(desktop_, run_, to.x, to.y, epoch_)); }

  ActResult act_on(const ControlAction::Click& click) {
    const auto point = targets_.front();
    if (auto arrived = glide(point); !is_done(arrived)) return arrived;
    sleep(kBeforeFirstClick);
    for (std::uint32_t i = 0; i < click.count; ++i) {
      // Checked before each click. A pause ahead of the first one means nothing was clicked; with
      // a count of 2, a pause ahead of the second has i = 1 and counts as acted.
      if (interrupted()) return ActInterrupted{i > 0};
      effect("click", point);
      if (auto clicked = mouse_button(desktop_, click.button, Press::click); !clicked) return ActFailed{clicked.error()};
      sleep(kAfterClick);
    }
    return ActDone{};
  }

  // The glide is the move itself: a part of it is done.
  ActResult act_on(const ControlAction::Move&) {
    auto moved = glide(targets_.front());
    if (std::holds_alternative<ActInterrupted>(moved)) return ActInterrupted{true};
    return moved;
  }

  ActResult act_on(const ControlAction::Drag&) {
    if (auto arrived = glide(targets_[0]); !is_done(arrived)) return arrived;
    // The last chance to stop with nothing pressed. From the press on, a pause leaves a drag that
    // was partly carried out.
    if (interrupted()) return ActInterrupted{false};
    if (auto pressed = mouse_button(desktop_, MouseButton::left, Press::down); !pressed) return ActFailed{pressed.error()};
    sleep(kDragHold);
    auto second = glide(targets_[1]);
    // The button never stays held, whatever the second glide gave.
    if (auto released = mouse_button(desktop_, MouseButton::left, Press::up); !released)
      return ActFailed{released.error()};
    if (std::holds_alternative<ActInterrupted>(second)) return ActInterrupted{true};
    return second;
  }

  ActResult act_on(const ControlAction::Scroll& scroll) {
    const auto point = targets_.front();
    if (auto arrived = glide(point); !is_done(arrived)) return arrived;
    effect("scroll", point);
    // The wheel input is one call, so the only interruption this action can report comes from the
    // glide, before any scrolling, and counts as not carried out.
    if (auto turned = scroll_wheel(desktop_, scroll.vertical, scroll.horizontal); !turned)
      return ActFailed{turned.error()};
    return ActDone{};
  }

  // Character by character, so that a pause or another window coming
  // forward stops the typing at once. Line feeds and tabs are keys.
  ActResult act_on(const ControlAction::Type& type) {
    effect("type", pointer_position(desktop_));
    // The window in front at the start is the reference for the whole text, and each piece is sent
    // only while it is still in front. Empty text skips the loop and counts as done.
    const auto typing_into = foreground_handle(desktop_);
    const std::string_view text = type.text;
    for (std::size_t at = 0; at < text.size();) {
      // Cut to what is left, so a character broken off at the end stays inside the text: a 3-byte
      // lead with 1 byte left gives 1. For the bytes C3 A9 0A the pieces are 2 bytes and then 1,
      // the line feed as a key.
      const auto length = std::min(char_length(static_cast<unsigned char>(text[at])), text.size() - at);
      const auto piece = text.substr(at, length);
      at += length;
      // The position has already moved past this piece, so it exceeds the piece's length only if
      // an earlier piece was sent. For "ab", a pause before "a" compares 1 > 1 and before "b" 2 >
      // 1.
      if (interrupted()) return ActInterrupted{at > length};
      if (foreground_handle(desktop_) != typing_into) return ActFailed{std::string(kForegroundChanged)};
      if (piece == "\n" || piece == "\t") {
        const KeyCombo key{{}, piece == "\n" ? NamedKey::enter : NamedKey::tab};
        if (auto pressed = press_key_combo(desktop_, key); !pressed) return ActFailed{pressed.error()};
        // Comes on top of the pause after each piece, so Enter and Tab are followed by 92 ms in
        // all.
        sleep(kAfterEnterOrTab);
      } else if (auto typed = type_text(desktop_, piece); !typed) {
        return ActFailed{typed.error()};
      }
      sleep(kAfterPiece);
    }
    sleep(kAfterPiece);
    return ActDone{};
  }

  ActResult act_on(const ControlAction::Key& key) {
    effect("key", pointer_position(desktop_));
    if (interrupted()) return ActInterrupted{false};
    if (auto pressed = press_key_combo(desktop_, key.combo); !pressed) return ActFailed{pressed.error()};
    return ActDone{};
  }

  ActResult act_on(const ControlAction::Wait& wait) {
    Clock& clock = hub().clock();
    clock.sleep_until(clock.deadline_after(std::chrono::duration<double>(wait.seconds)));
    // The waiting time has passed by now, so a pause counts as partway and not as an action that
    // was not carried out.
    if (interrupted()) return ActInterrupted{true};
    return ActDone{};
  }

  // An action paused before any of its own input went out was never carried
  // out, whatever the user does next.
  ActionOutcome answer(const ActResult& result) {
    const auto* paused = std::get_if<ActInterrupted>(&result);
    // Only a pause without own input is marked this way; failures keep their outcome as it is,
    // since some input may have gone out before them.
    if (paused != nullptr && !paused->acted) return not_executed(answer_after(result));
    return answer_after(result);
  }

  ActionOutcome answer_after(const ActResult& result) {
    // A failure is answered with its text alone, without settling, waiting for the run or taking a
    // screenshot.
    if (const auto* failed = std::get_if<ActFailed>(&result)) return error_answer(failed->text);
    const bool done = is_done(result);
    if (done) {
      if (const auto settle = settle_time(action_); settle > 0ms) sleep(settle);
    }
    // A pause during or before the settling holds the answer back until the user resumes. The shot
    // then carries the current epoch, so the next action can rely on it.
    const auto ready = wait_until_running(hub());
    if (!ready.running) return stop_answer();
    return capture(ready.epoch, done ? kDone : kPartway);
  }

  Desktop& desktop_;
  EngineContext& run_;
  const json& args_;
  const std::string purpose_;
  const ControlAction action_;
  // Set once at the start and kept, also when later waits return a newer one.
  std::uint64_t epoch_ = 0;
  std::vector<PhysicalPosition> targets_;  // screen pixels, in the action's order
  // The window in front when the tests ran; keyboard steps are held to it until they act.
  WindowFacts foreground_;
  std::optional<std::string> risk_;  // the question to put before acting
};

// Spends no action from the budget. The shot records the current epoch, which is what lets a
// following action pass the look-first test.
ActionOutcome take_screenshot(Desktop& desktop, EngineContext& run, const std::string& purpose) {
  const auto ready = wait_until_running(run.hub());
  if (!ready.running) return not_executed(stop_answer());
  set_step_caption(run.hub(), purpose.empty() ? kLookingCaption : std::string_view(purpose));
  return capture_for_model(desktop, run, ready.epoch, std::nullopt);
}

ActionOutcome ask_user(EngineContext& run, const json& args) {
  const auto question = member_or_null(args, "question");
  // An empty question is treated like a missing one, and the user is not disturbed.
  if (!question.is_string() || question.get_ref<const std::string&>().empty()) return error_answer(kQuestionMissing);
  const bool yes = ask_and_wait(run.hub(), question.get<std::string>(), "");
  // A run that ended while the question was open takes precedence over the yes or no.
  if (is_final(current_phase(run.hub()))) return stop_answer();
  return text_outcome(yes ? kSaidYes : kSaidNo);
}

// Logical pixels times the scale factor, truncated toward zero.
std::int64_t scaled(double logical, double scale) { return static_cast<std::int64_t>(std::trunc(logical * scale)); }

}  // namespace

// Chooses the path by name. The screenshot and the question bypass the step's tests and budget;
// any other name goes to the parser, whose error becomes an answer marked as not executed. The
// step runs to its end inside this call, so its reference to the arguments stays valid.
ActionOutcome execute_control_action(Desktop& desktop, EngineContext& run, std::string_view name, const json& args) {
  std::string purpose = read_purpose(args);
  if (name == "screenshot") return take_screenshot(desktop, run, purpose);
  if (name == "ask_user") return ask_user(run, args);
  auto action = parse_control_action(name, args);
  if (!action) return not_executed(error_answer(action.error()));
  return ActionStep(desktop, run, args, std::move(purpose), std::move(*action)).run();
}

// Widens the bar's rectangle on all sides, with the left and top edges included and the right and
// bottom ones not. At scale 1.5 the margin is 36 pixels, so a bar at x 100 with width 400 covers
// 64 up to 535. The sums use 64 bits, so adding size and margin cannot overflow 32-bit
// coordinates.
bool in_controlbar_zone(const BarLayout& bar, PhysicalPosition point) {
  const auto rect = controlbar_bounds(bar);
  const auto margin = scaled(24, bar.scale_factor);
  const std::int64_t left = rect.x;
  const std::int64_t top = rect.y;
  return left - margin <= point.x && point.x < left + rect.width + margin && top - margin <= point.y &&
         point.y < top + rect.height + margin;
}

}  // namespace nimbrel
