// The agent model list against real agents found on a PATH of the test's
// own: the scripted agent built from the official ACP SDK (peer/scripted.mjs)
// for the shapes in which agents offer models, shell agents for exact error
// replies, and a real OpenSSH server on 127.0.0.1 for the remote Hermes.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_bench.h"
#include "agent_peer.h"
#include "agents/agent_models.h"
#include "platform/fake/fake_desktop.h"
#include "platform/linux/linux_desktop.h"
#include "sshd_fixture.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentBench;

// The fake desktop starts the children here, so a start that came too early would show up in its
// log. codex-acp is on the PATH from the beginning, so no codex refusal below can be put down to a
// missing program.
TEST(AgentModels, RefusalsComeBeforeAnyProgramStarts) {
  AgentBench bench;
  bench.program("codex-acp", "exit 0");
  OpLog log;
  FakeDesktop desktop(log);
  const AgentSystem system{child_starter_from(desktop), bench.folders()};
  EXPECT_EQ(agent_models(system, "overlay", "codex", AppConfig{}).error(), "Only Settings can do this.");
  EXPECT_EQ(agent_models(system, "settings", "builtin", AppConfig{}).error(), "That is not an agent.");
  // Agent names are matched exactly: "Codex" is refused here, while "codex" passes this check in
  // the calls below.
  EXPECT_EQ(agent_models(system, "settings", "Codex", AppConfig{}).error(), "That is not an agent.");
  // The agent table's own sentence, unchanged.
  EXPECT_EQ(agent_models(system, "settings", "claude", AppConfig{}).error(),
            agent_launch_spec(AgentKind::claude, AppConfig{}, bench.folders()).error());
  AppConfig missing_folder;
  missing_folder.agent_folder = (bench.root() / "nowhere").string();
  EXPECT_EQ(agent_models(system, "settings", "codex", missing_folder).error(),
            "The agent's folder does not exist: " + missing_folder.agent_folder);
  // This has to stand before the last call, which passes every check and does try to start the
  // program.
  EXPECT_TRUE(log.entries("child.start").empty());

  // A start that fails is the agent's sentence.
  EXPECT_EQ(agent_models(system, "settings", "codex", AppConfig{}).error(),
            "Codex problem: could not start it: No such file or directory (os error 2)");
}

// Each case's session members become part of the scripted agent's session/new reply, and the
// answer is compared as JSON text, so member order and list order count too.
TEST(AgentModels, ListsTheModelsInTheFormTheAgentOffers) {
  struct Case {
    const char* name;
    json session;  // members of the session/new reply
    std::string answer;
  };
  // The groups are flattened in order and their names dropped: "fast" gives m1, "smart" gives m2
  // and m3, and currentValue makes m2 the current model.
  const json grouped = {
      {"id", "model_choice"},
      {"name", "Model"},
      {"category", "model"},
      {"type", "select"},
      {"currentValue", "m2"},
      {"options",
       {{{"group", "fast"}, {"name", "Fast"}, {"options", {{{"value", "m1"}, {"name", "One"}}}}},
        {{"group", "smart"},
         {"name", "Smart"},
         {"options", {{{"value", "m2"}, {"name", "Two"}}, {{"value", "m3"}, {"name", "Three"}}}}}}}};
  // An agent that offers no models is a success with an empty list, not an error. A model without
  // a name is listed under its id, so modelId "a" becomes id "a", name "a".
  const std::vector<Case> cases = {
      {"nothing offered", json::object(), R"({"current":"","options":[]})"},
      {"grouped config option", {{"configOptions", {grouped}}},
       R"({"current":"m2","options":[{"id":"m1","name":"One"},{"id":"m2","name":"Two"},{"id":"m3","name":"Three"}]})"},
      {"models without names",
       {{"models", {{"currentModelId", "b"}, {"availableModels", {{{"modelId", "a"}}, {{"modelId", "b"}, {"name", "Bee"}}}}}}},
       R"({"current":"b","options":[{"id":"a","name":"a"},{"id":"b","name":"Bee"}]})"},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    const fs::path log = bench.root() / "log";
    bench.scripted("codex-acp", log, {{"session", c.session}});
    AppConfig config;
    config.agent_folder = bench.home().string();
    config.agent_models["codex"] = "m3";  // the chosen model plays no part here
    auto models = agent_models(bench.system(), "settings", "codex", config);
    ASSERT_TRUE(models.has_value()) << c.name << ": " << models.error();
    EXPECT_EQ(agent_models_to_json(*models).dump(), c.answer) << c.name;
    const auto received = testing::read_agent_log(log);
    // Listing models takes exactly these two requests: no prompt is sent and no model is set. The
    // assertion also guards the index on the next line.
    ASSERT_EQ(testing::methods_of(received), (std::vector<std::string>{"initialize", "session/new"})) << c.name;
    EXPECT_EQ(received[1]["params"], json({{"cwd", bench.home().string()}, {"mcpServers", json::array()}}));
    // The agent started for the question has ended by the time the call returns; a zombie counts
    // as gone.
    EXPECT_TRUE(testing::process_gone(bench.agent_pid())) << c.name;
  }
}

