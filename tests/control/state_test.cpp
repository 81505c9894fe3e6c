/*
 * Checks the life of a control run as kept in its hub: the phases and the moves between them,
 * questions to the user, the limits on actions and running time, and the calls that block until
 * something changes. Functions change the hub's status and publish a new version, which
 * subscribers and waiting threads see. Time comes from a manual clock, so delays pass only when a
 * test advances it. Tests of blocking calls run them on another thread and wait until that thread
 * sleeps before moving the clock.
 */
#include "control/state.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/records.h"
#include "runtime/clock.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// The clock is declared before the hub because the hub is built from it and must be destroyed
// first.
struct HubFixture : ::testing::Test {
  ManualClock clock;
  std::shared_ptr<ControlHub> hub = new_control_status(0, clock);

  ControlStatus status() const { return snapshot_control_status(*hub); }
  // An ASSERT in a helper returns from the helper only. The test itself goes on, already marked as
  // failed.
  void to_running() { ASSERT_TRUE(begin_control_run(*hub)); }
  // Pausing raises the epoch, so tests that start here see epoch 1.
  void to_paused() {
    to_running();
    ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  }
  // The hub is new, so the open question has id 1.
  void to_asking() {
    to_running();
    ASSERT_TRUE(open_question(*hub, "Allow?", "detail").has_value());
  }
};

// Unlike the tool catalogue, these fields keep the order in which they are written. The limit
// starts at 60 actions.
TEST_F(HubFixture, FreshStatusWritesTheNineFieldsInOrder) {
  EXPECT_EQ(control_status_json(status()).dump(),
            R"({"phase":"countdown","epoch":0,"countdown":0,"caption":"","note":"","actions":0,"limit":60,)"
            R"("question":null,"auto":false})");
  auto with_countdown = new_control_status(3, clock);
  EXPECT_EQ(snapshot_control_status(*with_countdown).countdown, 3u);
}

TEST_F(HubFixture, OpenQuestionIsWrittenWithIdTitleDetail) {
  to_asking();
  const auto json = control_status_json(status());
  EXPECT_EQ(json["phase"], "asking");
  EXPECT_EQ(json["question"].dump(), R"({"id":1,"title":"Allow?","detail":"detail"})");
}

TEST(ControlPhaseNames, EveryPhaseHasItsString) {
  const std::pair<ControlPhase, const char*> cases[] = {
      {ControlPhase::countdown, "countdown"}, {ControlPhase::running, "running"}, {ControlPhase::paused, "paused"},
      {ControlPhase::asking, "asking"},       {ControlPhase::done, "done"},       {ControlPhase::failed, "failed"},
      {ControlPhase::stopped, "stopped"}};
  for (const auto& [phase, name] : cases) {
    EXPECT_EQ(control_phase_name(phase), name);
    // Relies on the order of the enum: done, failed and stopped must come after every phase of a
    // live run.
    EXPECT_EQ(is_final(phase), phase >= ControlPhase::done) << name;
  }
}

