/*
 * Runs whole control actions through execute_control_action against a fake desktop and shell, and
 * checks the answer given to the model, the input sent, the questions asked and the action count.
 * Each action runs on a second thread while the test thread moves the ManualClock and plays the
 * user, who answers, pauses, resumes or stops through the ControlHub. The hub's snapshot tells
 * where the engine stands, and the OpLog tells what reached the desktop. Most tests begin with
 * ready(), because an action is refused until the run has a screenshot. The order of the engine's
 * own steps matters throughout: refusals come first, then budget, count and risk question, then
 * the bar, the pointer and the input.
 */
#include "control/engine.h"

#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control/state.h"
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
using nlohmann::json;

// The engine's answers are compared word for word. This string must stay above the ones built from
// it, since strings at this level are initialised in the order they are defined. The size is that
// of the fixture's monitor.
const std::string kShotSize = "Screenshot is 1280x720. Give coordinates in its pixels.";
const std::string kDone = "Done. This is the screen now. " + kShotSize;
const std::string kStopped = "The user stopped the task. Do nothing more; reply with what was done.";
const std::string kRefused = "The user said no. Do not try another way to do the same thing.";
const std::string kKeyboardTaken = "Another window took the keyboard, so nothing was typed. Take a screenshot.";
const std::string kPartway =
    "The user paused partway through, so the action may be incomplete. Here is the screen now. " + kShotSize;

// Windows of the fake desktop, front to back.
constexpr WindowId kOwn = 12;       // one of Nimbrel's own, bottom right
constexpr WindowId kTerminal = 11;  // (0, 300) to (300, 500)
constexpr WindowId kEditor = 10;    // the whole monitor
constexpr WindowId kOther = 13;     // comes forward during some tests

// A 1280 x 720 monitor: its screenshot is not resized, so screenshot pixels
// are screen pixels. The control bar is (350, 14) to (930, 136) at the top
// and (350, 534) to (930, 656) at the bottom.
struct EngineTest : ::testing::Test {
  // Members are built in this order and destroyed in reverse. The app is given the shell, desktop,
  // runtime and clock, so it has to come after them, and the run comes after the hub it reports
  // to.
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{1, 1, 10s}};
  App app{shell, desktop, runtime, clock};
  std::shared_ptr<ControlHub> hub = new_control_status(0, clock);
  std::shared_ptr<ControlRun> run;

  EngineTest() {
    desktop.set_monitors({Monitor{"main", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1.0, true}});
    const auto own = static_cast<std::uint32_t>(::getpid());
    // kOther has empty bounds, so no point can hit it. It takes part only when a test gives it the
    // keyboard.
    desktop.set_windows({
        WindowInfo{.id = kOwn, .title = "Nimbrel", .class_name = "nimbrel", .pid = own, .bounds = {1000, 600, 200, 100}},
        WindowInfo{.id = kTerminal, .title = "cmd", .class_name = "ConsoleWindowClass", .pid = 700, .bounds = {0, 300, 300, 200}},
        WindowInfo{.id = kEditor, .title = "notes.txt", .class_name = "Notepad", .pid = 701, .bounds = {0, 0, 1280, 720}},
        WindowInfo{.id = kOther, .title = "Mail", .class_name = "Mail", .pid = 702, .bounds = {0, 0, 0, 0}},
    });
    desktop.set_foreground(kEditor);
    BarLayout bar;
    bar.app = &app;
    bar.monitor = {0, 0, 1280, 720};
    run = make_control_run(bar, "task", "Nimbrel", {}, {}, hub, {0, 0});
    set_time_allowance(100h);
    // The engine moves the bar by moving this window, and bar_moves() finds those moves by its
    // label.
    WindowSpec controlbar;
    controlbar.label = "controlbar";
    // A constructor cannot use the ASSERT macros, because they return from the function they stand
    // in.
    EXPECT_TRUE(shell.create_window(controlbar));
  }

  ControlStatus status() const { return hub->snapshot(); }

  std::future<ActionOutcome> start(std::string name, json args = json::object()) {
    // The name and arguments are moved into the task and live as long as it does. The member `run`
    // is read on the new thread, so a test may replace the hub and run only while no step is in
    // flight.
    return std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] {
      return execute_control_action(desktop, *run->engine, name, args);
    });
  }

  // Moves the manual clock on in 5 ms ticks while the engine sleeps, until
  // `done` holds. A stuck engine fails the test and is released by ending
  // the run. A waiter woken by a change of the status counts as a sleeper
  // until it runs again, so the clock may run ahead of the engine: the
  // fixture gives the run ample time, and tests of the time budget set their
  // own.
  template <class Done>
  void pump(Done done) {
    // Real time is used for the limit, because the manual clock moves only when this loop moves it
    // and could not reveal an engine that hangs.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the engine is stuck";
        // Ending the run wakes an engine that waits for a resume or an answer, so the get() in
        // finish() can return and the test can report its failure.
        end_control_run(*hub, ControlPhase::failed, "");
        return;
      }
      // Time stands still while the engine is working, which keeps the amount of simulated time
      // close to what it actually sleeps.
      if (clock.sleepers() > 0) clock.advance(5ms);
      else std::this_thread::yield();
    }
  }
  // The step is taken by reference because get() empties the future, after which the caller may
  // assign a new step to it. Polling with a zero wait works because start() forces a real thread:
  // a deferred task would never report ready.
  ActionOutcome finish(std::future<ActionOutcome>& step) {
    pump([&] { return step.wait_for(0s) == std::future_status::ready; });
    return step.get();
  }
  ActionOutcome call(std::string name, json args = json::object()) {
    auto step = start(std::move(name), std::move(args));
    return finish(step);
  }
  void wait_for_question() {
    pump([&] { return status().phase == ControlPhase::asking; });
  }
  // The id ties the answer to the question that is open now. With no question open, value() throws
  // and the test fails here.
  void answer(bool yes) { ASSERT_TRUE(answer_question(*hub, status().question.value().id, yes, false)); }

  // Running past the resume delay, with a first screenshot taken.
  void ready() {
    // The 700 ms must pass after the run begins, and the screenshot gives the engine a picture of
    // epoch 0, without which the next action would be refused. Clearing the log and events last
    // leaves a test with only what it caused itself. A failed assertion returns from this helper
    // alone, not from the test.
    ASSERT_TRUE(begin_control_run(*hub));
    clock.advance(700ms);
    ASSERT_FALSE(call("screenshot").is_error);
    log.clear();
    shell.clear_events();
  }

  // The input that reached the desktop, in order.
  std::vector<std::string> inputs() const {
    // Pointer moves, bar moves and captures are left out, so an empty result does not mean that
    // the pointer stood still. Sends that failed are missing as well, because the log holds only
    // what was carried out. Keys given by number print bare and characters print in quotes, as in
    // `key 17 down` and `key "s" click`.
    std::vector<std::string> out;
    for (const auto& e : log.entries()) {
      const auto op = e["op"].get<std::string>();
      if (op == "button") out.push_back(fmt::format("button {} {}", e["button"].get<std::string>(), e["press"].get<std::string>()));
      if (op == "key") out.push_back(fmt::format("key {} {}", e["key"].dump(), e["press"].get<std::string>()));
      if (op == "text") out.push_back(fmt::format("text {}", e["text"].get<std::string>()));
      if (op == "scroll") out.push_back(fmt::format("scroll {} {}", e["axis"].get<std::string>(), e["notches"].get<int>()));
      if (op == "desktop.focus") out.push_back(fmt::format("focus {}", e["id"].get<WindowId>()));
    }
    return out;
  }
  std::vector<std::string> effects() const {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
      if (e.name != "control-effect") continue;
      // Effects are meant for the HUD window alone, so every test that reads them checks the
      // receiver too.
      EXPECT_EQ(e.to, std::optional<std::string>("hud"));
      out.push_back(fmt::format("{} {} {}", e.payload["kind"].get<std::string>(), e.payload["x"].get<double>(),
                                e.payload["y"].get<double>()));
    }
    return out;
  }
  std::vector<std::int32_t> bar_moves() const {
    // Only y is kept, because the bar has the same x in both places: 14 is the top and 534 the
    // bottom.
    std::vector<std::int32_t> ys;
    for (const auto& e : log.entries("window.move"))
      if (e["label"] == "controlbar") ys.push_back(e["y"].get<std::int32_t>());
    return ys;
  }
  void set_budget(std::uint32_t actions, std::uint32_t limit) {
    // Writing the counters directly puts a run at its limit without carrying out a hundred or more
    // actions first.
    hub->update([&](ControlStatus& s) {
      s.actions = actions;
      s.limit = limit;
      return true;
    });
  }
  // The running clock starts again from zero.
  void set_time_allowance(ControlStatus::Duration allowance) {
    const auto now = clock.steady_now();
    hub->update([&](ControlStatus& s) {
      s.time_allowance = allowance;
      s.running_total = {};
      // Only a run that is already running gets a new start time. Setting it before the run begins
      // would make the status look as if it were running.
      if (s.running_since) s.running_since = now;
      return true;
    });
  }
  ScreenPoint pointer() { return desktop.cursor_position().value(); }
};

