// Starting and reusing an agent session against real agents: the scripted
// SDK agent for the protocol's paths, shell agents where the exact lines on
// the wire or malformed replies matter.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_peer.h"
#include "agents/session.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using namespace nimbrel::testing;
using nlohmann::json;

// Starts `launch` for a turn in `folder` with the real process starter; the
// session goes into `slot`.
AgentResult<bool> start_in(const std::filesystem::path& folder, const AgentLaunch& launch,
                           std::shared_ptr<AgentSession>& slot) {
  // Everything but the folder stays at its default, so no new session is forced and no screen
  // tools are offered. The result is true when a session was opened and false when the one in
  // `slot` was reused.
  TurnInput input;
  input.folder = folder;
  return start_agent_session(real_spawner(), slot, launch, input);
}

// A shell agent that answers its requests, in order, with `results` (ids 1,
// 2, ...), then keeps reading.
std::string canned_agent(const std::vector<std::string>& results) {
  // Replies are matched to requests by count alone: the first line read is answered with id 1, the
  // second with id 2, whatever was asked. The results are printed from inside single quotes in the
  // shell, so they must not hold one.
  std::string script;
  for (std::size_t i = 0; i < results.size(); ++i) {
    script += "IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i + 1) +
              ",\"result\":" + results[i] + "}'; ";
  }
  // The final `cat` keeps the agent alive after its last reply. If the script ended here, a test
  // could see a lost connection instead of the reply it is about.
  return script + "cat >/dev/null";
}

TEST(SessionStart, ReusesTheProcessOpensNewSessionsOnRequestAndRestartsOnChange) {
  TempFolder tmp;
  const auto log = tmp.path() / "log";
  // The scripted agent logs each request it gets, which lets the test check what was sent and also
  // what was not.
  AgentLaunch launch = scripted_launch(log);
  TurnInput input;
  input.folder = tmp.path();
  std::shared_ptr<AgentSession> slot;

  auto first = start_agent_session(real_spawner(), slot, launch, input);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(*first);
  ASSERT_NE(slot, nullptr);
  // The agent numbers its sessions from "s1" within one process, so the id tells a new session on
  // the same process ("s2") from a new process ("s1" again).
  EXPECT_EQ(slot->session_id, "s1");
  EXPECT_FALSE(slot->images);
  // Kept to tell reuse from restart in the steps below.
  const auto pid = slot->connection.pid();
  auto received = read_agent_log(log);
  ASSERT_EQ(methods_of(received), (std::vector<std::string>{"initialize", "session/new"}));
  EXPECT_EQ(received[1]["params"], json({{"cwd", tmp.path().string()}, {"mcpServers", json::array()}}));

  // Same program, arguments, folder (written differently) and model; a
  // changed environment alone does not count: nothing is sent.
  input.folder = tmp.path().string() + "//";
  launch.env = {{"EXTRA", "1"}};
  auto again = start_agent_session(real_spawner(), slot, launch, input);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_FALSE(*again);
  EXPECT_EQ(slot->connection.pid(), pid);
  // Still the two requests of the first start, so reuse costs no message at all.
  EXPECT_EQ(read_agent_log(log).size(), 2u);

  // A new conversation: a new protocol session on the same process.
  input.open_new_session = true;
  // The handshake belongs to the process and is not repeated; only `session/new` is sent again.
  auto reopened = start_agent_session(real_spawner(), slot, launch, input);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text;
  EXPECT_TRUE(*reopened);
  EXPECT_EQ(slot->session_id, "s2");
  EXPECT_EQ(slot->connection.pid(), pid);
  EXPECT_EQ(methods_of(read_agent_log(log)),
            (std::vector<std::string>{"initialize", "session/new", "session/new"}));

  // Another folder: the old process is stopped before the new one starts.
  const auto other = tmp.path() / "other";
  std::filesystem::create_directories(other);
  input.folder = other;
  // Cleared so that the changed folder alone has to cause the restart. Left at true, a new session
  // on the old process would also return true.
  input.open_new_session = false;
  auto restarted = start_agent_session(real_spawner(), slot, launch, input);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().text;
  EXPECT_TRUE(*restarted);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_NE(slot->connection.pid(), pid);
  EXPECT_EQ(slot->session_id, "s1");
  // The test owns the last process and has to end it; the connection is moved out, so the slot
  // must not be used after this.
  kill_agent_process(std::move(slot->connection));
}

