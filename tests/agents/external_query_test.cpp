// The external_query command on a real App (fake shell and desktop) whose
// chosen agent is the scripted SDK agent, installed as `codex-acp` in the
// user's ~/.local/bin: what the agent receives, the events the overlay sees,
// stop and abandon, the history and audit records, and the failure sentences.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "app_bench.h"
#include "agents/external_query.h"
#include "agents/manager.h"
#include "answer/stream_query.h"
#include "context/desktop_context.h"
#include "core/app.h"
#include "core/app_state.h"
#include "history/history.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "settings/data_folder.h"
#include "windows/windows.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using namespace nimbrel::testing;
using nlohmann::json;

// The prompt is the script: the agent plays the steps it reads from the question's text. The same
// text is therefore expected later in what the agent received and in the history.
ExternalQueryArgs question(json steps, bool new_session, bool new_context = false) {
  ExternalQueryArgs args;
  args.prompt = script(std::move(steps));
  args.new_session = new_session;
  args.new_context = new_context;
  return args;
}

// Questions are answered by tasks on `runtime_`, so a test waits for an event to act in the middle
// of an answer and for wait_idle to look at the outcome. Settings, history, audit log and agent
// program lie in the test's own folder.
class ExternalQuery : public AppBench {
 protected:
  // Several blocking threads leave room for a new question while the answer it replaces is still
  // ending.
  ExternalQuery() : AppBench(4) {}
  void SetUp() override {
    if (find_agent_executable("codex-acp", {})) GTEST_SKIP() << "a codex-acp on PATH would be found first";
    // Both folders must be set before choose_agent and install_agent: the settings are saved
    // through data_folder(), which asks the desktop, and the agent is looked up under the
    // profile's .local/bin.
    desktop_.set_known_folder(KnownFolder::roaming_app_data, (tmp_.path() / "roaming").string());
    desktop_.set_known_folder(KnownFolder::profile, (tmp_.path() / "home").string());
    app_.manage(state_);
    // Reads the flag on each call, so a test can sign the user out after the set-up.
    set_signed_in_test(app_, [this](App&) { return signed_in_.load(); });
    choose_agent("codex");
    install_agent(json::object());
  }

  // Discards a turn that may still run, waits for its task, and then stops the agent, so no task
  // is left using the fixture. This runs after a skipped SetUp too, which works because `state_`
  // is made with the fixture.
  void TearDown() override {
    cancel_agent(*state_, true);
    runtime_.wait_idle();
    stop_agent_session(*state_->agent_manager);
  }

  // Saves settings that are at their defaults apart from the agent and its folder. An empty folder
  // lets the agent work in the data folder's workspace.
  void choose_agent(std::string agent, std::string folder = "") {
    AppConfig settings;
    settings.agent = std::move(agent);
    settings.agent_folder = std::move(folder);
    ASSERT_TRUE(data_folder().save_config_default(settings));
  }

  // `codex-acp` as the scripted agent with `config`, or as any shell text.
  void install_agent(json config) {
    // Tells the agent where to log what it receives, which is the file received() reads.
    config["log"] = log_file().string();
    // `exec` puts the agent in the place of the shell, so the process the app started is the agent
    // itself. The arguments stand in single quotes, so the config must not contain one.
    install_agent_script("exec '" + node_path() + "' '" + NIMBREL_SCRIPTED_PEER + "' '" + config.dump() + "'");
  }
  // Replaces the program on disk. An agent that already runs is unaffected, and the new text
  // counts from the next start.
  void install_agent_script(const std::string& body) {
    const auto bin = tmp_.path() / "home" / ".local" / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "codex-acp") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / "codex-acp").c_str(), 0755);
  }

  // Returns once the question is accepted or refused. What goes wrong later, even an agent that
  // cannot start, arrives as an `ai-error` event and not in this result.
  Result<void> ask(ExternalQueryArgs args) { return external_query(app_, std::move(args), spawner()); }
  // Asks and waits until the answering task has ended.
  void ask_and_wait(ExternalQueryArgs args) {
    auto asked = ask(std::move(args));
    ASSERT_TRUE(asked) << asked.error();
    runtime_.wait_idle();
  }

  // The real process starter, counting the agents it started.
  AgentSpawner spawner() {
    return AgentSpawner{[this](const ChildSpec& spec) -> Result<std::unique_ptr<ChildProcess>> {
                          // A start that is made to fail returns before the count, so `starts_`
                          // leaves it out.
                          if (fail_start_) return fail("boom");
                          auto child = start_linux_child(spec);
                          // The app starts agents from its tasks while the test thread waits in
                          // wait_for_starts, hence the lock and the notification.
                          std::lock_guard lock(starts_mutex_);
                          ++starts_;
                          starts_changed_.notify_all();
                          return child;
                        },
                        std::nullopt};
  }
  // Returns at once if enough agents have started already. The 60 seconds are reached just when
  // the test fails.
  void wait_for_starts(int count) {
    std::unique_lock lock(starts_mutex_);
    EXPECT_TRUE(starts_changed_.wait_for(lock, 60s, [&] { return starts_ >= count; }));
  }

  DataFolder data_folder() { return DataFolder(folder_lookup_from(desktop_)); }
  std::filesystem::path log_file() const { return tmp_.path() / "agent.log"; }
  // The newest exchange comes first.
  std::vector<SessionEntry> history() { return load_history(data_folder().dir()); }
  std::vector<json> received(const std::string& method) const { return params_of(read_agent_log(log_file()), method); }
  // An empty slot means that no agent is kept, so the next question has to start one.
  bool slot_empty() { return *state_->agent_manager->agent_session.lock() == nullptr; }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::atomic<bool> signed_in_{true};
  std::atomic<bool> fail_start_{false};
  std::mutex starts_mutex_;
  std::condition_variable starts_changed_;
  int starts_ = 0;
};