// The sentence is the last item of an answer, behind the picture if there is one. An answer
// without content gives an empty string instead of reading past the end.
std::string text_of(const ActionOutcome& outcome) { return outcome.content.empty() ? "" : outcome.content.back().text; }

// A capture answer: the screenshot, then the sentence.
void expect_capture(const ActionOutcome& outcome, const std::string& text) {
  EXPECT_FALSE(outcome.is_error);
  // The size is asserted before the items are read by index. The return leaves only this helper,
  // so the calling test goes on.
  ASSERT_EQ(outcome.content.size(), 2u);
  EXPECT_EQ(outcome.content[0].kind, OutcomeItem::Kind::image);
  EXPECT_FALSE(outcome.content[0].data.empty());
  EXPECT_EQ(outcome.content[1].text, text);
}

void expect_error(const ActionOutcome& outcome, const std::string& text) {
  EXPECT_TRUE(outcome.is_error);
  // An error answer is the sentence alone, with no picture attached.
  ASSERT_EQ(outcome.content.size(), 1u);
  EXPECT_EQ(outcome.content[0].text, text);
}

// ---- looking ---------------------------------------------------------------

TEST_F(EngineTest, AnActionBeforeTheFirstScreenshotIsRefused) {
  ASSERT_TRUE(begin_control_run(*hub));
  clock.advance(700ms);
  expect_error(call("click", {{"x", 10}, {"y", 10}}), "Take a screenshot first.");
  EXPECT_EQ(status().actions, 0u);
  // The refusal comes before the caption is set, so the user is not shown an action that was never
  // tried.
  EXPECT_EQ(status().caption, "");
  EXPECT_TRUE(inputs().empty());
}

