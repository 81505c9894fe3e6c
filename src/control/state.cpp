/*
 * Moves a control run through its phases, keeps its action and time budget, and lets threads block
 * until it may act or a question is answered. Running time is booked in intervals: entering
 * running opens one and leaving it closes it, so pauses and questions cost no allowance. The epoch
 * rises when a run is paused or ended, and `wait_until_running` returns it so that a caller can
 * tell whether either has happened since. `ask_and_wait` joins the pieces: it takes the question
 * lock, waits for running, opens the question and blocks until the phase leaves asking.
 */
#include "control/state.h"

#include <fmt/format.h>

#include "base/text.h"
#include "control/records.h"

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

constexpr auto kResumeDelay = 700ms;
constexpr auto kQuestionTimeout = std::chrono::seconds(120);
constexpr auto kHardStopGrace = std::chrono::seconds(120);
constexpr auto kAllowanceStep = std::chrono::seconds(600);
constexpr std::uint32_t kLimitStep = 60;
constexpr std::uint32_t kLimitMax = 240;
constexpr std::size_t kDetailMax = 6000;
constexpr std::size_t kStepCaptionMax = 140;

// Clearing `running_since` makes a second call harmless: the interval is added to the total only
// once.
void stop_clock(ControlStatus& s, ControlStatus::Instant now) {
  if (s.running_since) {
    s.running_total += now - *s.running_since;
    s.running_since.reset();
  }
}

// Every phase change but a pause and a question goes through here.
void set_phase(ControlStatus& s, ControlPhase phase, ControlStatus::Instant now) {
  // Closing the old interval first matters even from running to a final phase, or the last stretch
  // would keep growing after the end.
  stop_clock(s, now);
  if (phase == ControlPhase::running) {
    s.running_since = now;
    s.resume_deadline = now + kResumeDelay;
  }
  s.phase = phase;
}

// Whole minutes, rounded down: 600 s and 659 s both read as 10.
std::string stopped_after_minutes(ControlStatus::Duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return fmt::format("Stopped after {} minutes.", seconds / 60);
}