// These refusals come back from the call itself, with no event and no agent started.
TEST_F(ExternalQuery, RefusedQuestionsStartNothing) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string agent;
    std::string folder;
    std::string sentence;
  };
  // The signed-out case has no external agent chosen either, so it also shows that the sign-in is
  // checked first. In the folder case, the blanks and quotes around the path are gone from the
  // sentence.
  const std::vector<Case> cases = {
      {"signed out", false, "builtin", "", "Sign in to Nimbrel first."},
      {"own assistant", true, "builtin", "", "No external agent is chosen in Settings."},
      {"id in the wrong case", true, "Codex", "", "No external agent is chosen in Settings."},
      {"missing folder", true, "codex", "  \"/no/such/folder\" ", "The agent's folder does not exist: /no/such/folder"},
      {"program not installed", true, "antigravity", "",
       "Antigravity is not installed: `agy` was not found. Install it with: "
       "See antigravity.example.com/docs (its maker offers no install command for Linux)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where `agy` is installed the question would not be refused, so the case is left out.
    if (c.agent == "antigravity" && find_agent_executable("agy", {})) continue;
    signed_in_ = c.signed_in;
    choose_agent(c.agent, c.folder);
    auto asked = ask(question({say("hi")}, true));
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), c.sentence);
  }
  // Lets a task that was started by mistake finish first, otherwise its events could come after
  // the check.
  runtime_.wait_idle();
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(starts_, 0);
}