TEST_F(EngineTest, ScreenshotsNeverCountOrAskEvenWithTheBudgetSpent) {
  ASSERT_TRUE(begin_control_run(*hub));
  clock.advance(700ms);
  // With 60 of 60 actions taken, any counted action would raise the budget question. A screenshot
  // goes through and leaves the count at 60.
  set_budget(60, 60);
  expect_capture(call("screenshot", {{"purpose", "  Find the File menu \n"}}), kShotSize);
  EXPECT_EQ(status().caption, "Find the File menu");
  // A purpose that is not text is ignored and the standard caption is used. Text is trimmed of the
  // space around it first.
  expect_capture(call("screenshot", {{"purpose", 5}}), kShotSize);
  EXPECT_EQ(status().caption, "Looking at the screen");
  EXPECT_EQ(status().actions, 60u);
  EXPECT_EQ(status().question_counter, 0u);
  EXPECT_EQ(run->engine->last_shot_epoch(), 0u);
}

TEST_F(EngineTest, AfterAPauseTheNextActionOnlyLooksAgain) {
  ready();
  // Pausing raises the epoch to 1 while the last screenshot still belongs to epoch 0. The click is
  // based on a screen the user may have changed, so the engine answers with a new picture and
  // neither clicks nor counts.
  ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  ASSERT_TRUE(resume_control_run(*hub));
  const auto looked = call("click", {{"x", 640}, {"y", 360}});
  expect_capture(looked,
                 "The user paused, so nothing was done. The screen may have changed; here it is now. " + kShotSize);
  EXPECT_FALSE(looked.executed);
  EXPECT_TRUE(inputs().empty());
  EXPECT_EQ(status().actions, 0u);
  EXPECT_EQ(run->engine->last_shot_epoch(), 1u);

  // The picture just taken belongs to epoch 1, so the same click is now carried out.
  const auto clicked = call("click", {{"x", 640}, {"y", 360}});
  expect_capture(clicked, kDone);
  EXPECT_TRUE(clicked.executed);
  EXPECT_EQ(inputs(), std::vector<std::string>{"button left click"});
  EXPECT_EQ(status().actions, 1u);
}

TEST_F(EngineTest, PointsOutsideTheScreenshotAreRefused) {
  ready();
  // Columns run from 0 to 1279, so 1280 is the first one outside. A drag checks both ends before
  // anything is pressed, and a number written as text is not converted.
  expect_error(call("click", {{"x", 1280}, {"y", 5}}), "(1280, 5) is outside the 1280x720 screenshot.");
  expect_error(call("drag", {{"from_x", 5}, {"from_y", 5}, {"to_x", 5}, {"to_y", -1}}),
               "(5, -1) is outside the 1280x720 screenshot.");
  expect_error(call("click", {{"x", "1"}, {"y", 5}}), "`x` must be a number.");
  EXPECT_EQ(status().actions, 0u);
  EXPECT_TRUE(inputs().empty());
}

// ---- acting ------------------------------------------------------------------

TEST_F(EngineTest, EachKindOfActionSendsItsInput) {
  struct Case {
    std::string name;
    json args;
    std::vector<std::string> inputs;
    std::vector<std::string> effects;
    std::string caption;
    // Empty where the action leaves the pointer alone and its position is not checked.
    std::optional<std::pair<double, double>> pointer;
  };
  // The rows depend on their order: key and type report their effect at (700, 300), where the
  // scroll before them left the pointer. A double click gives one aim and two clicks, and
  // scrolling left by 2 is -2 on the horizontal axis. In typed text a tab becomes key 9, and a
  // carriage return with its line feed becomes a single key 13.
  const Case cases[] = {
      {"click", {{"x", 640}, {"y", 360}, {"count", 2}, {"purpose", "Open the file"}},
       {"button left click", "button left click"}, {"aim 640 360", "click 640 360", "click 640 360"},
       "Open the file", std::pair{640.0, 360.0}},
      {"click", {{"x", 200}, {"y", 200}, {"button", "right"}}, {"button right click"},
       {"aim 200 200", "click 200 200"}, "Right-click", std::pair{200.0, 200.0}},
      {"move", {{"x", 100}, {"y", 250}}, {}, {"aim 100 250"}, "Move the pointer", std::pair{100.0, 250.0}},
      {"drag", {{"from_x", 100}, {"from_y", 200}, {"to_x", 300}, {"to_y", 250}}, {"button left down", "button left up"},
       {"aim 100 200", "aim 300 250"}, "Drag", std::pair{300.0, 250.0}},
      {"scroll", {{"x", 700}, {"y", 300}, {"direction", "left"}, {"amount", 2}}, {"scroll horizontal -2"},
       {"aim 700 300", "scroll 700 300"}, "Scroll", std::pair{700.0, 300.0}},
      {"key", {{"keys", "ctrl+shift+s"}}, {"key 17 down", "key 16 down", "key \"s\" click", "key 16 up", "key 17 up"},
       {"key 700 300"}, "Press ctrl+shift+s", std::nullopt},
      {"type", {{"text", "a\tb\r\nc"}},
       {"text a", "key 9 click", "text b", "key 13 click", "text c"}, {"type 700 300"}, "Type: a\tb\nc", std::nullopt},
      {"wait", {{"seconds", 2}}, {}, {}, "Wait", std::nullopt},
  };
  ready();
  std::uint32_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    log.clear();
    shell.clear_events();
    expect_capture(call(c.name, c.args), kDone);
    EXPECT_EQ(inputs(), c.inputs);
    EXPECT_EQ(effects(), c.effects);
    EXPECT_EQ(status().caption, c.caption);
    // Each row counts as one action, also the double click and the wait that sends nothing.
    EXPECT_EQ(status().actions, ++counted);
    EXPECT_EQ(status().question_counter, 0u);
    if (c.pointer) {
      EXPECT_EQ(pointer().x, c.pointer->first);
      EXPECT_EQ(pointer().y, c.pointer->second);
    }
  }
}

