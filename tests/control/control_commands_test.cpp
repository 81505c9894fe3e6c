// The control commands and hotkeys on the fake shell: each command against
// each phase, without a run and from the wrong window; the hotkeys'
// registration with its fallback and stderr line, and press against release.
#include "control/commands.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "control/windows.h"
#include "core/app.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/op_log.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Fixture that puts the commands on an App over the fake shell, with the current run in a
// ControlState slot. The log, desktop and shell are declared in the order in which they refer to
// each other, and everything App refers to comes before it, so destruction in reverse order never
// leaves a reference to a dead object.
struct ControlCommands : ::testing::Test {
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{1, 2, 1s}};
  App app{shell, desktop, runtime, clock};
  std::shared_ptr<ControlState> state = std::make_shared<ControlState>();
  std::shared_ptr<ControlRun> run;
  std::thread loop;

  ControlCommands() {
    // The commands get nothing but an App, so they reach the run through this managed state; an
    // App without it behaves as if no run existed.
    app.manage(state);
    fresh_run();
  }
  ~ControlCommands() override {
    // Tests that never called start_loop have no thread to end. For the others, the loop must be
    // asked to exit before the join, which would otherwise wait forever, and a std::thread
    // destroyed while joinable ends the process.
    if (loop.joinable()) {
      shell.request_exit(0);
      loop.join();
    }
  }

  // A new run in countdown, held by the application's slot.
  void fresh_run() {
    BarLayout bar;
    bar.app = &app;
    bar.monitor = Rect{0, 0, 1920, 1080};
    run = make_control_run(bar, "Rename the files", "Nimbrel", {}, {}, new_control_status(0, clock), {});
    state->store(run);
  }

  // Reads through the fixture's own pointer, not through the slot, so a hub can still be inspected
  // after a test has emptied or refilled the slot.
  ControlHub& hub() { return *run->hub; }
  ControlStatus status() { return snapshot_control_status(hub()); }

  // Expects a run still in countdown, as fresh_run leaves it. A failed assertion in here leaves
  // this helper but not the calling test.
  void bring_to(ControlPhase phase) {
    if (phase == ControlPhase::countdown) return;
    // A final phase is reached straight from countdown, with the note "ended". The table rows look
    // for that note to see that a command left a finished run alone.
    if (is_final(phase)) {
      ASSERT_TRUE(end_control_run(hub(), phase, "ended"));
      return;
    }
    ASSERT_TRUE(begin_control_run(hub()));
    if (phase == ControlPhase::paused) {
      ASSERT_TRUE(pause_control_run(hub(), "Paused"));
    }
    // This is the first question of a fresh run, so its id is 1. The rows rely on that: they
    // answer with 1 for the open question and with 2 for a stale one.
    if (phase == ControlPhase::asking) {
      ASSERT_TRUE(open_question(hub(), "Delete?", "").has_value());
    }
  }

  // Needed before user_key, which waits for the loop to handle the key. Call it once per test:
  // assigning to a thread that is still joinable ends the process.
  void start_loop() {
    loop = std::thread([this] { shell.run(nullptr, nullptr); });
    while (!shell.running()) std::this_thread::sleep_for(1ms);
  }
  // The user presses or releases a combination; returns once it was handled.
  void user_key(std::string accelerator, ShortcutState state) {
    shell.user_presses_shortcut(std::move(accelerator), state);
    // The empty job runs on the loop behind the key, so once it returns the hotkey's handler has
    // finished and the status can be read.
    ASSERT_TRUE(shell.run_on_loop([] {}));
  }
};

// What a row expects of the status afterwards. The defaults stand for a run with no open question,
// no answer and no general permission, so a row names just what differs.
struct Expect {
  ControlPhase phase;
  std::string note;
  bool auto_allow = false;
  ControlAnswer answer = ControlAnswer::none;
  bool question_open = false;
};