// Each transition from each phase: accepted or refused, and the phase after.
TEST_F(HubFixture, TransitionTable) {
  struct Case {
    const char* name;
    ControlPhase from;
    std::function<bool(ControlHub&)> op;
    bool accepted;
    ControlPhase to;
  };
  // The wrappers bring functions with different parameters and results to one signature for the
  // table.
  auto begin = [](ControlHub& h) { return begin_control_run(h); };
  auto pause = [](ControlHub& h) { return pause_control_run(h, "why"); };
  auto resume = [](ControlHub& h) { return resume_control_run(h); };
  auto ask = [](ControlHub& h) { return open_question(h, "t", "d").has_value(); };
  // Each row has a hub of its own, so the only question that can be open has id 1.
  auto answer1 = [](ControlHub& h) { return answer_question(h, 1, true, false); };
  auto stop = [](ControlHub& h) { return end_control_run(h, ControlPhase::stopped, ""); };
  auto autoset = [](ControlHub& h) { return set_auto(h); };
  using P = ControlPhase;
  const Case cases[] = {
      {"begin countdown", P::countdown, begin, true, P::running},
      {"begin running", P::running, begin, false, P::running},
      {"begin paused", P::paused, begin, false, P::paused},
      {"pause countdown", P::countdown, pause, false, P::countdown},
      {"pause running", P::running, pause, true, P::paused},
      {"pause asking", P::asking, pause, false, P::asking},
      {"resume paused", P::paused, resume, true, P::running},
      {"resume running", P::running, resume, false, P::running},
      {"ask running", P::running, ask, true, P::asking},
      {"ask paused", P::paused, ask, false, P::paused},
      {"ask countdown", P::countdown, ask, false, P::countdown},
      {"answer asking", P::asking, answer1, true, P::running},
      {"answer running", P::running, answer1, false, P::running},
      {"stop countdown", P::countdown, stop, true, P::stopped},
      {"stop running", P::running, stop, true, P::stopped},
      {"stop paused", P::paused, stop, true, P::stopped},
      {"stop asking", P::asking, stop, true, P::stopped},
      {"stop stopped", P::stopped, stop, false, P::stopped},
      {"set_auto countdown", P::countdown, autoset, true, P::countdown},
      {"set_auto running", P::running, autoset, false, P::running},
  };
  for (const auto& c : cases) {
    // A new hub for each row keeps question ids and epochs from carrying over.
    auto h = new_control_status(0, clock);
    switch (c.from) {
      case P::countdown: break;
      case P::running: begin_control_run(*h); break;
      case P::paused: begin_control_run(*h), pause_control_run(*h, "p"); break;
      case P::asking: begin_control_run(*h), open_question(*h, "q", ""); break;
      // Final phases are reached straight from countdown, since a run can be ended before it
      // begins.
      default: end_control_run(*h, c.from, "end"); break;
    }
    // The results of the setup calls are ignored above, so this catches a setup that did not reach
    // its phase.
    ASSERT_EQ(current_phase(*h), c.from) << c.name;
    // Subscribes after the setup, so that only the operation under test can count as a change.
    auto receiver = h->subscribe();
    const auto before = snapshot_control_status(*h);
    EXPECT_EQ(c.op(*h), c.accepted) << c.name;
    EXPECT_EQ(current_phase(*h), c.to) << c.name;
    // Accepted changes publish a version; refused ones publish nothing.
    EXPECT_EQ(receiver.has_changed(), c.accepted) << c.name;
    // A refused operation must leave the written status as it was, not just the phase.
    if (!c.accepted) {
      EXPECT_EQ(control_status_json(snapshot_control_status(*h)), control_status_json(before)) << c.name;
    }
  }
}

TEST_F(HubFixture, TogglePauseFollowsThePhase) {
  toggle_pause(*hub);  // countdown: begins, epoch unchanged
  EXPECT_EQ(status().phase, ControlPhase::running);
  EXPECT_EQ(status().epoch, 0u);
  toggle_pause(*hub);  // running: pauses
  EXPECT_EQ(status().phase, ControlPhase::paused);
  EXPECT_EQ(status().note, "Paused");
  EXPECT_EQ(status().epoch, 1u);
  toggle_pause(*hub);  // paused: resumes, note emptied
  EXPECT_EQ(status().phase, ControlPhase::running);
  EXPECT_EQ(status().note, "");
  EXPECT_EQ(status().epoch, 1u);
  ASSERT_TRUE(open_question(*hub, "q", ""));
  toggle_pause(*hub);  // asking: nothing
  EXPECT_EQ(status().phase, ControlPhase::asking);
  end_control_run(*hub, ControlPhase::done, "");
  toggle_pause(*hub);  // final: nothing
  EXPECT_EQ(status().phase, ControlPhase::done);
}