struct ModeCase {
  const char* name;
  // In order of preference, as the launch gives it; the agent's own order must not matter.
  std::vector<std::string> preferred;
  json modes;                       // null: the reply has no `modes`
  // No value means that no such request may be sent, which the test checks through the log.
  std::optional<std::string> sent;  // the `modeId` of session/set_mode
  // When set, the start must fail with this text and leave the slot without a session id.
  std::optional<std::string> error;
};

TEST(SessionStart, ModeChoiceAsksOnlyWhenNeededAndFollowsThePreferredOrder) {
  // Builds the `modes` member of a session/new reply, with each id used as its name too.
  auto modes = [](std::string current, std::vector<std::string> ids) {
    json available = json::array();
    for (auto& id : ids) available.push_back({{"id", id}, {"name", id}});
    return json{{"currentModeId", current}, {"availableModes", available}};
  };
  // A request is sent only when the current mode is not a preferred one. In the fourth row the
  // agent is in "plan"; "default" is not offered, so "ask" is taken, although the agent lists
  // "read-only" before it. With no preferred mode on offer the start fails, because a session that
  // does not ask first must not be used.
  const std::vector<ModeCase> cases = {
      {"no modes", {"read-only"}, nullptr, std::nullopt, std::nullopt},
      {"already asking", {"default"}, modes("default", {"default", "auto"}), std::nullopt, std::nullopt},
      {"codex from auto", {"read-only"}, modes("auto", {"read-only", "auto"}), "read-only", std::nullopt},
      {"preferred order, not the agent's", {"default", "ask", "read-only"},
       modes("plan", {"read-only", "plan", "ask"}), "ask", std::nullopt},
      {"nothing asks first", {"read-only"}, modes("auto", {"auto", "full"}), std::nullopt,
       "it started in the `auto` mode and offers no mode that asks first, so it was not used"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const auto log = tmp.path() / "log";
    json config = json::object();
    // A null here leaves `modes` out of the reply altogether, which is different from sending an
    // empty list.
    if (!c.modes.is_null()) config["session"] = {{"modes", c.modes}};
    AgentLaunch launch = scripted_launch(log, config, c.preferred);
    std::shared_ptr<AgentSession> slot;
    auto started = start_in(tmp.path(), launch, slot);
    if (c.error) {
      ASSERT_FALSE(started.has_value()) << c.name;
      EXPECT_EQ(started.error(), AgentError::message(*c.error)) << c.name;
      // The process has answered properly and stays in the slot, but the session it opened is not
      // recorded, so it cannot be used by mistake.
      ASSERT_NE(slot, nullptr) << c.name;
      EXPECT_FALSE(slot->session_id.has_value()) << c.name;
    } else {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().text;
      EXPECT_EQ(slot->session_id, "s1") << c.name;
    }
    auto received = read_agent_log(log);
    std::vector<std::string> expected = {"initialize", "session/new"};
    // In the failing case too, the log must end with session/new: no other mode is tried.
    if (c.sent) expected.push_back("session/set_mode");
    ASSERT_EQ(methods_of(received), expected) << c.name;
    if (c.sent) {
      EXPECT_EQ(received[2]["params"], json({{"modeId", *c.sent}, {"sessionId", "s1"}})) << c.name;
    }
    if (slot) kill_agent_process(std::move(slot->connection));
  }
}

TEST(SessionStart, RefusedModeChangeFailsTheStartAndLeavesNoSession) {
  TempFolder tmp;
  // The agent starts in "auto" and offers "default", so a mode change is due, and this agent is
  // told to refuse it.
  json config = {{"refuse", {"session/set_mode"}},
                 {"session", {{"modes", {{"currentModeId", "auto"},
                                         {"availableModes", {{{"id", "default"}, {"name", "Default"}}}}}}}}};
  AgentLaunch launch = scripted_launch(tmp.path() / "log", config);
  std::shared_ptr<AgentSession> slot;
  auto started = start_in(tmp.path(), launch, slot);
  ASSERT_FALSE(started.has_value());
  // The agent's own text and code come through unchanged. The code alone does not make it a
  // sign-in problem, so the sentence for the user is the general one.
  EXPECT_EQ(started.error(), AgentError::rpc("refused", -32000));
  EXPECT_EQ(agent_error_text(launch, started.error()), "Codex reported a problem. refused");
  ASSERT_NE(slot, nullptr);
  EXPECT_FALSE(slot->session_id.has_value());
  kill_agent_process(std::move(slot->connection));
}

// `session` is merged into the scripted reply, so a case lists only the members that concern
// models.
struct ModelCase {
  const char* name;
  json session;                    // members of the session/new reply
  std::optional<json> sent;        // {method, params} of the one model request
  std::optional<std::string> error;
};

TEST(SessionStart, ModelChoiceUsesTheFormTheAgentOffers) {
  // The id is deliberately not "model": the option has to be found by its category, and the
  // request must then carry this id as `configId`.
  const json choice = {{"id", "model_choice"}, {"name", "Model"}, {"category", "model"}, {"type", "select"},
                       {"currentValue", "m1"},
                       {"options", {{{"value", "m1"}, {"name", "One"}}, {{"value", "m2"}, {"name", "Two"}}}}};
  // The same option with "m2" already chosen, for which nothing needs to be sent.
  json current_choice = choice;
  current_choice["currentValue"] = "m2";
  const json models = {{"currentModelId", "m1"},
                       {"availableModels", {{{"modelId", "m1"}, {"name", "One"}}, {{"modelId", "m2"}, {"name", "Two"}}}}};
  const std::string gone = "it no longer offers the model `m2`. Pick a model again in Settings";
  // An agent can offer models as a config option or as a models list, and each form has its own
  // request. A wanted model that is not offered fails the start, so that a turn does not run on
  // another model than the one chosen.
  const std::vector<ModelCase> cases = {
      {"config option", {{"configOptions", {choice}}},
       json{{"method", "session/set_config_option"},
            {"params", {{"configId", "model_choice"}, {"sessionId", "s1"}, {"value", "m2"}}}},
       std::nullopt},
      {"config option already set", {{"configOptions", {current_choice}}}, std::nullopt, std::nullopt},
      {"models list", {{"models", models}},
       json{{"method", "session/set_model"}, {"params", {{"modelId", "m2"}, {"sessionId", "s1"}}}}, std::nullopt},
      {"nothing offered", json::object(), std::nullopt, gone},
      {"not among the offered", {{"models", {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}}}}}}},
       std::nullopt, gone},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const auto log = tmp.path() / "log";
    AgentLaunch launch = scripted_launch(log, {{"session", c.session}});
    // All cases want "m2", while the agents start on "m1" except where the option is already set.
    launch.model = "m2";
    std::shared_ptr<AgentSession> slot;
    auto started = start_in(tmp.path(), launch, slot);
    if (c.error) {
      ASSERT_FALSE(started.has_value()) << c.name;
      EXPECT_EQ(started.error(), AgentError::message(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().text;
    }
    auto received = read_agent_log(log);
    // Two entries are the handshake and session/new; a third may only be the one model request.
    ASSERT_EQ(received.size(), c.sent ? 3u : 2u) << c.name;
    if (c.sent) {
      EXPECT_EQ(received[2], *c.sent) << c.name;
    }
    if (slot) kill_agent_process(std::move(slot->connection));
  }
}

