#pragma once
// A running coding agent with an open protocol session (`AgentSession`), and
// how one is started or reused for a turn: the handshake, `session/new`, a
// mode in which the agent asks before acting, and the model the user chose.
//
//   auto slot = manager.agent_session.lock();
//   auto start = start_session_or_cancel(spawner, *slot, launch, input, cancel);
//   if (start.kind == SessionStart::Kind::failed) show(agent_error_text(launch, start.error));
//
// The session slot belongs to the agent manager (agents/manager.h); the
// caller holds its lock for the whole start and the turn that follows.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/acp.h"
#include "agents/agent_table.h"
#include "agents/children.h"
#include "platform/desktop.h"
#include "runtime/watch.h"

namespace nimbrel {

// Every request of a session start waits this long for its reply.
inline constexpr std::chrono::seconds kAgentRequestLimit{90};
inline constexpr int kAcpProtocolVersion = 1;

// The program's own screen-tools server that a control run gives its agent.
struct ScreenTools {
  std::string name;
  nlohmann::json server;           // the entry for `mcpServers`, sent unchanged
  std::vector<std::string> tools;  // the tool names the server serves
};

// The input of one agent turn: what the start needs and what the prompt says.
struct TurnInput {
  std::filesystem::path folder;            // the agent's local working folder
  std::string prompt;                      // the question or task
  std::optional<std::string> preamble;     // the screen context, a second text block
  std::optional<std::string> screenshot;   // base64 JPEG
  std::optional<ScreenTools> screen_tools;
  bool open_new_session = false;           // a fresh protocol session even when one is open
  bool new_context = false;                // the screen context changed since the last question
};

// The running agent. `program`, `args`, `folder` and `model` only decide
// whether a later start may reuse the process.
class AgentSession {
 public:
  AcpConnection connection;
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path folder;
  std::optional<std::string> model;
  std::optional<std::string> session_id;  // absent until a session start completed
  bool images = false;                    // the agent accepts image prompt blocks
};

struct ModelOption {
  std::string id;
  std::string name;
  friend bool operator==(const ModelOption&, const ModelOption&) = default;
};

// What an agent offers for choosing a model; exists only with options.
struct ModelOptions {
  std::optional<std::string> config_id;  // set when the models are a config option
  std::string current;                   // empty when the agent does not say
  std::vector<ModelOption> options;
  friend bool operator==(const ModelOptions&, const ModelOptions&) = default;
};

// How agent processes are started: the child starter and the user's home
// folder, which every agent runs in (none when the system does not know it).
struct AgentSpawner {
  ChildStarter start;
  std::optional<std::string> home;
};

AgentSpawner agent_spawner_from(Desktop& desktop);

// The slot holds the process between turns. Answers true when this call
// opened a new protocol session, false when the open one stays.
AgentResult<bool> start_agent_session(const AgentSpawner& spawner, std::shared_ptr<AgentSession>& slot,
                                      const AgentLaunch& launch, const TurnInput& input);

struct SessionStart {
  enum class Kind { started, failed, cancelled };
  Kind kind = Kind::cancelled;
  bool fresh = false;  // started: a new protocol session was opened
  AgentError error;    // failed
};

// As `start_agent_session`, given up as soon as `cancel` reads true (also
// when it already does). A process started by this call and not yet in the
// slot is released; a session already in the slot stays there without a
// session id, and the caller decides what to do with it.
SessionStart start_session_or_cancel(const AgentSpawner& spawner, std::shared_ptr<AgentSession>& slot,
                                     const AgentLaunch& launch, const TurnInput& input,
                                     const WatchReceiver<bool>& cancel);

// Sends `initialize` and checks that the agent speaks protocol version 1;
// answers the whole reply.
AgentResult<nlohmann::json> acp_initialize(AcpConnection& connection);

// A throw-away start that learns what an agent says about itself: the
// handshake, and `session/new` in `folder` when one is given. The process is
// always stopped before the answer (the `initialize` reply or the first
// failure).
AgentResult<nlohmann::json> new_session(const AgentSpawner& spawner, const AgentLaunch& launch,
                                        const std::optional<std::filesystem::path>& folder);

// The models a `session/new` reply offers, as a config option or as `models`.
std::optional<ModelOptions> read_model_options(const nlohmann::json& reply);

// The one sentence by which an agent failure is shown.
std::string agent_error_text(const AgentLaunch& launch, const AgentError& error);

// The `cwd` of `session/new`: the launch's remote folder, else `folder` as
// text. Fails when the folder cannot be written as Unicode text.
AgentResult<std::string> session_cwd_text(const AgentLaunch& launch, const std::filesystem::path& folder);

}  // namespace nimbrel