TEST_F(ExternalQuery, AnswersWithContextAndScreenshotAndRecordsTheExchange) {
  install_agent({{"image", true}});
  std::string selection;
  for (int i = 0; i < 100; ++i) selection += "\xc3\xa9";  // 100 characters, 200 bytes
  ExternalQueryArgs args = question({say("Hello"),
                                     tool_call("tool_call", "t1", {{"title", "Read notes"}, {"kind", "read"},
                                                                   {"status", "pending"}, {"rawInput", {{"path", "/n"}}}}),
                                     tool_call("tool_call_update", "t1", {{"status", "completed"}}), say("Done.")},
                                    true, true);
  args.selected_text = selection;
  args.screenshot_b64 = "U0hPVA==";
  args.window_title = "Inbox - Mail";
  args.app_context = json{{"app_name", "Mail"}, {"browser_url", nullptr}, {"file_path", nullptr}};
  args.content_type = "text";
  const std::string prompt = args.prompt;
  ask_and_wait(args);

  // The question, then the context text, then the screenshot.
  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  const json blocks = prompts[0]["prompt"];
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["text"], prompt);
  // Built with the program's own function, so this checks how the context and the paste
  // instruction are joined, not the wording of the context.
  const auto screen = format_screen_context(args.window_title, args.app_context, args.selected_text);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(blocks[1]["text"], *screen + "\n\n" + std::string(PASTE_INSTRUCTION));
  EXPECT_EQ(blocks[2], json({{"data", "U0hPVA=="}, {"mimeType", "image/jpeg"}, {"type", "image"}}));
  const auto opened = received("session/new");
  ASSERT_EQ(opened.size(), 1u);
  // No folder is chosen in the settings, so the session opens in the workspace inside the data
  // folder.
  EXPECT_EQ(opened[0]["cwd"], (data_folder().dir() / "workspace").string());
  EXPECT_EQ(opened[0]["mcpServers"], json::array());

  // The answer streamed to every window, in order.
  std::vector<std::string> shape;
  for (const auto& e : shell_.events()) {
    EXPECT_FALSE(e.to.has_value());
    // Tool events carry an object and are listed by call id. Text chunks and the empty end payload
    // are listed as JSON, so quotes and line breaks stay visible.
    shape.push_back(e.name + " " + (e.payload.is_object() ? e.payload["call_id"].get<std::string>() : e.payload.dump()));
  }
  // Text that follows a tool call starts with a blank line, so the chunks add up to the response
  // that the history holds.
  EXPECT_EQ(shape, (std::vector<std::string>{"ai-chunk \"Hello\"", "tool-calling t1", "tool-result t1",
                                             "ai-chunk \"\\n\\nDone.\"", "ai-done null"}));

  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id.size(), 36u);
  // The manual clock was never moved, so the time can be compared exactly.
  EXPECT_EQ(entries[0].timestamp, now_rfc3339(clock_));
  EXPECT_EQ(entries[0].content_type, "text");
  // The first 160 of the 200 bytes, which are 80 whole characters of two bytes each, so no
  // character is cut in half.
  EXPECT_EQ(entries[0].context_preview, selection.substr(0, 160));
  EXPECT_EQ(entries[0].query, prompt);
  EXPECT_EQ(entries[0].response, "Hello\n\nDone.");
  ASSERT_EQ(entries[0].tool_calls.size(), 1u);
  // The duration is taken from the entry itself because it cannot be foretold. The approver is
  // "agent" since the agent ran the call without asking.
  EXPECT_EQ(entries[0].tool_calls[0], (AuditEntry{"Read notes", json{{"path", "/n"}}, "completed",
                                                  entries[0].tool_calls[0].duration_ms, "agent"}));

  std::ifstream audit(data_folder().dir() / "audit.log");
  std::string line;
  ASSERT_TRUE(std::getline(audit, line));
  EXPECT_EQ(json::parse(line)["tool"], "Read notes");
  // A second line would mean the call was written again at the end of the turn.
  EXPECT_FALSE(std::getline(audit, line));
}

// Each tool call the agent ran leaves one audit line when it finishes,
// whatever then happens to the turn; nothing is appended again at its end.
TEST_F(ExternalQuery, EveryFinishedCallIsAuditedOnce) {
  const json look = tool_call("tool_call", "t1", {{"title", "Look"}, {"status", "pending"}});
  const json looked = tool_call("tool_call_update", "t1", {{"status", "completed"}});
  // Removes the log after reading it, so each round sees just its own lines. Call it when the
  // runtime is idle, or a line could be lost between the reading and the removal.
  const auto audit_tools = [this] {
    std::vector<std::string> tools;
    std::ifstream in(data_folder().dir() / "audit.log");
    for (std::string line; std::getline(in, line);) tools.push_back(json::parse(line)["tool"].get<std::string>());
    std::filesystem::remove(data_folder().dir() / "audit.log");
    return tools;
  };

  // The agent exits mid-turn after its call completed.
  ask_and_wait(question({look, looked, say("Part"), {{"exit", 3}}}, true));
  EXPECT_EQ(shown_.names().back(), "ai-error");
  EXPECT_EQ(audit_tools(), std::vector<std::string>{"Look"});

  // The turn is discarded (a new conversation) after its call completed.
  ASSERT_TRUE(ask(question({look, looked, {{"until_cancel", true}}, {{"stop", "cancelled"}}}, true)));
  // The 1 skips the result of the round before, which is still in `shown_`. Without it the wait
  // would end at once and the turn might be discarded before its call finished.
  shown_.wait_for("tool-result", 1);
  cancel_agent(*state_, true);
  runtime_.wait_idle();
  EXPECT_EQ(audit_tools(), std::vector<std::string>{"Look"});
  // Neither the failed turn nor the discarded one is kept as an exchange, although their calls are
  // in the audit log.
  EXPECT_TRUE(history().empty());

  // A normal run: one line per call.
  ask_and_wait(question({look, looked, tool_call("tool_call", "t2", {{"title", "Edit"}, {"status", "failed"}}),
                         say("Done")},
                        true));
  EXPECT_EQ(audit_tools(), (std::vector<std::string>{"Look", "Edit"}));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].tool_calls.size(), 2u);
}