TEST_F(EngineTest, InputFailuresAreErrorAnswers) {
  ready();
  desktop.failures().set("button", "The mouse is gone.", 1);
  // Only the first click is made to fail, so an empty log shows that the other two were not tried
  // after it.
  expect_error(call("click", {{"x", 640}, {"y", 360}, {"count", 3}}), "The mouse is gone.");
  EXPECT_TRUE(inputs().empty());

  desktop.failures().set("capture", "display gone", 1);
  // The move itself succeeded, but without a picture of the result the answer is an error all the
  // same.
  expect_error(call("move", {{"x", 10}, {"y", 10}}), "The screen could not be captured: display gone");

  // A drag whose second glide fails still lets go of the button.
  log.set_listener([this](const json& e) {
    if (e["op"] == "button" && e["press"] == "down") desktop.failures().set("pointer.move", "denied", 1);
  });
  expect_error(call("drag", {{"from_x", 100}, {"from_y", 200}, {"to_x", 600}, {"to_y", 400}}),
               "The pointer could not be moved. An administrator window may be in front.");
  // Removed as soon as it has served, because the listener would otherwise react to later entries
  // too.
  log.set_listener(nullptr);
  const std::vector<std::string> held_and_released{"button left down", "button left up"};
  // Nothing before the drag got through as input, so these two entries are all there is. Without
  // the release the user would be left dragging.
  EXPECT_EQ(inputs(), held_and_released);
}

TEST_F(EngineTest, TypingStopsWhenAnotherWindowComesForward) {
  ready();
  // The other window takes the keyboard right after the tab is sent. The engine looks at the front
  // window before the next piece of text, so the b is held back.
  log.set_listener([this](const json& e) {
    if (e["op"] == "key" && e["key"] == 9) desktop.set_foreground(kOther);
  });
  expect_error(call("type", {{"text", "a\tb"}}),
               "Another window came forward while typing, so the rest was not typed. Take a screenshot.");
  log.set_listener(nullptr);
  EXPECT_EQ(inputs(), (std::vector<std::string>{"text a", "key 9 click"}));
}

// ---- refusals ------------------------------------------------------------------

TEST_F(EngineTest, RefusalsSendNothingAndCountNothing) {
  const std::string shortcut = "That shortcut belongs to the user's own controls. It cannot be pressed.";
  const std::string keyboard_on_self = "The keyboard is on Nimbrel itself. Click the app you want first.";
  const std::string click_on_self = "That is Nimbrel itself. It cannot be clicked.";
  struct Case {
    std::string name;
    json args;
    WindowId foreground;
    std::string refusal;
  };
  // Shortcuts are recognised whatever the order of the modifiers or the case of the letters. The
  // point (1100, 650) lies in the bottom right window, which spans x 1000 to 1200 and y 600 to
  // 700. The drag starts on harmless ground and is refused for where it ends.
  const Case cases[] = {
      {"key", {{"keys", "ctrl+alt+q"}}, kEditor, shortcut},
      {"key", {{"keys", "CTRL+ALT+Space"}}, kEditor, shortcut},
      {"key", {{"keys", "shift+ctrl+alt+y"}}, kEditor, shortcut},
      {"key", {{"keys", "alt+ctrl+N"}}, kEditor, shortcut},
      {"key", {{"keys", "ctrl+alt+p"}}, kOwn, shortcut},  // the shortcut rule comes first
      {"key", {{"keys", "a"}}, kOwn, keyboard_on_self},
      {"type", {{"text", "hello"}}, kOwn, keyboard_on_self},
      {"click", {{"x", 1100}, {"y", 650}}, kEditor, click_on_self},
      {"click", {{"x", 1100}, {"y", 650}, {"button", "right"}}, kEditor, click_on_self},
      {"drag", {{"from_x", 100}, {"from_y", 200}, {"to_x", 1100}, {"to_y", 650}}, kEditor, click_on_self},
  };
  ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    desktop.set_foreground(c.foreground);
    const auto outcome = call(c.name, c.args);
    expect_error(outcome, c.refusal);
    EXPECT_FALSE(outcome.executed);
  }
  // The log is not cleared between the rows, so this covers all of them together.
  EXPECT_TRUE(inputs().empty());
  EXPECT_EQ(status().actions, 0u);
  EXPECT_EQ(status().question_counter, 0u);
}

TEST_F(EngineTest, NearMissesOfTheRefusalsGoAhead) {
  // A reserved shortcut needs both modifiers and one of its own letters. Moving or scrolling over
  // Nimbrel's window is allowed, where clicking it is not.
  const std::pair<std::string, json> cases[] = {
      {"key", {{"keys", "ctrl+q"}}},
      {"key", {{"keys", "alt+q"}}},
      {"key", {{"keys", "ctrl+alt+t"}}},
      {"move", {{"x", 1100}, {"y", 650}}},
      {"scroll", {{"x", 1100}, {"y", 650}, {"direction", "down"}}},
  };
  ready();
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name + " " + args.dump());
    expect_capture(call(name, args), kDone);
  }
  EXPECT_EQ(status().actions, 5u);
  EXPECT_EQ(status().question_counter, 0u);
}

// ---- risky steps ---------------------------------------------------------------------