// An answer counts only when its id matches the open question, so a late click cannot answer the
// next one. Opening a question resets the last answer to none. Asking and answering leave the
// epoch alone.
TEST_F(HubFixture, QuestionsCountFromOneAndStaleAnswersAreRefused) {
  to_running();
  EXPECT_EQ(open_question(*hub, "First", "d"), 1u);
  EXPECT_FALSE(answer_question(*hub, 2, true, false));
  ASSERT_TRUE(status().question);
  EXPECT_EQ(status().question->id, 1u);
  EXPECT_TRUE(answer_question(*hub, 1, false, true));
  EXPECT_FALSE(status().auto_allow);  // deny with rest leaves auto alone
  EXPECT_EQ(status().answer, ControlAnswer::no);
  EXPECT_FALSE(status().question);
  EXPECT_EQ(open_question(*hub, "Second", "d"), 2u);
  EXPECT_EQ(status().answer, ControlAnswer::none);
  EXPECT_TRUE(answer_question(*hub, 2, true, true));
  EXPECT_TRUE(status().auto_allow);
  EXPECT_EQ(status().answer, ControlAnswer::yes);
  EXPECT_EQ(status().epoch, 0u);
}

// Ending closes the open question and raises the epoch from 0 to 1. A second end is refused and
// changes nothing, so the first reason stays on show.
TEST_F(HubFixture, EndingIsFinalAndKeepsItsNoteAndEpoch) {
  to_asking();
  EXPECT_TRUE(end_control_run(*hub, ControlPhase::failed, "Broke"));
  EXPECT_EQ(status().epoch, 1u);
  EXPECT_FALSE(status().question);
  EXPECT_FALSE(end_control_run(*hub, ControlPhase::stopped, "Again"));
  EXPECT_EQ(status().phase, ControlPhase::failed);
  EXPECT_EQ(status().note, "Broke");
  EXPECT_EQ(status().epoch, 1u);
  // A caption still goes through after the end.
  auto receiver = hub->subscribe();
  EXPECT_TRUE(set_caption(*hub, "Finished"));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(status().caption, "Finished");
}

TEST_F(HubFixture, EndingWithANonFinalPhaseIsRefused) {
  to_running();
  EXPECT_FALSE(end_control_run(*hub, ControlPhase::paused, "x"));
  EXPECT_EQ(status().phase, ControlPhase::running);
  EXPECT_EQ(status().epoch, 0u);
}

// The letter takes two bytes in UTF-8, so 140 characters are 280 bytes here. Counting bytes would
// cut after 70 letters. Nothing is added to mark the cut.
TEST_F(HubFixture, StepCaptionKeepsTheFirst140Characters) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "é";
  set_step_caption(*hub, text);
  std::string expected;
  for (int i = 0; i < 140; ++i) expected += "é";
  EXPECT_EQ(status().caption, expected);
  set_step_caption(*hub, "short");
  EXPECT_EQ(status().caption, "short");
}

// The limit is 6000 characters, and text of exactly that length is untouched. Each emoji takes
// four bytes but counts as one, so 6001 of them leave 1 over. The notice comes on top of the 6000
// characters that are kept.
TEST(CutLongText, Table) {
  const std::string a6000(6000, 'a');
  std::string emoji6001;
  for (int i = 0; i < 6001; ++i) emoji6001 += "\U0001F600";
  std::string emoji6000;
  for (int i = 0; i < 6000; ++i) emoji6000 += "\U0001F600";
  EXPECT_EQ(cut_long_text(""), "");
  EXPECT_EQ(cut_long_text(a6000), a6000);
  EXPECT_EQ(cut_long_text(a6000 + "b"), a6000 + "\n\n[Cut here: 1 more characters are not shown.]");
  EXPECT_EQ(cut_long_text(a6000 + "xyz"), a6000 + "\n\n[Cut here: 3 more characters are not shown.]");
  EXPECT_EQ(cut_long_text(emoji6001), emoji6000 + "\n\n[Cut here: 1 more characters are not shown.]");
}

TEST_F(HubFixture, QuestionDetailIsCut) {
  to_running();
  open_question(*hub, "t", std::string(6001, 'x'));
  EXPECT_EQ(status().question->detail, cut_long_text(std::string(6001, 'x')));
}

// The action limit goes from 60 to 120, 180 and 240 and stays there. The time allowance has no
// such cap in these steps: the fourth grant still succeeds and brings it to 600 * 5 = 3000
// seconds.
TEST_F(HubFixture, GrantAddsSixtyUpTo240AndAlwaysTenMinutes) {
  const std::uint32_t expected_limits[] = {120, 180, 240, 240};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(grant_more_actions(*hub));
    EXPECT_EQ(status().limit, expected_limits[i]);
    EXPECT_EQ(status().time_allowance, std::chrono::seconds(600 * (i + 2)));
  }
}