// Asks three questions: a new session, the same one continued, and another new one. That makes one
// process, two sessions and three prompts.
TEST_F(ExternalQuery, AConversationKeepsItsAgentAndANewOneOpensAnotherSessionOnIt) {
  ask_and_wait(question({say("one")}, true, true));
  ask_and_wait(question({say("two")}, false, false));
  ask_and_wait(question({say("three")}, true, false));

  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(received("initialize").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 2u);
  const auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 3u);
  // The continuing question goes alone; a new session gets the context again.
  EXPECT_EQ(prompts[1]["prompt"].size(), 1u);
  EXPECT_EQ(prompts[1]["sessionId"], "s1");
  EXPECT_EQ(prompts[2]["prompt"].size(), 2u);
  EXPECT_EQ(prompts[2]["sessionId"], "s2");
  // No context at all: the context text is the paste instruction alone.
  EXPECT_EQ(prompts[2]["prompt"][1]["text"], std::string(PASTE_INSTRUCTION));

  const auto entries = history();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].response, "three");
  EXPECT_EQ(entries[1].response, "two");
  // The first question named no content type and had no selection, which is stored as "unknown"
  // and an empty preview.
  EXPECT_EQ(entries[2].content_type, "unknown");
  EXPECT_EQ(entries[2].context_preview, "");
}

// The second question asks to continue, but the agent that knew the conversation is gone, so the
// app starts another and says so before the answer.
TEST_F(ExternalQuery, AfterAFailedTurnTheNextQuestionRestartsTheAgentWithANotice) {
  ask_and_wait(question({say("Part"), {{"exit", 3}}}, true, true));
  EXPECT_EQ(shown_.names(), (std::vector<std::string>{"ai-chunk", "ai-error"}));
  // The failed turn must empty the slot, or the next question would go to a dead process.
  EXPECT_TRUE(slot_empty());

  ask_and_wait(question({say("again")}, false, false));
  EXPECT_EQ(starts_, 2);
  const auto events = shown_.events();
  // `shown_` still holds the two events of the failed turn, so those of the second question begin
  // at index 2.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].second, "_Codex was restarted, so it does not remember earlier messages._");
  EXPECT_EQ(events[3].second, "\n\nagain");
  EXPECT_EQ(events[4].first, "ai-done");
  // The agent started anew hears the context again.
  EXPECT_EQ(received("session/prompt").back()["prompt"].size(), 2u);

  const auto entries = history();
  // The one entry belongs to the second question: the partial answer was not recorded, and the
  // notice is part of the stored response.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response, "_Codex was restarted, so it does not remember earlier messages._\n\nagain");
}

TEST_F(ExternalQuery, FailuresEndWithOneSentenceAndNoRecord) {
  struct Case {
    const char* name;
    json config;
    bool start_fails;
    json steps;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"agent exits during the answer", json::object(), false, {say("Part"), {{"exit", 3}}},
       "Codex problem: it stopped unexpectedly"},
      {"session refused", {{"refuse", {"session/new"}}}, false, {say("never")}, "Codex reported a problem. refused"},
      {"agent cannot start", json::object(), true, {say("never")}, "Codex problem: could not start it: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.clear_events();
    // Works for each case because the one before left the slot empty, so the new program is really
    // started.
    install_agent(c.config);
    fail_start_ = c.start_fails;
    ask_and_wait(question(c.steps, true, true));

    // Gathers the errors to show that there is exactly one, even where part of an answer was
    // already on screen.
    std::vector<std::string> errors;
    for (const auto& e : shell_.events()) {
      EXPECT_NE(e.name, "ai-done");
      if (e.name == "ai-error") errors.push_back(e.payload.get<std::string>());
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.sentence});
    // Holds for the refused session too, where the agent process did start: it is not kept for the
    // next question.
    EXPECT_TRUE(slot_empty());
  }
  EXPECT_TRUE(history().empty());
}