TEST_F(EngineTest, RiskyStepsAskFirstAndANoSendsNothing) {
  struct Case {
    std::string name;
    json args;
    WindowId foreground;
    std::string title;
    std::string detail;
    std::vector<std::string> effects_when_asked;
  };
  // When several reasons apply, one question is asked and the title shows which reason wins: the
  // terminal goes before Alt+F4, and both go before the model's own mark. Keyboard rules look at
  // the window in front, while mouse rules look at the window under the point, so the clicks at
  // (100, 400) concern the terminal although the editor is in front. A purpose is added to the
  // detail on a second line.
  const Case cases[] = {
      {"key", {{"keys", "alt+f4"}}, kTerminal, "Send keystrokes to a terminal", "Press alt+f4", {}},
      {"key", {{"keys", "alt+f4"}}, kEditor, "Close a window with Alt+F4", "Press alt+f4", {}},
      {"key", {{"keys", "shift+Delete"}}, kEditor, "Press Delete", "Press shift+Delete", {}},
      {"key", {{"keys", "win+r"}}, kTerminal, "Send keystrokes to a terminal", "Press win+r", {}},
      {"type", {{"text", "ls"}, {"purpose", "List the files"}}, kTerminal, "Send keystrokes to a terminal",
       "Type: ls\nList the files", {}},
      {"click", {{"x", 100}, {"y", 400}, {"button", "right"}}, kEditor,
       "Right or middle click in a terminal, which can paste into it", "Right-click", {"aim 100 400"}},
      {"click", {{"x", 100}, {"y", 400}, {"button", "middle"}}, kEditor,
       "Right or middle click in a terminal, which can paste into it", "Click", {"aim 100 400"}},
      {"click", {{"x", 100}, {"y", 400}, {"risk", true}}, kEditor, "The agent marked this step as risky", "Click",
       {"aim 100 400"}},
      {"key", {{"keys", "alt+f4"}, {"risk", true}}, kEditor, "Close a window with Alt+F4", "Press alt+f4", {}},
      {"wait", {{"seconds", 1}, {"risk", true}}, kEditor, "The agent marked this step as risky", "Wait", {}},
  };
  ready();
  std::uint32_t counted = 0;
  // All rows are refused first and then all are allowed. The count runs on across both rounds,
  // since a step refused by the user has been counted already.
  for (const bool yes : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {} answered {}", c.name, c.args.dump(), yes ? "yes" : "no"));
      desktop.set_foreground(c.foreground);
      log.clear();
      shell.clear_events();
      auto step = start(c.name, c.args);
      wait_for_question();
      EXPECT_EQ(status().question->title, c.title);
      EXPECT_EQ(status().question->detail, c.detail);
      EXPECT_EQ(status().actions, ++counted);  // counted before the question
      // Clicks show their target before the question, so the user can see what is being asked
      // about. Keyboard steps and waits have no point to show.
      EXPECT_EQ(effects(), c.effects_when_asked);
      EXPECT_TRUE(inputs().empty());
      answer(yes);
      const auto outcome = finish(step);
      if (yes) {
        expect_capture(outcome, kDone);
        // A wait is carried out without sending any input, so its log stays empty even after a
        // yes.
        EXPECT_EQ(inputs().empty(), c.name == "wait");
      } else {
        expect_error(outcome, kRefused);
        EXPECT_TRUE(inputs().empty());
      }
    }
  }
}

TEST_F(EngineTest, OnlyTheValueTrueMarksAStepRisky) {
  ready();
  // Only the JSON boolean counts. The text "true" and the number 1 are treated as no mark at all.
  for (const json& risk : {json("true"), json(1), json(false), json(nullptr)}) {
    expect_capture(call("click", {{"x", 100}, {"y", 400}, {"risk", risk}}), kDone);
  }
  expect_capture(call("click", {{"x", 100}, {"y", 400}}), kDone);  // a left click on a terminal
  EXPECT_EQ(status().question_counter, 0u);
  EXPECT_EQ(status().actions, 5u);
}

TEST_F(EngineTest, AutoAllowSkipsRiskQuestionsButStillCountsAimsAndAsksTheModelsQuestions) {
  // Set before the run begins, so it is in force for the first action.
  ASSERT_TRUE(set_auto(*hub));
  ready();
  expect_capture(call("click", {{"x", 100}, {"y", 400}, {"button", "right"}}), kDone);
  EXPECT_EQ(status().question_counter, 0u);
  EXPECT_EQ(status().actions, 1u);
  // The first aim belongs to the risk check, which still marks the target although no question
  // follows. The second comes with the glide.
  EXPECT_EQ(effects(), (std::vector<std::string>{"aim 100 400", "aim 100 400", "click 100 400"}));

  auto asked = start("ask_user", {{"question", "Send it now?"}});
  wait_for_question();
  EXPECT_EQ(status().question->title, "Send it now?");
  answer(true);
  EXPECT_EQ(text_of(finish(asked)), "The user said yes.");
}

TEST_F(EngineTest, TheKeyboardGoesBackToItsWindowAfterARiskQuestion) {
  ready();
  desktop.set_foreground(kTerminal);
  auto step = start("type", {{"text", "ls"}});
  wait_for_question();
  // The engine remembers the window that was in front when it checked the step, here number 11.
  // After the yes it brings that window back and only then types, one character at a time.
  desktop.set_foreground(kOther);  // the user looked at their mail meanwhile
  answer(true);
  expect_capture(finish(step), kDone);
  EXPECT_EQ(inputs(), (std::vector<std::string>{"focus 11", "text l", "text s"}));

  log.clear();
  // The window cannot be brought back this time. The keys would land in the mail window, so
  // nothing is sent although the user said yes.
  desktop.failures().set("desktop.focus", "denied");
  step = start("key", {{"keys", "alt+f4"}});
  wait_for_question();
  desktop.set_foreground(kOther);
  answer(true);
  expect_error(finish(step), kKeyboardTaken);
  EXPECT_TRUE(inputs().empty());
}

// ---- budget ------------------------------------------------------------------------------

TEST_F(EngineTest, AtTheMostActionsTheRunStopsWithoutAQuestion) {
  ready();
  // At 240 actions there is nothing left to offer, so the run ends at once instead of asking.
  set_budget(240, 240);
  expect_error(call("click", {{"x", 640}, {"y", 360}}), kStopped);
  EXPECT_EQ(status().phase, ControlPhase::stopped);
  EXPECT_EQ(status().note, "Stopped after 240 actions.");
  EXPECT_EQ(status().question_counter, 0u);
  EXPECT_TRUE(inputs().empty());
}