// The sixtieth action is still allowed, though the budget counts as exhausted right after it. The
// next attempt ends the run, returns the reason and is not counted, so the total stays at 60.
TEST_F(HubFixture, SpendingActionsStopsAtTheLimit) {
  to_running();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(spend_action(*hub), std::nullopt) << i;
  EXPECT_EQ(status().actions, 60u);
  EXPECT_TRUE(budget_exhausted(*hub));
  EXPECT_EQ(spend_action(*hub), "Stopped after 60 actions.");
  EXPECT_EQ(status().phase, ControlPhase::stopped);
  EXPECT_EQ(status().note, "Stopped after 60 actions.");
  EXPECT_EQ(status().actions, 60u);
}

// The allowance is used up at exactly 600 seconds, not after it. Asking for the budget does not
// end the run; the next attempt to spend does.
TEST_F(HubFixture, SpendingActionsStopsAtTheTimeAllowance) {
  to_running();
  clock.advance(599s);
  EXPECT_FALSE(budget_exhausted(*hub));
  clock.advance(1s);
  EXPECT_TRUE(budget_exhausted(*hub));
  EXPECT_EQ(spend_action(*hub), "Stopped after 10 minutes.");
  EXPECT_EQ(status().phase, ControlPhase::stopped);
}

// The parts that count are 300 and 100 seconds, so 400 in all. Another 319 makes 719, which
// enforce_time_limit still lets pass, and one more reaches 720, where it ends the run. That is two
// minutes beyond the 600 seconds at which spend_action refuses.
TEST_F(HubFixture, RunningTimeCountsOnlyRunning) {
  clock.advance(1000s);  // countdown does not count
  to_running();
  clock.advance(300s);
  ASSERT_TRUE(pause_control_run(*hub, "Paused"));
  clock.advance(5000s);  // paused does not count
  ASSERT_TRUE(resume_control_run(*hub));
  clock.advance(100s);
  ASSERT_TRUE(open_question(*hub, "q", ""));
  clock.advance(5000s);  // asking does not count
  ASSERT_TRUE(answer_question(*hub, 1, true, false));
  EXPECT_EQ(status().running_time(clock.steady_now()), 400s);
  clock.advance(319s);
  enforce_time_limit(*hub);
  EXPECT_EQ(status().phase, ControlPhase::running);
  clock.advance(1s);  // 720 s of running time
  enforce_time_limit(*hub);
  EXPECT_EQ(status().phase, ControlPhase::stopped);
  EXPECT_EQ(status().note, "Stopped after 12 minutes.");
  // Time after the end does not count either, and a second stop is refused.
  clock.advance(10000s);
  EXPECT_EQ(status().running_time(clock.steady_now()), 720s);
  enforce_time_limit(*hub);
  EXPECT_EQ(status().note, "Stopped after 12 minutes.");
}

// The hold is measured from the moment of resuming. The clock stands still meanwhile, so it does
// not matter whether the waiter starts before or after the resume.
TEST_F(HubFixture, WaitUntilRunningHoldsFor700msAfterResume) {
  to_paused();
  auto waiter = std::async(std::launch::async, [&] { return wait_until_running(*hub); });
  ASSERT_TRUE(resume_control_run(*hub));
  // Advancing the clock before the waiter sleeps would test nothing, so this waits for it to
  // settle.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(699ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A wait of zero only looks at the future: 699 ms must not be enough.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  const auto result = waiter.get();
  EXPECT_TRUE(result.running);
  // The epoch was raised by the pause, and resuming leaves it at 1.
  EXPECT_EQ(result.epoch, 1u);
}