TEST(SessionStart, HandshakeAndSessionRequestsOnTheWire) {
  TempFolder tmp;
  const auto file = tmp.path() / "lines";
  // Each request line is written to the file before its reply goes out, so both are there once the
  // start returns. `IFS=` and `-r` keep the shell from changing blanks and backslashes in the
  // line.
  const std::string agent =
      "IFS= read -r l; printf '%s\\n' \"$l\" > '" + file.string() +
      "'; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'; "
      "IFS= read -r l; printf '%s\\n' \"$l\" >> '" + file.string() +
      "'; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"\"}}'; cat >/dev/null";
  TurnInput input;
  input.folder = tmp.path();
  // Of the three members only the second, the server's description, shows up in the request, as
  // the one entry of `mcpServers`.
  input.screen_tools = ScreenTools{"nimbrel_ab", {{"name", "nimbrel_ab"}, {"command", "/x"}}, {"click"}};
  std::shared_ptr<AgentSession> slot;
  auto started = start_agent_session(real_spawner(), slot, shell_launch(agent), input);
  ASSERT_TRUE(started.has_value()) << started.error().text;
  EXPECT_EQ(slot->session_id, "");  // an empty id is still a session
  kill_agent_process(std::move(slot->connection));
  // The text is compared byte for byte. The JSON library sorts the members of an object by name,
  // which is why "id" comes first and "command" stands before "name". Each request is one line
  // ended by a newline.
  EXPECT_EQ(read_file(file),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"clientCapabilities\":{},"
            "\"clientInfo\":{\"name\":\"nimbrel\",\"title\":\"Nimbrel\",\"version\":\"2.0.0\"},"
            "\"protocolVersion\":1}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"session/new\",\"params\":{\"cwd\":\"" +
                tmp.path().string() + "\",\"mcpServers\":[{\"command\":\"/x\",\"name\":\"nimbrel_ab\"}]}}\n");
}