// Rounding up keeps a wait from ending just short of its deadline: 0.4 ms left becomes 1 ms, where
// truncation would give 0 and make the loop spin.
std::chrono::milliseconds ceil_ms(ControlStatus::Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

std::string_view control_phase_name(ControlPhase phase) {
  switch (phase) {
    case ControlPhase::countdown: return "countdown";
    case ControlPhase::running: return "running";
    case ControlPhase::paused: return "paused";
    case ControlPhase::asking: return "asking";
    case ControlPhase::done: return "done";
    case ControlPhase::failed: return "failed";
    case ControlPhase::stopped: return "stopped";
  }
  return "stopped";
}

ControlStatus::Duration ControlStatus::running_time(Instant now) const {
  auto total = running_total;
  // `now` may have been read just before another thread started the interval; the comparison keeps
  // such a reading from subtracting time.
  if (running_since && now > *running_since) total += now - *running_since;
  return total;
}

nlohmann::ordered_json control_status_json(const ControlStatus& s) {
  nlohmann::ordered_json out;
  out["phase"] = std::string(control_phase_name(s.phase));
  out["epoch"] = s.epoch;
  out["countdown"] = s.countdown;
  out["caption"] = s.caption;
  out["note"] = s.note;
  out["actions"] = s.actions;
  out["limit"] = s.limit;
  if (s.question) {
    nlohmann::ordered_json q;
    q["id"] = s.question->id;
    q["title"] = s.question->title;
    q["detail"] = s.question->detail;
    out["question"] = std::move(q);
  } else {
    // The key is written as null so that it is present in every view.
    out["question"] = nullptr;
  }
  out["auto"] = s.auto_allow;
  return out;
}

ControlHub::ControlHub(std::uint32_t countdown, Clock& clock) : clock_(clock) {
  ControlStatus initial;
  initial.countdown = countdown;
  initial.resume_deadline = clock.steady_now();
  sender_ = make_watch(std::move(initial)).first;
}

void ControlState::store(std::shared_ptr<ControlRun> run) {
  std::lock_guard guard(mutex_);
  run_ = std::move(run);
}

std::shared_ptr<ControlRun> ControlState::take() {
  std::lock_guard guard(mutex_);
  // Leaves the slot empty, so of two callers only one gets the run.
  return std::exchange(run_, nullptr);
}

std::shared_ptr<ControlRun> current_control_run(const ControlState& state) {
  std::lock_guard guard(state.mutex_);
  // The returned copy shares ownership, so the run outlives a later `store` or `take` for as long
  // as the caller holds it.
  return state.run_;
}

std::shared_ptr<ControlHub> new_control_status(std::uint32_t countdown, Clock& clock) {
  return std::make_shared<ControlHub>(countdown, clock);
}

ControlStatus snapshot_control_status(const ControlHub& hub) { return hub.snapshot(); }

ControlPhase current_phase(const ControlHub& hub) { return hub.snapshot().phase; }

bool begin_control_run(ControlHub& hub) {
  const auto now = hub.clock().steady_now();
  return hub.update([&](ControlStatus& s) {
    if (s.phase != ControlPhase::countdown) return false;
    set_phase(s, ControlPhase::running, now);
    return true;
  });
}

bool pause_control_run(ControlHub& hub, std::string reason) {
  const auto now = hub.clock().steady_now();
  return hub.update([&](ControlStatus& s) {
    if (s.phase != ControlPhase::running) return false;
    // Done without `set_phase` because the epoch must rise too, which marks work begun before the
    // pause as outdated.
    stop_clock(s, now);
    s.phase = ControlPhase::paused;
    ++s.epoch;
    s.note = std::move(reason);
    return true;
  });
}

bool resume_control_run(ControlHub& hub) {
  const auto now = hub.clock().steady_now();
  return hub.update([&](ControlStatus& s) {
    if (s.phase != ControlPhase::paused) return false;
    // Opens a new running interval and a new 700 ms delay, so waiters do not act at the instant of
    // resuming.
    set_phase(s, ControlPhase::running, now);
    s.note.clear();
    return true;
  });
}

void toggle_pause(ControlHub& hub) {
  // The phase is read outside the write lock, but each transition tests it again, so a change in
  // between only leads to a refusal. Asking and final phases ignore the toggle.
  switch (current_phase(hub)) {
    case ControlPhase::countdown: begin_control_run(hub); break;
    case ControlPhase::running: pause_control_run(hub, "Paused"); break;
    case ControlPhase::paused: resume_control_run(hub); break;
    default: break;
  }
}

std::optional<std::uint64_t> open_question(ControlHub& hub, std::string title, std::string_view detail) {
  const auto now = hub.clock().steady_now();
  std::string cut = cut_long_text(detail);
  std::optional<std::uint64_t> id;
  hub.update([&](ControlStatus& s) {
    if (s.phase != ControlPhase::running) return false;
    // Ids start at 1 and are not reused within a run, so a late answer to an earlier question
    // cannot match this one.
    ++s.question_counter;
    stop_clock(s, now);
    // Forgets the previous answer; otherwise an old yes could be read as the reply to this
    // question.
    s.answer = ControlAnswer::none;
    s.phase = ControlPhase::asking;
    s.question = ControlQuestion{s.question_counter, std::move(title), std::move(cut)};
    id = s.question_counter;
    return true;
  });
  return id;
}

bool answer_question(ControlHub& hub, std::uint64_t id, bool allow, bool rest) {
  const auto now = hub.clock().steady_now();
  return hub.update([&](ControlStatus& s) {
    if (s.phase != ControlPhase::asking || !s.question || s.question->id != id) return false;
    s.answer = allow ? ControlAnswer::yes : ControlAnswer::no;
    // `rest` counts only together with a yes; a refusal leaves `auto_allow` as it was.
    if (allow && rest) s.auto_allow = true;
    s.question.reset();
    set_phase(s, ControlPhase::running, now);
    return true;
  });
}

bool end_control_run(ControlHub& hub, ControlPhase final_phase, std::string note) {
  // Only a final phase ends a run; anything else would reopen it.
  if (!is_final(final_phase)) return false;
  const auto now = hub.clock().steady_now();
  return hub.update([&](ControlStatus& s) {
    // The first end wins: a later one is refused and cannot replace the note or the final phase.
    if (is_final(s.phase)) return false;
    set_phase(s, final_phase, now);
    ++s.epoch;
    s.question.reset();
    s.note = std::move(note);
    return true;
  });
}

bool set_caption(ControlHub& hub, std::string caption) {
  return hub.update([&](ControlStatus& s) {
    s.caption = std::move(caption);
    return true;
  });
}

bool set_step_caption(ControlHub& hub, std::string_view text) {
  return set_caption(hub, std::string(take_chars(text, kStepCaptionMax)));
}

bool grant_more_actions(ControlHub& hub) {
  return hub.update([](ControlStatus& s) {
    // From the starting 60, three grants reach the cap of 240 and further ones add no actions. The
    // time allowance grows by 600 s on each grant, without a cap.
    s.limit = std::min(s.limit + kLimitStep, kLimitMax);
    s.time_allowance += kAllowanceStep;
    return true;
  });
}

bool set_auto(ControlHub& hub) {
  return hub.update([](ControlStatus& s) {
    // Later than the countdown, only a yes with `rest` in `answer_question` can switch this on.
    if (s.phase != ControlPhase::countdown || s.auto_allow) return false;
    s.auto_allow = true;
    return true;
  });
}

bool budget_exhausted(const ControlHub& hub) {
  const auto s = hub.snapshot();
  return s.actions >= s.limit || s.running_time(hub.clock().steady_now()) >= s.time_allowance;
}

std::optional<std::string> spend_action(ControlHub& hub) {
  const auto s = hub.snapshot();
  // Actions are tested before time, so when both are used up the note names the actions. With a
  // limit of 60, the sixtieth action passes and the next call ends the run.
  if (s.actions >= s.limit) {
    auto note = fmt::format("Stopped after {} actions.", s.limit);
    end_control_run(hub, ControlPhase::stopped, note);
    return note;
  }
  if (s.running_time(hub.clock().steady_now()) >= s.time_allowance) {
    auto note = stopped_after_minutes(s.time_allowance);
    end_control_run(hub, ControlPhase::stopped, note);
    return note;
  }
  hub.update([](ControlStatus& st) {
    ++st.actions;
    return true;
  });
  return std::nullopt;
}

void enforce_time_limit(ControlHub& hub) {
  const auto s = hub.snapshot();
  const auto running = s.running_time(hub.clock().steady_now());
  // The grace lets a step under way finish, as `spend_action` already stops new ones at the
  // allowance. With 600 s allowed, the run ends at 720 s, and the note gives the time really run,
  // 12 minutes.
  if (running < s.time_allowance + kHardStopGrace) return;
  end_control_run(hub, ControlPhase::stopped, stopped_after_minutes(running));
}

std::string cut_long_text(std::string_view text) {
  const auto count = count_chars(text);
  if (count <= kDetailMax) return std::string(text);
  // The mark comes on top of the 6000 characters: a text of 6100 keeps 6000 and reports 100 more.
  return fmt::format("{}\n\n[Cut here: {} more characters are not shown.]", take_chars(text, kDetailMax),
                     count - kDetailMax);
}

RunningWait wait_until_running(const ControlHub& hub, std::stop_token token) {
  auto receiver = hub.subscribe();
  Clock& clock = hub.clock();
  while (true) {
    const auto s = receiver.borrow_and_update();
    if (is_final(s.phase)) return {};
    Result<void> woke;
    if (s.phase == ControlPhase::running) {
      const auto now = clock.steady_now();
      if (now >= s.resume_deadline) return {true, s.epoch};
      woke = receiver.changed_for(ceil_ms(s.resume_deadline - now), token, clock);
      // A time-out here only means the delay is over. The status is read again before answering,
      // since the run may have been paused meanwhile.
      if (!woke && woke.error() == "timed out") continue;
    } else {
      woke = receiver.changed(token);
    }
    if (!woke) return {};  // closed or cancelled
  }
}

bool ask_and_wait(ControlHub& hub, std::string title, std::string_view detail, std::stop_token token) {
  // Held until return, so another `ask_and_wait` cannot reset `answer` before it is read below.
  auto guard = FifoGuard::acquire(hub.question_lock(), token);
  if (!guard) return false;
  if (!wait_until_running(hub, token).running) return false;
  const auto id = open_question(hub, std::move(title), detail);
  // The run can be paused between the wait and this call; the question is then not shown and
  // counts as a no.
  if (!id) return false;

  Clock& clock = hub.clock();
  // Counted from the opening of the question, so time spent queued behind other questions does not
  // shorten it.
  const auto deadline = clock.steady_now() + kQuestionTimeout;
  auto receiver = hub.subscribe();
  while (true) {
    const auto s = receiver.borrow_and_update();
    if (s.phase != ControlPhase::asking) break;
    const auto now = clock.steady_now();
    if (now >= deadline) {
      // If the user answers at the same moment, this call is refused and the user's answer stands.
      answer_question(hub, *id, false, false);
      break;
    }
    auto woke = receiver.changed_for(ceil_ms(deadline - now), token, clock);
    if (!woke && woke.error() != "timed out") {
      // Abandoned: take the question back so the run does not stay asking.
      answer_question(hub, *id, false, false);
      break;
    }
  }
  const auto s = hub.snapshot();
  // A yes still holds if the run was paused right after it, but not if the run has ended.
  return !is_final(s.phase) && s.answer == ControlAnswer::yes;
}

}  // namespace nimbrel
