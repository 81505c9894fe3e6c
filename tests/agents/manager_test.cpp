// The agent manager: turns that replace, cancel and discard each other, and
// stopping the running agent, also while a turn talks to it.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/manager.h"
#include "agents/prompt_turn.h"

namespace nimbrel {
namespace {

using namespace nimbrel::testing;
using nlohmann::json;

TEST(AgentManager, TurnsReplaceCancelAndDiscard) {
  AgentManager manager;
  cancel_agent_turn(manager, true);  // no turn yet: nothing happens
  EXPECT_EQ(*manager.current_turn.lock(), nullptr);

  auto first = begin_agent_turn(manager);
  EXPECT_FALSE(first->cancel_requested());
  EXPECT_FALSE(first->discarded());
  EXPECT_EQ(*manager.current_turn.lock(), first);

  // Stop without discarding: the turn stays and its ending stays visible.
  cancel_agent_turn(manager, false);
  EXPECT_TRUE(first->cancel_requested());
  EXPECT_FALSE(first->discarded());
  EXPECT_EQ(*manager.current_turn.lock(), first);
  // A reader that subscribes after the cancel still finds it.
  EXPECT_TRUE(first->cancel_reader().borrow());

  // A new turn discards and cancels the one it replaces.
  auto second = begin_agent_turn(manager);
  EXPECT_TRUE(first->discarded());
  auto reader = second->cancel_reader();
  auto third = begin_agent_turn(manager);
  EXPECT_TRUE(second->discarded());
  EXPECT_TRUE(reader.borrow());
  EXPECT_FALSE(third->cancel_requested());

  // The command's body works on the application's manager.
  AppState state;
  auto turn = begin_agent_turn(*state.agent_manager);
  cancel_agent(state, true);
  EXPECT_TRUE(turn->discarded());
  EXPECT_TRUE(turn->cancel_requested());
}

TEST(AgentManager, StopWithAnEmptySlotReturnsAndLeavesItEmpty) {
  auto manager = std::make_shared<AgentManager>();
  auto turn = begin_agent_turn(*manager);
  stop_agent_session(*manager);
  EXPECT_TRUE(turn->cancel_requested());
  EXPECT_FALSE(turn->discarded());
  EXPECT_EQ(*manager->agent_session.lock(), nullptr);
}

// Runs one question the way the overlay's task does, holding the session
// lock from the start to the end of the turn.
struct Question {
  std::shared_ptr<AgentTurn> turn;
  EventLog events;
  AgentResult<void> outcome;
  std::string answer;
  std::uint32_t pid = 0;  // of the agent, set before the turn begins
};

void ask(AgentManager& manager, const AgentLaunch& launch, TurnInput input, Question& q) {
  q.turn = begin_agent_turn(manager);
  auto cancel = q.turn->cancel_reader();
  auto slot = manager.agent_session.lock();
  auto start = start_session_or_cancel(real_spawner(), *slot, launch, input, cancel);
  if (start.kind != SessionStart::Kind::started) {
    q.outcome = std::unexpected(AgentError::message("start did not complete"));
    return;
  }
  q.pid = (*slot)->connection.pid();
  TurnContext context = new_turn_context(q.turn, q.events.emitter(), launch, nullptr);
  q.outcome = prompt_turn(context, **slot, input, start.fresh);
  q.answer = context.answer;
}

TEST(AgentManager, StopDuringAnAnswerWaitsForTheTurnThenEndsTheAgent) {
  TempFolder tmp;
  const AgentLaunch launch = scripted_launch(tmp.path() / "log");
  auto manager = std::make_shared<AgentManager>();
  TurnInput input;
  input.folder = tmp.path();
  input.prompt = script({{{"say", "Working"}}, {{"until_cancel", true}}, {{"stop", "cancelled"}}});

  Question q;
  std::thread task([&] { ask(*manager, launch, input, q); });
  q.events.wait_for("ai-chunk");
  const auto pid = q.pid;
  stop_agent_session(*manager);
  task.join();

  // The stop came after the turn had ended, which stayed visible.
  ASSERT_TRUE(q.outcome.has_value()) << q.outcome.error().text;
  EXPECT_EQ(q.answer, "Working\n\nStopped.");
  EXPECT_EQ(q.events.names(), (std::vector<std::string>{"ai-chunk", "ai-chunk"}));
  EXPECT_EQ(*manager->agent_session.lock(), nullptr);
  EXPECT_TRUE(process_gone(pid));
}

TEST(AgentManager, SecondQuestionDiscardsTheFirstAndWaitsForTheSession) {
  TempFolder tmp;
  const AgentLaunch launch = scripted_launch(tmp.path() / "log");
  AgentManager manager;
  TurnInput input;
  input.folder = tmp.path();
  input.prompt = script({{{"say", "First"}}, {{"until_cancel", true}}, {{"say", "late"}}, {{"stop", "cancelled"}}});

  Question first;
  std::thread first_task([&] { ask(manager, launch, input, first); });
  first.events.wait_for("ai-chunk");
  const auto pid = first.pid;

  TurnInput next = input;
  next.prompt = "Second";
  next.open_new_session = true;
  Question second;
  std::thread second_task([&] { ask(manager, launch, next, second); });
  first_task.join();
  second_task.join();

  // Nothing of the first turn reached the user after it was replaced.
  ASSERT_TRUE(first.outcome.has_value()) << first.outcome.error().text;
  EXPECT_TRUE(first.turn->discarded());
  EXPECT_EQ(first.events.names(), std::vector<std::string>{"ai-chunk"});
  EXPECT_EQ(first.answer, "Firstlate\n\nStopped.");  // still recorded in the context

  ASSERT_TRUE(second.outcome.has_value()) << second.outcome.error().text;
  EXPECT_EQ(second.answer, "Second");
  // The same process, in a new protocol session.
  auto slot = manager.agent_session.lock();
  EXPECT_EQ((*slot)->connection.pid(), pid);
  EXPECT_EQ((*slot)->session_id, "s2");
  end_agent_session(*slot);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace nimbrel