struct ReplyCase {
  const char* name;
  // With one entry the agent never answers a second request, so those cases also rely on the start
  // giving up right after the handshake.
  std::vector<std::string> results;  // initialize, session/new
  std::optional<bool> images;        // started, with this flag
  std::optional<std::string> error;
  // A failed handshake drops the process; a failed session/new keeps it, as the agent itself can
  // be used.
  bool kept;  // the process stays in the slot
};

// Types count as well as values. The JSON library finds 1.0 equal to 1, so the version must also
// be checked to be an integer, and "true" as text does not switch images on.
TEST(SessionStart, RepliesAreJudgedByTheirMembers) {
  const std::string version_error = "it speaks a protocol version this app does not";
  const std::string no_session = "it did not return a session";
  const std::vector<ReplyCase> cases = {
      {"version 2", {R"({"protocolVersion":2})"}, std::nullopt, version_error, false},
      {"version 1.0", {R"({"protocolVersion":1.0})"}, std::nullopt, version_error, false},
      {"version as text", {R"({"protocolVersion":"1"})"}, std::nullopt, version_error, false},
      {"no version", {R"({})"}, std::nullopt, version_error, false},
      {"image as text", {R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":"true"}}})", R"({"sessionId":"a"})"}, false, std::nullopt, true},
      {"image", {R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":true}}})", R"({"sessionId":"a"})"}, true, std::nullopt, true},
      {"no session id", {R"({"protocolVersion":1})", R"({})"}, std::nullopt, no_session, true},
      {"numeric session id", {R"({"protocolVersion":1})", R"({"sessionId":5})"}, std::nullopt, no_session, true},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    std::shared_ptr<AgentSession> slot;
    auto started = start_in(tmp.path(), shell_launch(canned_agent(c.results)), slot);
    if (c.error) {
      ASSERT_FALSE(started.has_value()) << c.name;
      EXPECT_EQ(started.error(), AgentError::message(*c.error)) << c.name;
    } else {
      ASSERT_TRUE(started.has_value()) << c.name << ": " << started.error().text;
      EXPECT_EQ(slot->images, *c.images) << c.name;
    }
    EXPECT_EQ(slot != nullptr, c.kept) << c.name;
    if (slot) {
      // A kept process has a session id exactly when the start succeeded.
      EXPECT_EQ(slot->session_id.has_value(), !c.error) << c.name;
      kill_agent_process(std::move(slot->connection));
    }
  }
}

TEST(SessionStart, ProgramThatCannotStart) {
  TempFolder tmp;
  AgentLaunch launch = shell_launch("");
  // The path lies in a fresh temporary folder, so the program is sure to be missing. Only the
  // start of the message is compared, as the system adds its own reason.
  launch.program = (tmp.path() / "missing-acp").string();
  std::shared_ptr<AgentSession> slot;
  auto started = start_in(tmp.path(), launch, slot);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().text.starts_with("could not start it: ")) << started.error().text;
  EXPECT_TRUE(agent_error_text(launch, started.error()).starts_with("Codex problem: could not start it: "));
  EXPECT_EQ(slot, nullptr);
}

