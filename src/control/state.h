#pragma once
// The status of one computer-control run and every change that may be made
// to it. One `ControlHub` per run holds the `ControlStatus` in a watch
// channel: each transition tests and changes the status in one step under the
// hub's write lock, publishes a new version when it was accepted and wakes
// every waiter; a refused transition changes and publishes nothing and
// answers false. The question lock puts the run's questions one at a time.
//
// `ControlState` is the application's managed state: the slot of the current
// run, reached by the control commands.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/fifo_mutex.h"
#include "runtime/watch.h"

namespace nimbrel {

struct ControlRun;

// Ordered; the three last values are final.
enum class ControlPhase : std::uint8_t { countdown = 0, running, paused, asking, done, failed, stopped };

inline bool is_final(ControlPhase phase) { return phase >= ControlPhase::done; }
// "countdown", "running", ..., "stopped".
std::string_view control_phase_name(ControlPhase phase);

struct ControlQuestion {
  std::uint64_t id = 0;
  std::string title;
  std::string detail;  // already cut by cut_long_text
  bool operator==(const ControlQuestion&) const = default;
};

enum class ControlAnswer : std::uint8_t { none, yes, no };

struct ControlStatus {
  using Instant = Clock::SteadyTime;
  using Duration = std::chrono::steady_clock::duration;

  // Written as the first nine keys of the status views, in this order.
  ControlPhase phase = ControlPhase::countdown;
  std::uint64_t epoch = 0;
  std::uint32_t countdown = 0;
  std::string caption;
  std::string note;
  std::uint32_t actions = 0;
  std::uint32_t limit = 60;
  std::optional<ControlQuestion> question;
  bool auto_allow = false;  // "auto"

  // Never written.
  ControlAnswer answer = ControlAnswer::none;
  std::uint64_t question_counter = 0;
  std::optional<Instant> running_since;
  Duration running_total{};
  Duration time_allowance = std::chrono::seconds(600);
  Instant resume_deadline{};

  // Finished running intervals plus the open one, if any.
  Duration running_time(Instant now) const;
};

// The nine written fields in field order.
nlohmann::ordered_json control_status_json(const ControlStatus& status);

class ControlHub {
 public:
  ControlHub(std::uint32_t countdown, Clock& clock);
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  ControlStatus snapshot() const { return sender_.borrow(); }
  WatchReceiver<ControlStatus> subscribe() const { return sender_.subscribe(); }
  Clock& clock() const { return clock_; }
  FifoMutex& question_lock() { return question_lock_; }

  // Tests and changes a copy of the status under the write lock; publishes it
  // only when `change` answers true. `change` must not block.
  template <class F>
  bool update(F&& change) {
    std::lock_guard guard(write_mutex_);
    ControlStatus next = sender_.borrow();
    if (!std::forward<F>(change)(next)) return false;
    sender_.send(std::move(next));
    return true;
  }

 private:
  Clock& clock_;
  std::mutex write_mutex_;
  WatchSender<ControlStatus> sender_;
  FifoMutex question_lock_;
};

// The application's slot for the current run.
class ControlState {
 public:
  void store(std::shared_ptr<ControlRun> run);
  std::shared_ptr<ControlRun> take();

 private:
  friend std::shared_ptr<ControlRun> current_control_run(const ControlState& state);
  mutable std::mutex mutex_;
  std::shared_ptr<ControlRun> run_;
};

std::shared_ptr<ControlRun> current_control_run(const ControlState& state);

// The run start passes countdown 0. `clock` times the running clock, the
// resume delay and the question time-out.
std::shared_ptr<ControlHub> new_control_status(std::uint32_t countdown, Clock& clock = real_clock());

ControlStatus snapshot_control_status(const ControlHub& hub);
ControlPhase current_phase(const ControlHub& hub);

bool begin_control_run(ControlHub& hub);
bool pause_control_run(ControlHub& hub, std::string reason);
bool resume_control_run(ControlHub& hub);
void toggle_pause(ControlHub& hub);
// The new question's id, or none when the run is not running.
std::optional<std::uint64_t> open_question(ControlHub& hub, std::string title, std::string_view detail);
bool answer_question(ControlHub& hub, std::uint64_t id, bool allow, bool rest);
bool end_control_run(ControlHub& hub, ControlPhase final_phase, std::string note);
bool set_caption(ControlHub& hub, std::string caption);
bool set_step_caption(ControlHub& hub, std::string_view text);
bool grant_more_actions(ControlHub& hub);
bool set_auto(ControlHub& hub);

bool budget_exhausted(const ControlHub& hub);
// None when the action may go ahead (and was counted); otherwise the note
// with which the run was just ended as stopped.
std::optional<std::string> spend_action(ControlHub& hub);
// Ends the run as stopped once its running time reaches the allowance plus 120 s.
void enforce_time_limit(ControlHub& hub);

// At most 6000 characters, with a closing mark saying how many were left out.
std::string cut_long_text(std::string_view text);

struct RunningWait {
  bool running = false;  // false: the run ended (or the wait was cancelled)
  std::uint64_t epoch = 0;
};

// Blocks until the run is running and at least 700 ms have passed since it
// last became running; ended when the run is final, the hub is gone or
// `token` is stopped.
RunningWait wait_until_running(const ControlHub& hub, std::stop_token token = {});

// Puts one question to the user and blocks for the answer: yes only when the
// user allowed it and the run is not final. Questions wait their turn; an
// unanswered one is answered no after 120 s, and so is one whose waiter is
// cancelled, so the run never stays stuck in "asking".
bool ask_and_wait(ControlHub& hub, std::string title, std::string_view detail, std::stop_token token = {});

}  // namespace nimbrel