// One row: `from` is reached through bring_to, then `command` runs once. Toggle and stop take just
// the App and fit as they are; begin and answer need more arguments, so their rows wrap them in a
// lambda.
struct CommandCase {
  const char* name;
  ControlPhase from;
  std::function<void(const App&)> command;
  Expect expected;
};

TEST_F(ControlCommands, EachCommandAgainstEachPhase) {
  using P = ControlPhase;
  // Example: "answer yes with rest turns auto on" starts with question 1 open, and the call (1,
  // true, true) gives running, auto_allow true, answer yes and no question. With (1, false, true)
  // the run continues too, but auto_allow stays false, since the rest is granted together with a
  // yes alone.
  const CommandCase cases[] = {
      {"toggle begins in countdown", P::countdown, control_toggle, {P::running, ""}},
      {"toggle pauses while running", P::running, control_toggle, {P::paused, "Paused"}},
      {"toggle resumes and empties the note", P::paused, control_toggle, {P::running, ""}},
      {"toggle does nothing while asking", P::asking, control_toggle, {P::asking, "", false, ControlAnswer::none, true}},
      {"toggle does nothing after the end", P::done, control_toggle, {P::done, "ended"}},
      {"stop ends a running run with an empty note", P::running, control_stop, {P::stopped, ""}},
      {"stop ends a paused run", P::paused, control_stop, {P::stopped, ""}},
      {"stop in countdown", P::countdown, control_stop, {P::stopped, ""}},
      {"a second stop changes nothing", P::stopped, control_stop, {P::stopped, "ended"}},
      {"begin from the overlay does nothing", P::countdown,
       [](const App& a) { control_begin(a, "overlay", true); }, {P::countdown, ""}},
      {"begin", P::countdown, [](const App& a) { control_begin(a, "controlbar", false); }, {P::running, ""}},
      {"begin with all allows the whole task", P::countdown,
       [](const App& a) { control_begin(a, "controlbar", true); }, {P::running, "", true}},
      {"begin with all after the start changes nothing", P::running,
       [](const App& a) { control_begin(a, "controlbar", true); }, {P::running, ""}},
      {"answer from the overlay does nothing", P::asking,
       [](const App& a) { control_answer(a, "overlay", 1, true, std::nullopt); },
       {P::asking, "", false, ControlAnswer::none, true}},
      {"answer with a stale id does nothing", P::asking,
       [](const App& a) { control_answer(a, "controlbar", 2, true, std::nullopt); },
       {P::asking, "", false, ControlAnswer::none, true}},
      {"answer without rest", P::asking,
       [](const App& a) { control_answer(a, "controlbar", 1, true, std::nullopt); },
       {P::running, "", false, ControlAnswer::yes}},
      {"answer no with rest leaves auto off", P::asking,
       [](const App& a) { control_answer(a, "controlbar", 1, false, true); },
       {P::running, "", false, ControlAnswer::no}},
      {"answer yes with rest turns auto on", P::asking,
       [](const App& a) { control_answer(a, "controlbar", 1, true, true); },
       {P::running, "", true, ControlAnswer::yes}},
      {"answer with rest false", P::asking,
       [](const App& a) { control_answer(a, "controlbar", 1, true, false); },
       {P::running, "", false, ControlAnswer::yes}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own run: a finished one cannot go back to countdown, and an answer or
    // auto_allow left by the row before would show up in the next.
    fresh_run();
    bring_to(c.from);
    c.command(app);
    const auto s = status();
    EXPECT_EQ(s.phase, c.expected.phase);
    // The note tells an effective stop from an ignored one: stopping a live run leaves it empty,
    // while a second stop keeps the "ended" written by bring_to.
    EXPECT_EQ(s.note, c.expected.note);
    EXPECT_EQ(s.auto_allow, c.expected.auto_allow);
    EXPECT_EQ(s.answer, c.expected.answer);
    EXPECT_EQ(s.question.has_value(), c.expected.question_open);
  }
}

TEST_F(ControlCommands, WithoutARunNothingHappensAndTheStateIsNull) {
  const auto untouched = status();
  // Empties the slot, while the fixture's `run` keeps the old hub alive, so the test can check
  // that the commands did not reach it.
  state->take();
  control_toggle(app);
  control_stop(app);
  control_begin(app, "controlbar", true);
  control_answer(app, "controlbar", 1, true, true);
  EXPECT_TRUE(control_state(app).is_null());
  // Comparing the JSON covers all the status fields it carries in one go, not just the phase.
  EXPECT_EQ(control_status_json(status()), control_status_json(untouched));

  // Before the state is registered at all.
  App bare{shell, desktop, runtime, clock};
  control_toggle(bare);
  control_begin(bare, "controlbar", false);
  EXPECT_TRUE(control_state(bare).is_null());
}

TEST_F(ControlCommands, StateAnswersTheViewOfTheCurrentRun) {
  // With a question open, the compared view holds a question object in place of null.
  bring_to(ControlPhase::asking);
  const Answer answer = control_state(app);
  EXPECT_EQ(answer.dump(), control_view_json(build_control_view(*run)).dump());
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // The order counts here. A plain nlohmann::json would list its keys alphabetically, so this also
  // pins that Answer keeps them in the order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"phase", "epoch", "countdown", "caption", "note", "actions", "limit",
                                            "question", "auto", "instruction", "agent", "keys", "origin"}));
  // The view is the status plus four facts about the run. Taking those four of the thirteen keys
  // away must leave exactly the status JSON.
  Answer nine = answer;
  for (const auto* extra : {"instruction", "agent", "keys", "origin"}) nine.erase(extra);
  EXPECT_EQ(nine, control_status_json(status()));
}