TEST_F(EngineTest, TheBudgetQuestionOffersUpTo60MoreActions) {
  struct Case {
    std::uint32_t taken;
    std::string title;
    std::string detail;
    std::uint32_t limit_after;
  };
  // A yes adds 60 actions but never goes past 240 in all. From 200 only 40 remain, giving a limit
  // of 240, and from 100 the full 60 fit, giving 160.
  const Case cases[] = {
      {200, "It has taken 200 actions over 1 min. Keep going?",
       "Allow 40 more actions. If it is not finished then, you will be asked again.", 240},
      {100, "It has taken 100 actions over 1 min. Keep going?",
       "Allow 60 more actions. If it is not finished then, you will be asked again.", 160},
  };
  ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    set_budget(c.taken, c.taken);
    // The running clock restarts for each row, so both titles speak of a run that has only just
    // begun, which is worded as 1 min.
    set_time_allowance(100h);
    log.clear();
    auto step = start("click", {{"x", 640}, {"y", 360}});
    wait_for_question();
    EXPECT_EQ(status().question->title, c.title);
    EXPECT_EQ(status().question->detail, c.detail);
    answer(true);
    expect_capture(finish(step), kDone);
    EXPECT_EQ(status().limit, c.limit_after);
    // Only the click itself is counted, not the question before it.
    EXPECT_EQ(status().actions, c.taken + 1);
    EXPECT_EQ(inputs(), std::vector<std::string>{"button left click"});
  }
}

TEST_F(EngineTest, TheBudgetQuestionCountsRunningMinutes) {
  ready();
  set_time_allowance(600s);
  // Time alone can trigger the question: no action has been taken yet. The yes renews both
  // budgets, and the time allowance goes from 600 to 1200 seconds.
  clock.advance(600s);  // the time allowance is spent
  auto step = start("move", {{"x", 10}, {"y", 10}});
  wait_for_question();
  EXPECT_EQ(status().question->title, "It has taken 0 actions over 10 min. Keep going?");
  EXPECT_EQ(status().question->detail, "Allow 60 more actions. If it is not finished then, you will be asked again.");
  answer(true);
  expect_capture(finish(step), kDone);
  EXPECT_EQ(status().time_allowance, 1200s);
}

TEST_F(EngineTest, ANoToTheBudgetQuestionStopsTheRun) {
  ready();
  set_budget(100, 100);
  auto step = start("click", {{"x", 640}, {"y", 360}});
  wait_for_question();
  answer(false);
  expect_error(finish(step), kStopped);
  EXPECT_EQ(status().phase, ControlPhase::stopped);
  EXPECT_EQ(status().note, "Stopped after 100 actions, as you chose.");
  // The budget question comes before the count, so the refused click is not added.
  EXPECT_EQ(status().actions, 100u);
  EXPECT_TRUE(inputs().empty());
}

// Keys and text only go to the window that passed the tests, also when the
// user changed windows while the budget question was open.
TEST_F(EngineTest, TheKeyboardTargetIsCheckedAgainAfterTheBudgetQuestion) {
  ready();
  set_budget(60, 60);
  desktop.failures().set("desktop.focus", "denied");
  auto step = start("type", {{"text", "hello"}});
  wait_for_question();
  // The type action was checked with the editor in front. While the question is open the keyboard
  // moves to Nimbrel, and the focus failure keeps the engine from moving it back.
  desktop.set_foreground(kOwn);
  answer(true);
  expect_error(finish(step), kKeyboardTaken);
  EXPECT_TRUE(inputs().empty());
  // The yes lets the action be counted, and the keyboard check follows after that. The count
  // therefore rises although nothing is typed.
  EXPECT_EQ(status().actions, 61u);
}

// ---- the control bar ---------------------------------------------------------------------

TEST(ControlBarGeometry, PlacedAsTheWindowsAreAndGrownBy24LogicalPixels) {
  struct Case {
    Rect monitor;
    double scale;
    bool bottom;
    bool tall;
    Rect bar;
  };
  // At scale 1 the bar is 580 by 122, or 300 when tall, and stands 14 below the top or 64 above
  // the bottom: 720 - 122 - 64 = 534. Lengths are scaled and cut to whole pixels, so at 1.25 the
  // top gap of 17.5 becomes 17 and the centred x of 837.5 becomes 837. On a 500 pixel monitor
  // centring would give -40, and the bar starts at the monitor's left edge instead.
  const Case cases[] = {
      {{0, 0, 1280, 720}, 1.0, false, false, {350, 14, 580, 122}},
      {{0, 0, 1280, 720}, 1.0, true, false, {350, 534, 580, 122}},
      {{0, 0, 1280, 720}, 1.0, true, true, {350, 356, 580, 300}},
      {{0, 0, 2400, 1350}, 1.25, false, false, {837, 17, 725, 152}},
      {{0, 0, 2400, 1350}, 1.25, true, true, {837, 895, 725, 375}},
      {{-1920, 100, 2880, 1620}, 1.5, true, false, {-1920 + 1005, 100 + 1620 - 183 - 96, 870, 183}},
      {{10, 0, 500, 400}, 1.0, false, false, {10, 14, 580, 122}},  // narrower than the bar
  };
  for (const auto& c : cases) {
    BarLayout bar;
    bar.monitor = c.monitor;
    bar.scale_factor = c.scale;
    bar.bar_at_bottom->store(c.bottom);
    bar.bar_tall->store(c.tall);
    EXPECT_EQ(controlbar_bounds(bar), c.bar) << c.scale << " " << c.bottom << c.tall;
  }

  BarLayout bar;
  bar.monitor = {0, 0, 1280, 720};
  // The bar grown by 24 pixels covers x from 326 up to but not including 954, and y from -10 up to
  // but not including 160. The points lie on either side of those borders.
  const std::pair<PhysicalPosition, bool> points[] = {
      {{326, -10}, true}, {{325, 50}, false}, {{953, 159}, true}, {{954, 50}, false}, {{600, 160}, false},
  };
  for (const auto& [point, inside] : points)
    EXPECT_EQ(in_controlbar_zone(bar, point), inside) << point.x << "," << point.y;
  bar.scale_factor = 2.0;  // 48 physical pixels of margin
  // At scale 2 the bar is 1160 wide and starts at x = 60 and y = 28, so this point is now on it.
  // At scale 1 it is outside the zone.
  EXPECT_TRUE(in_controlbar_zone(bar, {100, 100}));
}