TEST(SessionStart, CancelGivesUpWhereverTheStartWaits) {
  TempFolder tmp;
  TurnInput input;
  input.folder = tmp.path();

  {  // Already cancelled: nothing is started.
    // The cancel is set before the start is called, so the value already there has to be noticed
    // and not just a later change. The missing log shows that the agent never ran.
    auto [cancel, reader] = make_watch(false);
    cancel.send(true);
    std::shared_ptr<AgentSession> slot;
    auto start = start_session_or_cancel(real_spawner(), slot, scripted_launch(tmp.path() / "log"), input, reader);
    EXPECT_EQ(start.kind, SessionStart::Kind::cancelled);
    EXPECT_EQ(slot, nullptr);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "log"));
  }

  {  // During the handshake of a new process: the process is not kept.
    const auto asked = tmp.path() / "asked";
    // The file appears only after a request has been read, and no reply follows. The cancel
    // therefore arrives while the start is waiting for the handshake, without any guess at timing.
    AgentLaunch silent = shell_launch("IFS= read -r l; echo > '" + asked.string() + "'; cat >/dev/null");
    auto [cancel, reader] = make_watch(false);
    // The thread takes over the sending end and is joined at the end of the block.
    std::jthread canceller([&, c = std::move(cancel)]() mutable {
      wait_for_file(asked);
      c.send(true);
    });
    std::shared_ptr<AgentSession> slot;
    auto start = start_session_or_cancel(real_spawner(), slot, silent, input, reader);
    EXPECT_EQ(start.kind, SessionStart::Kind::cancelled);
    EXPECT_EQ(slot, nullptr);
  }

  {  // During session/new of a running agent: it stays, without a session.
    const auto asked = tmp.path() / "asked-again";
    // Answers the handshake and the first session, then reads the third request and stays silent,
    // which holds the second start in session/new.
    AgentLaunch launch = shell_launch(
        "IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'; "
        "IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"a\"}}'; "
        "IFS= read -r l; echo > '" + asked.string() + "'; cat >/dev/null");
    std::shared_ptr<AgentSession> slot;
    auto [cancel, reader] = make_watch(false);
    auto first = start_session_or_cancel(real_spawner(), slot, launch, input, reader);
    ASSERT_EQ(first.kind, SessionStart::Kind::started);
    EXPECT_TRUE(first.fresh);
    const auto pid = slot->connection.pid();
    // Without this the second call would reuse session "a" at once and there would be nothing to
    // cancel.
    input.open_new_session = true;
    std::jthread canceller([&, c = std::move(cancel)]() mutable {
      wait_for_file(asked);
      c.send(true);
    });
    auto second = start_session_or_cancel(real_spawner(), slot, launch, input, reader);
    EXPECT_EQ(second.kind, SessionStart::Kind::cancelled);
    ASSERT_NE(slot, nullptr);
    // The earlier id "a" is gone as well, so a later start has to open a session and cannot slip
    // back into the old conversation.
    EXPECT_FALSE(slot->session_id.has_value());
    EXPECT_EQ(slot->connection.pid(), pid);
    EXPECT_FALSE(process_gone(pid));
    kill_agent_process(std::move(slot->connection));
  }
}