// Codes go straight to a hub, with no App, window label or question id, so there is no wrong
// window or stale id to refuse here.
TEST_F(ControlCommands, ControlCodesAgainstPhases) {
  using P = ControlPhase;
  using C = ControlCode;
  struct Case {
    P from;
    C code;
    P phase;
    ControlAnswer answer;
  };
  // Deny and allow need an open question, and toggle leaves one open: asking with toggle stays
  // asking, while countdown with toggle begins the run.
  const Case cases[] = {
      {P::running, C::deny, P::running, ControlAnswer::none},   // no question: nothing
      {P::asking, C::deny, P::running, ControlAnswer::no},
      {P::asking, C::allow, P::running, ControlAnswer::yes},
      {P::asking, C::toggle, P::asking, ControlAnswer::none},
      {P::countdown, C::toggle, P::running, ControlAnswer::none},
      {P::asking, C::stop, P::stopped, ControlAnswer::none},
      {P::done, C::allow, P::done, ControlAnswer::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.from) << " code " << static_cast<int>(c.code));
    fresh_run();
    bring_to(c.from);
    apply_control_command(hub(), c.code);
    EXPECT_EQ(status().phase, c.phase);
    EXPECT_EQ(status().answer, c.answer);
    // Allow answers the one open question and never grants the rest of the task.
    EXPECT_FALSE(status().auto_allow);
  }
}

TEST_F(ControlCommands, HotkeysRegisterInOrderWithTheirLabels) {
  const ControlKeys keys = register_control_hotkeys(app, run->hub);
  EXPECT_EQ(keys, (ControlKeys{"Ctrl+Alt+Space", "Ctrl+Alt+Q", "Ctrl+Alt+Y", "Ctrl+Alt+N"}));
  std::vector<std::string> registered;
  // The order is read from the log because shortcuts() does not list registration order, as the
  // end of the next test shows.
  for (const auto& op : log.entries("shortcut.register")) registered.push_back(op["accelerator"]);
  EXPECT_EQ(registered, (std::vector<std::string>{"ctrl+alt+space", "ctrl+alt+q", "ctrl+alt+y", "ctrl+alt+n"}));
}