TEST_F(EngineTest, TheBarMovesOutOfTheWayOfEachPointInTurn) {
  struct Case {
    std::string name;
    json args;
    std::vector<std::int32_t> bar_moves;
  };
  // In order: each case starts with the bar where the one before left it.
  const Case cases[] = {
      {"click", {{"x", 400}, {"y", 50}}, {534}},
      {"click", {{"x", 400}, {"y", 250}}, {}},
      // At the bottom the end point is in the bar's way.
      {"drag", {{"from_x", 400}, {"from_y", 200}, {"to_x", 400}, {"to_y", 600}}, {14}},
      // Both points are near the bar wherever it goes: it moves twice.
      {"drag", {{"from_x", 400}, {"from_y", 50}, {"to_x", 400}, {"to_y", 600}}, {534, 14}},
      // Only the start is near the bar: it moves once.
      {"drag", {{"from_x", 400}, {"from_y", 60}, {"to_x", 400}, {"to_y", 300}}, {534}},
  };
  ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    log.clear();
    expect_capture(call(c.name, c.args), kDone);
    EXPECT_EQ(bar_moves(), c.bar_moves);
    EXPECT_FALSE(inputs().empty());
  }
  // The last row moved the bar down, and the shared flag must agree with the window, since the
  // next action reads the flag to find the bar.
  EXPECT_TRUE(run->bar.bar_at_bottom->load());
}

// ---- pauses and stops ----------------------------------------------------------------------

TEST_F(EngineTest, APauseBetweenTheChecksAndTheActDoesNothing) {
  ready();
  auto step = start("click", {{"x", 400}, {"y", 50}});
  // The engine waits after moving the bar out of the way.
  pump([&] { return !bar_moves().empty() && clock.sleepers() > 0; });
  // Pausing and resuming at once leaves the run running again when the engine wakes. It can notice
  // the pause only by the epoch, which has changed since its checks.
  ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  ASSERT_TRUE(resume_control_run(*hub));
  const auto outcome = finish(step);
  expect_capture(outcome, "The user paused, so nothing was done. Here is the screen now. " + kShotSize);
  EXPECT_FALSE(outcome.executed);
  EXPECT_TRUE(inputs().empty());
  // The click passed the checks and was counted before the pause, and the count is not taken back.
  EXPECT_EQ(status().actions, 1u);
  // The answer carries a picture of epoch 1, so the next action can go ahead without looking
  // again.
  EXPECT_EQ(run->engine->last_shot_epoch(), 1u);
}

TEST_F(EngineTest, AWaitDuringWhichTheUserPausesAnswersAfterTheResume) {
  ready();
  auto step = start("wait", {{"seconds", 10}});
  pump([&] { return clock.sleepers() > 0; });
  ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  pump([&] { return clock.sleepers() == 0; });  // the 10 s are over; the engine waits for the resume
  // The ten seconds are over but the run is still paused, so no answer may come yet: the model
  // would act on it while the user has the desktop.
  EXPECT_EQ(step.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(resume_control_run(*hub));
  expect_capture(finish(step), kPartway);
}

TEST_F(EngineTest, MovingThePointerDuringTheGlidePausesTheClick) {
  ready();
  // The target lies to the right of the bar's zone, which ends at x = 954, so the bar stays and
  // the step goes straight into its glide.
  auto step = start("click", {{"x", 1200}, {"y", 100}});
  // Three moves show that the glide is under way, and the sleeper shows that the engine is between
  // two steps while the user's move is made.
  pump([&] { return log.entries("pointer.move").size() >= 3 && clock.sleepers() > 0; });
  desktop.user_moves_pointer({5, 700});
  pump([&] { return status().phase == ControlPhase::paused; });
  EXPECT_EQ(status().note, "You moved the mouse");
  ASSERT_TRUE(resume_control_run(*hub));
  // The glide had begun, so the answer says that the action may be incomplete, even though no
  // button was pressed.
  expect_capture(finish(step), kPartway);
  EXPECT_TRUE(inputs().empty());
}

// Paused while the pointer glides to its target: the click, scroll or drag
// never happened, so it is not recorded as carried out, whether the user
// then resumes or stops.
TEST_F(EngineTest, AnActionPausedBeforeItsInputIsNotExecuted) {
  const std::pair<std::string, json> actions[] = {
      {"click", {{"x", 1200}, {"y", 100}}},
      {"scroll", {{"x", 1200}, {"y", 100}, {"direction", "down"}}},
      {"drag", {{"from_x", 1200}, {"from_y", 100}, {"to_x", 100}, {"to_y", 100}}},
  };
  for (const auto& [name, args] : actions) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", name, stop ? "stopped" : "resumed"));
      hub = new_control_status(0, clock);  // a fresh run for each
      // The new hub must exist before the run that is bound to it. The old run stays alive until
      // the assignment, so its bar layout can still be passed along.
      run = make_control_run(run->bar, "task", "Nimbrel", {}, {}, hub, {0, 0});
      ready();
      auto step = start(name, args);
      pump([&] { return log.entries("pointer.move").size() >= 3 && clock.sleepers() > 0; });
      ASSERT_TRUE(pause_control_run(*hub, "Paused"));
      if (stop) {
        end_control_run(*hub, ControlPhase::stopped, "");
      } else {
        ASSERT_TRUE(resume_control_run(*hub));
      }
      const auto outcome = finish(step);
      // The drag is caught in its first glide, towards the starting point, so even its button
      // press has not happened.
      EXPECT_TRUE(inputs().empty());
      EXPECT_FALSE(outcome.executed);
      if (stop) expect_error(outcome, kStopped);
    }
  }
}