TEST(AgentModels, FailedStartsAreTheAgentsSentenceAndLeaveNoProcess) {
  struct Case {
    const char* name;
    std::string init;
    std::string session;
    std::string error;
  };
  const std::string init_ok = R"("result":{"protocolVersion":1})";
  // The first two cases carry the same code, -32000, so only the message can tell a missing
  // sign-in from another refusal, whose text is passed on to the user.
  const std::vector<Case> cases = {
      {"not signed in", init_ok, R"("error":{"code":-32000,"message":"Authentication required"})",
       "Codex is not signed in. Open Settings and choose Sign in."},
      {"refused otherwise", init_ok, R"("error":{"code":-32000,"message":"Quota exceeded"})",
       "Codex reported a problem. Quota exceeded"},
      {"wrong protocol", R"("result":{"protocolVersion":2})", R"("result":{})",
       "Codex problem: it speaks a protocol version this app does not"},
  };
  for (const auto& c : cases) {
    AgentBench bench;
    // The replies carry the fixed ids 1 and 2, so the script relies on the requests being numbered
    // in that order. The closing exec keeps the recorded pid and leaves the agent alive on its
    // input, so its being gone afterwards is the caller's doing.
    bench.program("codex-acp", "echo $$ > '" + (bench.root() / "pid").string() +
                                   "'\nIFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1," + c.init +
                                   "}'; IFS= read -r l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2," + c.session +
                                   "}'; exec cat >/dev/null");
    EXPECT_EQ(agent_models(bench.system(), "settings", "codex", AppConfig{}).error(), c.error) << c.name;
    EXPECT_TRUE(testing::process_gone(bench.agent_pid())) << c.name;
  }
}

TEST(AgentModels, RemoteHermesFromUnsavedSettingsWorksInTheRemoteFolder) {
  std::string why;
  std::unique_ptr<test::Sshd> sshd = test::Sshd::start(why);
  ASSERT_NE(sshd, nullptr) << "a real sshd is needed: " << why;
  AgentBench bench;
  const fs::path log = bench.root() / "log";
  AppConfig config;
  config.hermes_remote = true;
  config.remote = test::local_server(*sshd);
  // Nothing here creates this folder; what counts is that it reaches the agent word for word as
  // cwd.
  config.remote.folder = "/srv/nimbrel-workspace";
  config.remote.command =
      bench.scripted("hermes", log, {{"session", {{"models", {{"availableModels", {{{"modelId", "h1"}}}}}}}}},
                     bench.root() / "server")
          .string();
  const AgentSystem system = bench.system();
  auto confirmed = bench.confirm_host(config.remote);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error();

  auto models = agent_models(system, "settings", "hermes", config);
  ASSERT_TRUE(models.has_value()) << models.error();
  // The reply has no currentModelId, so the current model is empty, and h1 has no name, so its id
  // stands in for it.
  EXPECT_EQ(*models, (AgentModels{"", {{"h1", "h1"}}}));
  const auto received = testing::read_agent_log(log);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1]["params"]["cwd"], "/srv/nimbrel-workspace");
}

}  // namespace
}  // namespace nimbrel