TEST_F(ControlCommands, HotkeyFallsBackAndSaysWhichWasTaken) {
  // `taken` lists the accelerators whose registration is refused, `keys` the labels that result,
  // with nullopt for an action left without a hotkey.
  struct Case {
    std::vector<std::string> taken;
    ControlKeys keys;
    std::string stderr_text;
  };
  // Play alone has a second choice, Ctrl+Alt+P. With both refused it ends up without a key and two
  // lines are printed; a refused allow or deny gives one line and no key at once.
  const Case cases[] = {
      {{"ctrl+alt+space"},
       {"Ctrl+Alt+P", "Ctrl+Alt+Q", "Ctrl+Alt+Y", "Ctrl+Alt+N"},
       "[control] Ctrl+Alt+Space is not available: Another program holds it.\n"},
      {{"ctrl+alt+space", "ctrl+alt+p"},
       {std::nullopt, "Ctrl+Alt+Q", "Ctrl+Alt+Y", "Ctrl+Alt+N"},
       "[control] Ctrl+Alt+Space is not available: Another program holds it.\n"
       "[control] Ctrl+Alt+P is not available: Another program holds it.\n"},
      {{"ctrl+alt+y", "ctrl+alt+n"},
       {"Ctrl+Alt+Space", "Ctrl+Alt+Q", std::nullopt, std::nullopt},
       "[control] Ctrl+Alt+Y is not available: Another program holds it.\n"
       "[control] Ctrl+Alt+N is not available: Another program holds it.\n"},
  };
  for (const auto& c : cases) {
    // Drops the hotkeys of the row before, so each row starts with none registered.
    shell.unregister_all_shortcuts();
    // Each failure is set for a single attempt and is used up by its row. That is why
    // Ctrl+Alt+Space, refused in the first two rows, registers again in the third.
    for (const auto& accelerator : c.taken)
      shell.failures().set("shortcut.register:" + accelerator, "Another program holds it.", 1);
    ::testing::internal::CaptureStderr();
    const ControlKeys keys = register_control_hotkeys(app, run->hub);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(keys, c.keys);
  }
  // What the last row left registered: stop and play, without the refused allow and deny.
  EXPECT_EQ(shell.shortcuts(), (std::vector<std::string>{"ctrl+alt+q", "ctrl+alt+space"}));
}

TEST_F(ControlCommands, HotkeysActOnAPressOnlyAndOnTheirOwnRun) {
  // The hotkeys are given this hub, not the slot, which the last part of the test depends on.
  register_control_hotkeys(app, run->hub);
  start_loop();

  user_key("ctrl+alt+space", ShortcutState::released);
  EXPECT_EQ(status().phase, ControlPhase::countdown);
  user_key("ctrl+alt+space", ShortcutState::pressed);
  EXPECT_EQ(status().phase, ControlPhase::running);

  user_key("ctrl+alt+n", ShortcutState::pressed);  // no question open
  EXPECT_EQ(status().phase, ControlPhase::running);
  // The same key that did nothing a moment ago has something to deny from here on.
  ASSERT_TRUE(open_question(hub(), "Delete?", "").has_value());
  user_key("ctrl+alt+space", ShortcutState::pressed);  // play during a question
  EXPECT_EQ(status().phase, ControlPhase::asking);
  user_key("ctrl+alt+n", ShortcutState::released);
  EXPECT_EQ(status().phase, ControlPhase::asking);
  user_key("ctrl+alt+n", ShortcutState::pressed);
  EXPECT_EQ(status().phase, ControlPhase::running);
  EXPECT_EQ(status().answer, ControlAnswer::no);

  // The slot now holds another run: the hotkey still stops its own.
  const auto registered_run = run;
  // Replaces the run in the slot. The first one stays alive through `registered_run`, so its hub
  // can still be read after the key press.
  state->store(make_control_run(run->bar, "Other", "Nimbrel", {}, {}, new_control_status(0, clock), {}));
  user_key("ctrl+alt+q", ShortcutState::pressed);
  EXPECT_EQ(snapshot_control_status(*registered_run->hub).phase, ControlPhase::stopped);
  EXPECT_EQ(snapshot_control_status(*current_control_run(*state)->hub).phase, ControlPhase::countdown);
}

}  // namespace
}  // namespace nimbrel