TEST_F(EngineTest, StoppingEndsEveryWaitWithTheStopAnswer) {
  ready();
  // Paused before the step begins.
  ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  auto step = start("click", {{"x", 640}, {"y", 360}});
  // The paused step waits for a resume and not for the clock, so a short wait in real time is
  // enough to see that it does not answer.
  ASSERT_EQ(step.wait_for(10ms), std::future_status::timeout);
  end_control_run(*hub, ControlPhase::stopped, "");
  // None of them was carried out, so none is recorded as done or failed.
  const ActionOutcome outcomes[] = {finish(step), call("screenshot"), call("key", {{"keys", "a"}}),
                                    call("click", {{"x", 1}, {"y", 1}})};
  for (const auto& outcome : outcomes) {
    expect_error(outcome, kStopped);
    EXPECT_FALSE(outcome.executed);
  }
  EXPECT_TRUE(inputs().empty());
}

TEST_F(EngineTest, AStopWhilePausedBeforeTheActIsNotExecuted) {
  // The checks passed and the step waits (after moving the bar, or at a risk
  // question); the user pauses and then stops instead of resuming.
  struct Case {
    std::string name;
    json args;
    bool asks;
  };
  const Case cases[] = {
      {"click", {{"x", 400}, {"y", 50}}, false},
      {"key", {{"keys", "delete"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub = new_control_status(0, clock);  // a fresh run for each
    run = make_control_run(run->bar, "task", "Nimbrel", {}, {}, hub, {0, 0});
    ready();
    auto step = start(c.name, c.args);
    if (c.asks) {
      wait_for_question();
      // Only pump() moves the clock, so no simulated time passes between this answer and the pause
      // below.
      answer(true);
    } else {
      pump([&] { return !bar_moves().empty() && clock.sleepers() > 0; });
    }
    ASSERT_TRUE(pause_control_run(*hub, "Paused"));
    end_control_run(*hub, ControlPhase::stopped, "");
    const auto outcome = finish(step);
    expect_error(outcome, kStopped);
    EXPECT_FALSE(outcome.executed);
    EXPECT_TRUE(inputs().empty());
  }
}

TEST_F(EngineTest, StoppingDuringAQuestionIsTheStopAnswerNotANo) {
  for (const auto& [name, args] : {std::pair<std::string, json>{"ask_user", {{"question", "Delete it?"}}},
                                   std::pair<std::string, json>{"key", {{"keys", "delete"}}}}) {
    SCOPED_TRACE(name);
    hub = new_control_status(0, clock);  // a fresh run for each
    run = make_control_run(run->bar, "task", "Nimbrel", {}, {}, hub, {0, 0});
    ready();
    auto step = start(name, args);
    wait_for_question();
    end_control_run(*hub, ControlPhase::stopped, "");
    const auto outcome = finish(step);
    // A stop while asking must not read as a refusal, since the two answers tell the model
    // different things: one ends the task, the other only rules out this step.
    expect_error(outcome, kStopped);
    // The question was put; the key never pressed.
    EXPECT_EQ(outcome.executed, name == "ask_user");
    EXPECT_TRUE(inputs().empty());
  }
}

TEST_F(EngineTest, StoppingDuringTheActStopsBeforeTheAnswer) {
  ready();
  auto step = start("wait", {{"seconds", 5}});
  pump([&] { return clock.sleepers() > 0; });
  end_control_run(*hub, ControlPhase::stopped, "");
  const auto outcome = finish(step);
  expect_error(outcome, kStopped);
  // The wait had already begun when the run ended, so it counts as carried out. A step stopped
  // before its act reports the opposite.
  EXPECT_TRUE(outcome.executed);
}

// ---- questions from the model ------------------------------------------------------------

TEST_F(EngineTest, AskUserPutsTheQuestionAndReportsTheAnswer) {
  ready();
  // A missing, an empty and a non-text question all get the same error.
  for (const json& args : {json::object(), json{{"question", ""}}, json{{"question", 5}}})
    expect_error(call("ask_user", args), "`question` is missing.");
  for (const bool yes : {true, false}) {
    auto step = start("ask_user", {{"question", "Is this the right file?"}, {"purpose", "check"}});
    wait_for_question();
    EXPECT_EQ(status().question->title, "Is this the right file?");
    // The purpose is not shown here, unlike in a risk question, where it joins the detail.
    EXPECT_EQ(status().question->detail, "");
    answer(yes);
    const auto outcome = finish(step);
    EXPECT_FALSE(outcome.is_error);
    // The answer is one sentence without a picture, and asking does not use up an action.
    ASSERT_EQ(outcome.content.size(), 1u);
    EXPECT_EQ(text_of(outcome), yes ? "The user said yes." : "The user said no.");
  }
  EXPECT_EQ(status().actions, 0u);
}

}  // namespace
}  // namespace nimbrel