TEST(SessionStart, ProbeStartAlwaysStopsTheAgent) {
  TempFolder tmp;
  const auto pid_file = tmp.path() / "pid";
  const auto new_file = tmp.path() / "new";
  // The script notes its process number, answers the handshake with `init`, and writes a second
  // request to new_file if one comes. When the input is closed instead, `read` fails and the `&&`
  // chain writes nothing, so the file shows whether session/new was sent.
  auto probe = [&](const std::string& init) {
    // Removes what an earlier probe left, or its file would count for the next one.
    std::filesystem::remove(new_file);
    return shell_launch("echo $$ > '" + pid_file.string() + "'; IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" +
                        init + "}'; IFS= read -r l && printf '%s\\n' \"$l\" > '" + new_file.string() +
                        "' && printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"a\"}}'; cat >/dev/null");
  };
  // Each probe overwrites the file, so this has to be read after the probe it is meant for.
  auto pid = [&] { return static_cast<std::uint32_t>(std::stoul(read_file(pid_file))); };

  // Without a folder only the handshake is made, and its whole result is returned.
  auto bare = new_session(real_spawner(), probe(R"({"protocolVersion":1,"authMethods":[]})"), std::nullopt);
  ASSERT_TRUE(bare.has_value()) << bare.error().text;
  EXPECT_EQ(*bare, json({{"protocolVersion", 1}, {"authMethods", json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(new_file));
  EXPECT_TRUE(process_gone(pid()));

  // With a folder a session is opened too, in that folder and with no tool servers.
  auto with_folder = new_session(real_spawner(), probe(R"({"protocolVersion":1})"), tmp.path());
  ASSERT_TRUE(with_folder.has_value()) << with_folder.error().text;
  EXPECT_EQ(json::parse(read_file(new_file))["params"],
            json({{"cwd", tmp.path().string()}, {"mcpServers", json::array()}}));
  EXPECT_TRUE(process_gone(pid()));

  // The version is judged before session/new, so no second request goes out, and the agent is
  // stopped on this path as well.
  auto refused = new_session(real_spawner(), probe(R"({"protocolVersion":2})"), tmp.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), AgentError::message("it speaks a protocol version this app does not"));
  EXPECT_FALSE(std::filesystem::exists(new_file));
  EXPECT_TRUE(process_gone(pid()));
}

TEST(SessionStart, ModelOptionsOfBothForms) {
  struct Case {
    const char* name;
    json reply;
    std::optional<ModelOptions> expected;
  };
  // Groups are flattened in reading order: entries without a value are skipped, a missing name is
  // replaced by the value, and repeats stay, so the first row gives a, b, a. A current value that
  // is not text becomes empty. Once a model option is found the `models` member is not looked at,
  // even if that option turns out to be unusable; a `configOptions` that is no list does not stop
  // it.
  const std::vector<Case> cases = {
      {"grouped config options, any depth",
       json::parse(R"({"configOptions":[{"id":"mode","category":"mode","options":[{"value":"x"}]},
         {"id":"pick","category":"model","currentValue":"b","options":[
           {"group":"g","name":"G","options":[{"value":"a","name":"A"},{"value":"b"}]},
           {"name":"no value"},{"value":"a","name":"again"}]}]})"),
       ModelOptions{"pick", "b", {{"a", "A"}, {"b", "b"}, {"a", "again"}}}},
      {"id model when no category says so",
       json::parse(R"({"configOptions":[{"id":"model","currentValue":5,"options":[{"value":"m"}]}]})"),
       ModelOptions{"model", "", {{"m", "m"}}}},
      {"config option without text id: the models form is not tried",
       json::parse(R"({"configOptions":[{"id":7,"category":"model","options":[{"value":"m"}]}],
         "models":{"availableModels":[{"modelId":"x"}]}})"),
       std::nullopt},
      {"models form",
       json::parse(R"({"configOptions":"none","models":{"currentModelId":"x","availableModels":[{"modelId":"x","name":"X"},{"modelId":3}]}})"),
       ModelOptions{std::nullopt, "x", {{"x", "X"}}}},
      {"nothing offered", json::parse(R"({"models":{"availableModels":[]}})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_model_options(c.reply), c.expected) << c.name;
}

TEST(SessionStart, FailureSentences) {
  AgentLaunch launch;
  launch.display_name = "Codex";
  launch.sign_in_hint = "Open Settings and choose Sign in.";
  // Three wordings: the program's own finding, a sign-in problem, and any other error the agent
  // reported. Sign-in needs both signs, the code -32000 and a text about authentication in
  // whatever case; "quota" with the same code and "AUTH required" with another code are plain
  // problems.
  const std::vector<std::pair<AgentError, std::string>> cases = {
      {AgentError::message("it did not answer `initialize` within 90 seconds"),
       "Codex problem: it did not answer `initialize` within 90 seconds"},
      {AgentError::rpc("AUTH required", -32000), "Codex is not signed in. Open Settings and choose Sign in."},
      {AgentError::rpc("AUTH required", -32603), "Codex reported a problem. AUTH required"},
      {AgentError::rpc("quota", -32000), "Codex reported a problem. quota"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(agent_error_text(launch, error), text);
}

TEST(SessionStart, WorkingFolderText) {
  AgentLaunch launch;
  EXPECT_EQ(session_cwd_text(launch, "/home/u/work"), "/home/u/work");
  // The byte 0xff is not UTF-8 and could not be written into a JSON request, so there is no text
  // for such a folder.
  EXPECT_FALSE(session_cwd_text(launch, std::string("/tmp/\xff")).has_value());
  // A remote launch uses the folder on the server, and the local one plays no part, since that
  // path need not exist there.
  launch.remote_folder = "/srv/nimbrel-workspace";
  EXPECT_EQ(session_cwd_text(launch, "/home/u/work"), "/srv/nimbrel-workspace");
}

}  // namespace
}  // namespace nimbrel