TEST_F(ExternalQuery, PermissionRequestsAreAskedInTheOverlay) {
  const json run_make = {{"toolCallId", "t1"}, {"title", "Run make"}, {"kind", "execute"},
                         {"rawInput", {{"command", "make"}}}};
  // `testing::ask` must be qualified because the fixture's own `ask` hides the script step of that
  // name.
  ASSERT_TRUE(ask(question({testing::ask(run_make), tool_call("tool_call_update", "t1", {{"status", "completed"}})},
                           true)));
  const json asked = shown_.wait_for("approval-required");
  EXPECT_EQ(asked["description"], "Codex wants to: Run make");
  EXPECT_EQ(asked["tool"], "execute");
  EXPECT_EQ(asked["risk_level"], "high");
  EXPECT_EQ(asked["args"], json({{"command", "make"}}));
  // The task is waiting for this answer, so wait_idle must come after the approval.
  approve_tool_call(*state_, asked["call_id"].get<std::string>());
  runtime_.wait_idle();

  // The script never announces the call with a `tool_call` step. The completed update alone yields
  // both `tool-calling` and `tool-result`.
  EXPECT_EQ(shown_.names(), (std::vector<std::string>{"approval-required", "ai-chunk", "tool-calling", "tool-result",
                                                      "ai-done"}));
  EXPECT_EQ(state_->pending_approvals->size(), 0u);
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response, "t1: yes");
  ASSERT_EQ(entries[0].tool_calls.size(), 1u);
  // "user" because the permission was given in the overlay. A call that runs unasked is recorded
  // with "agent".
  EXPECT_EQ(entries[0].tool_calls[0].approved_by, "user");
}

// `false` asks the agent to stop and keeps the exchange, while `true`, as in TearDown, discards
// the turn.
TEST_F(ExternalQuery, StopDuringTheAnswerEndsItAsStoppedAndRecordsIt) {
  ASSERT_TRUE(ask(question({say("Working"), {{"until_cancel", true}}, {{"stop", "cancelled"}}}, true)));
  // Waits for text to arrive, so that the stop falls into a running answer and not into the start
  // of the agent.
  shown_.wait_for("ai-chunk");
  cancel_agent(*state_, false);
  runtime_.wait_idle();

  EXPECT_EQ(received("session/cancel").size(), 1u);
  const auto events = shown_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].second, "\n\nStopped.");
  EXPECT_EQ(events[2].first, "ai-done");
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response, "Working\n\nStopped.");
  // The agent ended its turn when asked, so it is kept for the next question.
  EXPECT_FALSE(slot_empty());
}

TEST_F(ExternalQuery, ANewConversationAbandonsTheStreamingAnswer) {
  // The agent sends "late" after it is told to cancel, so text of the old turn arrives once the
  // new question is in and must be dropped.
  ASSERT_TRUE(ask(question({say("Old"), {{"until_cancel", true}}, say("late"), {{"stop", "cancelled"}}}, true)));
  shown_.wait_for("ai-chunk");
  ask_and_wait(question({say("New")}, true));

  // Nothing more of the old answer: no stop text, no completion, no record.
  std::vector<std::string> shape;
  for (const auto& [name, payload] : shown_.events()) shape.push_back(name + " " + payload.dump());
  EXPECT_EQ(shape, (std::vector<std::string>{"ai-chunk \"Old\"", "ai-chunk \"New\"", "ai-done null"}));
  const auto entries = history();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].response, "New");
  // The same agent process answered in a new session.
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(received("session/new").size(), 2u);
}

// There is no session to cancel yet, so the stop has to end the wait for the agent's first answer,
// and the process is not kept.
TEST_F(ExternalQuery, StopWhileTheAgentStartsSaysStoppedAndTheNextQuestionStartsItAgain) {
  install_agent_script("exec sleep 60");  // never answers `initialize`
  ASSERT_TRUE(ask(question({say("never")}, true)));
  // Without this the stop could come before the process exists, and the test would miss the case
  // it is meant for.
  wait_for_starts(1);
  cancel_agent(*state_, false);
  runtime_.wait_idle();

  std::vector<std::string> shape;
  for (const auto& [name, payload] : shown_.events()) shape.push_back(name + " " + payload.dump());
  // No text came before, so "Stopped." stands without the blank line it gets after a partial
  // answer. Nothing is recorded either.
  EXPECT_EQ(shape, (std::vector<std::string>{"ai-chunk \"Stopped.\"", "ai-done null"}));
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(slot_empty());

  // Puts the scripted agent back before the next question, which starts a second process from it.
  install_agent(json::object());
  ask_and_wait(question({say("back")}, true));
  EXPECT_EQ(starts_, 2);
  EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace nimbrel