TEST_F(HubFixture, WaitUntilRunningEndsWhenTheRunEndsOrIsCancelled) {
  to_paused();
  auto waiter = std::async(std::launch::async, [&] { return wait_until_running(*hub); });
  end_control_run(*hub, ControlPhase::stopped, "");
  EXPECT_FALSE(waiter.get().running);

  // This run never leaves countdown, so only the stop request can end the wait.
  auto other = new_control_status(0, clock);
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return wait_until_running(*other, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(cancelled.get().running);
}

// Runs an ask on its own thread once the run is past its resume delay.
struct AskFixture : HubFixture {
  // Returns once question 1 is open, so a test can answer it straight away.
  std::future<bool> ask() {
    to_running();
    // Gets past the 700 ms hold first. Without this the ask would sleep on a clock that nobody
    // moves, and the wait below would not end.
    clock.advance(700ms);
    auto f = std::async(std::launch::async, [this] { return ask_and_wait(*hub, "Allow?", "detail"); });
    auto receiver = hub->subscribe();
    receiver.wait_until([](const ControlStatus& s) { return s.phase == ControlPhase::asking; });
    return f;
  }
};

TEST_F(AskFixture, AnsweredYes) {
  auto answer = ask();
  EXPECT_TRUE(answer_question(*hub, 1, true, false));
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(status().phase, ControlPhase::running);
}

TEST_F(AskFixture, AnsweredNo) {
  auto answer = ask();
  EXPECT_TRUE(answer_question(*hub, 1, false, false));
  EXPECT_FALSE(answer.get());
}

// Silence counts as a refusal. After 120 seconds the question is closed, the answer is recorded as
// no and the run goes back to running.
TEST_F(AskFixture, UnansweredFor120sIsNo) {
  auto answer = ask();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(119s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(status().phase, ControlPhase::running);
  EXPECT_FALSE(status().question);
  EXPECT_EQ(status().answer, ControlAnswer::no);
}

// The end of the run has to wake the asker; the clock does not move here, so the timeout cannot.
TEST_F(AskFixture, RunEndedWhileAskingIsNo) {
  auto answer = ask();
  end_control_run(*hub, ControlPhase::stopped, "");
  EXPECT_FALSE(answer.get());
}

TEST_F(HubFixture, AskOnAnEndedRunIsNoAtOnce) {
  end_control_run(*hub, ControlPhase::done, "");
  EXPECT_FALSE(ask_and_wait(*hub, "t", "d"));
  // The counter shows that no question was opened, not even briefly.
  EXPECT_EQ(status().question_counter, 0u);
}

// Two asks compete for one run. The second must queue until the first is answered, and then sit
// out the resume delay as well.
TEST_F(AskFixture, QuestionsWaitTheirTurn) {
  auto first = ask();
  auto second = std::async(std::launch::async, [this] { return ask_and_wait(*hub, "Second", ""); });
  while (hub->question_lock().queue_length() < 2) std::this_thread::yield();
  EXPECT_EQ(status().question->title, "Allow?");
  ASSERT_TRUE(answer_question(*hub, 1, true, false));
  // Taking the first result here makes sure that ask has returned, so the sleeper awaited next is
  // the second one.
  EXPECT_TRUE(first.get());
  // The second question opens only 700 ms after the run went back to running.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(700ms);
  auto receiver = hub->subscribe();
  const auto asking = receiver.wait_until([](const ControlStatus& s) { return s.phase == ControlPhase::asking; });
  ASSERT_TRUE(asking);
  // The counter goes on within a run, so an answer meant for question 1 could not reach this one.
  EXPECT_EQ(asking->question->id, 2u);
  EXPECT_EQ(asking->question->title, "Second");
  ASSERT_TRUE(answer_question(*hub, 2, false, false));
  EXPECT_FALSE(second.get());
}

// Reading the slot leaves the run in place, while take hands it over and empties the slot. An
// empty slot reads as null.
TEST(ControlStateSlot, HoldsAndTakesTheRun) {
  ControlState state;
  EXPECT_EQ(current_control_run(state), nullptr);
  auto run = std::make_shared<ControlRun>();
  state.store(run);
  EXPECT_EQ(current_control_run(state), run);
  EXPECT_EQ(state.take(), run);
  EXPECT_EQ(current_control_run(state), nullptr);
}

}  // namespace
}  // namespace nimbrel
