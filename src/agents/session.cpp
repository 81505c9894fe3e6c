/*
 * Brings an agent process to the point where a turn can be sent to it, and reads what the agent
 * says about models and errors. run_start does the main work on the caller's slot: it reuses or
 * replaces the process, shakes hands, opens a protocol session, then settles mode and model, in
 * that order. Each step answers in two layers, an outer optional that is empty on cancel and an
 * inner result holding the value or the failure. The two public starts differ only in passing a
 * cancel signal or none; new_session works on a process of its own and touches no slot.
 */
#include "agents/session.h"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "base/json_member.h"
#include "base/text.h"
#include "base/utf8.h"

namespace nimbrel {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kClientVersion = "2.0.0";
// How often a start waiting for a reply looks at the turn's cancel signal.
constexpr std::chrono::milliseconds kCancelLook{20};

// Internal answers of the start's steps; nullopt means the turn's cancel
// was seen and the step gave up.
template <class T>
using Step = std::optional<AgentResult<T>>;

// These texts begin with "it" or "its" because agent_error_text puts the agent's name in front, as
// in "<name> problem: it did not return a session". Keep new texts in that form.
AgentError message(std::string text) { return AgentError::message(std::move(text)); }

const json* member(const json& object, std::string_view key) { return find_member(object, key); }
const std::string* text_member(const json& object, std::string_view key) { return find_text_member(object, key); }

// A null receiver means that the caller cannot cancel, so it reads as not cancelled.
bool cancel_set(const WatchReceiver<bool>* cancel) { return cancel != nullptr && cancel->borrow(); }

// One request of a start: the reply within 90 s, or nullopt as soon as the
// cancel signal reads true.
Step<json> start_request(AcpConnection& connection, std::string_view method, json params,
                         const WatchReceiver<bool>* cancel) {
  // With no signal to watch, the whole wait can be one blocking call. The sliced wait below exists
  // only to look at the cancel signal between slices.
  if (cancel == nullptr) return acp_request(connection, method, std::move(params), kAgentRequestLimit);
  if (cancel_set(cancel)) return std::nullopt;
  auto id = acp_send_request(connection, method, std::move(params));
  if (!id) return std::unexpected(id.error());
  const auto deadline = SteadyClock::now() + kAgentRequestLimit;
  while (true) {
    if (cancel_set(cancel)) return std::nullopt;
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      return std::unexpected(message(
          fmt::format("it did not answer `{}` within {} seconds", method, kAgentRequestLimit.count())));
    }
    // The slice never passes the deadline: with 5 ms left it lasts 5 ms, not 20. When that last
    // slice runs out, the next round finds the deadline reached and builds the time-out text, so
    // the empty slice message never gets to the caller.
    auto reply = await_acp_reply(connection, *id, std::min(deadline, now + kCancelLook));
    // A slice that ran out is told by an empty message; anything else is the answer.
    const bool slice_over = !reply && reply.error().kind == AgentError::Kind::message && reply.error().text.empty();
    if (!slice_over) return reply;
  }
}

json initialize_params() {
  return json{{"clientCapabilities", json::object()},
              {"clientInfo", {{"name", "nimbrel"}, {"title", "Nimbrel"}, {"version", kClientVersion}}},
              {"protocolVersion", kAcpProtocolVersion}};
}

// Both integer forms are tested because the JSON library keeps signed and unsigned numbers apart.
// A missing version, the text "1" and the floating-point number 1.0 are all refused. The reply is
// handed back whole, since run_start still reads the image capability from it.
AgentResult<json> check_initialize_reply(json reply) {
  const json* version = member(reply, "protocolVersion");
  const bool one = version != nullptr &&
                   ((version->is_number_unsigned() && version->get<std::uint64_t>() == 1) ||
                    (version->is_number_integer() && version->get<std::int64_t>() == 1));
  if (!one) return std::unexpected(message("it speaks a protocol version this app does not"));
  return reply;
}

Step<json> initialize_on(AcpConnection& connection, const WatchReceiver<bool>* cancel) {
  auto reply = start_request(connection, "initialize", initialize_params(), cancel);
  // A cancel (outer empty) and a failure (inner error) pass through unchanged; only after both
  // tests may the reply be dereferenced twice.
  if (!reply || !*reply) return reply;
  return check_initialize_reply(std::move(**reply));
}

// A level missing on the way down, or a value that is not a boolean, counts as no image support.
bool accepts_images(const json& init) {
  const json* caps = member(init, "agentCapabilities");
  const json* prompt = caps ? member(*caps, "promptCapabilities") : nullptr;
  const json* image = prompt ? member(*prompt, "image") : nullptr;
  return image != nullptr && image->is_boolean() && image->get<bool>();
}

// The non-empty components of a path, so "a//b/" and "a/b" are the same folder.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Compares names only and does not ask the file system: "a/./b" and "a/b" count as different. A
// false mismatch costs a restart of the agent, not a wrong folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

// All four values must match. An absent model equals only another absent one, so going from a
// chosen model back to none also replaces the process; choose_model sends nothing in that case and
// could not undo the earlier choice.
bool reusable(const AgentSession& session, const AgentLaunch& launch, const TurnInput& input) {
  return same_folder(session.program, launch.program) && session.args == launch.args &&
         same_folder(session.folder, input.folder) && session.model == launch.model;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// For requests where only success matters: drops the reply's content but keeps cancel, failure and
// success apart.
Step<void> drop_reply(Step<json> reply) {
  if (!reply) return std::nullopt;
  if (!*reply) return std::unexpected(reply->error());
  return AgentResult<void>{};
}

// Puts the session into one of the launch's modes that ask before acting.
Step<void> choose_mode(AcpConnection& connection, const std::string& session_id, const AgentLaunch& launch,
                       const json& reply, const WatchReceiver<bool>* cancel) {
  const json* modes = member(reply, "modes");
  const std::string* current = modes ? text_member(*modes, "currentModeId") : nullptr;
  // No request is needed when the agent names no current mode or is already in a preferred one.
  if (current == nullptr || contains(launch.preferred_modes, *current)) return AgentResult<void>{};
  std::vector<std::string> available;
  if (const json* list = member(*modes, "availableModes"); list && list->is_array()) {
    for (const auto& entry : *list) {
      if (const std::string* id = text_member(entry, "id")) available.push_back(*id);
    }
  }
  // The launch's order decides, not the agent's. With preferred modes "a", "b" and an agent
  // offering "c", "b", the request sets "b". If none is offered the start fails, and run_start
  // leaves the session without an id.
  for (const auto& mode : launch.preferred_modes) {
    if (!contains(available, mode)) continue;
    return drop_reply(
        start_request(connection, "session/set_mode", {{"modeId", mode}, {"sessionId", session_id}}, cancel));
  }
  return std::unexpected(message(fmt::format(
      "it started in the `{}` mode and offers no mode that asks first, so it was not used", *current)));
}

Step<void> choose_model(AcpConnection& connection, const std::string& session_id, const AgentLaunch& launch,
                        const json& reply, const WatchReceiver<bool>* cancel) {
  if (!launch.model) return AgentResult<void>{};
  const std::string& model = *launch.model;
  const auto offered = read_model_options(reply);
  const bool listed = offered && std::any_of(offered->options.begin(), offered->options.end(),
                                             [&](const ModelOption& option) { return option.id == model; });
  // The list is checked before the current model, so a model the agent no longer lists fails even
  // if the agent reports it as current. Past this test `offered` is known to hold a value.
  if (!listed) {
    return std::unexpected(
        message(fmt::format("it no longer offers the model `{}`. Pick a model again in Settings", model)));
  }
  if (offered->current == model) return AgentResult<void>{};
  // The request has to match the form in which the models were offered: a config option is set
  // through its own id, a plain `models` list through session/set_model.
  if (offered->config_id) {
    return drop_reply(start_request(
        connection, "session/set_config_option",
        {{"configId", *offered->config_id}, {"sessionId", session_id}, {"value", model}}, cancel));
  }
  return drop_reply(
      start_request(connection, "session/set_model", {{"modelId", model}, {"sessionId", session_id}}, cancel));
}

Step<bool> run_start(const AgentSpawner& spawner, std::shared_ptr<AgentSession>& slot, const AgentLaunch& launch,
                     const TurnInput& input, const WatchReceiver<bool>* cancel) {
  if (slot && !reusable(*slot, launch, input)) {
    // Moving out of the slot empties it, which sends control into the spawn block below. It also
    // means that a failed or cancelled spawn leaves an empty slot rather than an agent with the
    // wrong settings.
    std::shared_ptr<AgentSession> old = std::move(slot);
    // Given up here, the old session is released on the way out, which ends
    // its process at once instead of after the grace of a stop.
    if (cancel_set(cancel)) return std::nullopt;
    kill_agent_process(std::move(old->connection));
  }

  if (!slot) {
    if (cancel_set(cancel)) return std::nullopt;
    auto spawned = spawn_acp_adapter(spawner.start, launch.program, launch.args, launch.env, spawner.home);
    if (!spawned) return std::unexpected(spawned.error());
    // Until it is in the slot, the new process is ours: any way out of this
    // block releases it.
    auto init = initialize_on(*spawned, cancel);
    if (!init) return std::nullopt;
    if (!*init) return std::unexpected(init->error());
    // The slot is filled only after the handshake succeeded, so a process found there by a later
    // call needs no second `initialize`.
    slot = std::make_shared<AgentSession>(AgentSession{std::move(*spawned), launch.program, launch.args,
                                                       input.folder, launch.model, std::nullopt,
                                                       accepts_images(**init)});
  }
  if (!slot) return std::unexpected(message("it is not running"));

  AgentSession& session = *slot;
  if (session.session_id && !input.open_new_session) return false;
  // Cleared before the request, so a failure or cancel further down leaves the process in the slot
  // without an id. The next start with the same launch and folder then keeps the process and only
  // opens a new session.
  session.session_id.reset();

  auto cwd = session_cwd_text(launch, input.folder);
  if (!cwd) return std::unexpected(cwd.error());
  json servers = json::array();
  if (input.screen_tools) servers.push_back(input.screen_tools->server);
  auto reply = start_request(session.connection, "session/new", {{"cwd", *cwd}, {"mcpServers", servers}}, cancel);
  if (!reply) return std::nullopt;
  if (!*reply) return std::unexpected(reply->error());
  // This points into `reply`, which must stay alive and unmoved until the id is copied into the
  // session below.
  const std::string* session_id = text_member(**reply, "sessionId");
  if (session_id == nullptr) return std::unexpected(message("it did not return a session"));

  auto mode = choose_mode(session.connection, *session_id, launch, **reply, cancel);
  if (!mode) return std::nullopt;
  if (!*mode) return std::unexpected(mode->error());
  auto model = choose_model(session.connection, *session_id, launch, **reply, cancel);
  if (!model) return std::nullopt;
  if (!*model) return std::unexpected(model->error());

  // Stored last: an id in the slot means that mode and model were settled too, which is what the
  // early `return false` above relies on.
  session.session_id = *session_id;
  return true;
}

// Flattens groups into one list. With key "value", the entries {"value":"a"} and
// {"options":[{"value":"b","name":"B"}]} give "a" named "a" and "b" named "B". The group's own
// name is dropped, and an entry with neither the key nor an options array is skipped.
void collect_model_options(const json& list, std::string_view key, std::vector<ModelOption>& out) {
  if (!list.is_array()) return;
  for (const auto& entry : list) {
    if (const std::string* id = text_member(entry, key)) {
      const std::string* name = text_member(entry, "name");
      out.push_back(ModelOption{*id, name ? *name : *id});
    } else if (const json* group = member(entry, "options"); group && group->is_array()) {
      collect_model_options(*group, key, out);
    }
  }
}

// The first entry with either the category or the id "model" wins. The answer points into `reply`
// and is valid only as long as that is.
const json* model_config_option(const json& reply) {
  const json* list = member(reply, "configOptions");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& entry : *list) {
    const std::string* category = text_member(entry, "category");
    if (category && *category == "model") return &entry;
    const std::string* id = text_member(entry, "id");
    if (id && *id == "model") return &entry;
  }
  return nullptr;
}

}  // namespace

AgentSpawner agent_spawner_from(Desktop& desktop) {
  return AgentSpawner{child_starter_from(desktop), desktop.known_folder(KnownFolder::profile)};
}

AgentResult<bool> start_agent_session(const AgentSpawner& spawner, std::shared_ptr<AgentSession>& slot,
                                      const AgentLaunch& launch, const TurnInput& input) {
  // Without a cancel signal no step gives up.
  return *run_start(spawner, slot, launch, input, nullptr);
}

SessionStart start_session_or_cancel(const AgentSpawner& spawner, std::shared_ptr<AgentSession>& slot,
                                     const AgentLaunch& launch, const TurnInput& input,
                                     const WatchReceiver<bool>& cancel) {
  auto outcome = run_start(spawner, slot, launch, input, &cancel);
  // The outer layer has to be tested first, because an empty step holds no result to look into.
  if (!outcome) return SessionStart{SessionStart::Kind::cancelled, false, {}};
  if (!*outcome) return SessionStart{SessionStart::Kind::failed, false, outcome->error()};
  return SessionStart{SessionStart::Kind::started, **outcome, {}};
}

AgentResult<json> acp_initialize(AcpConnection& connection) { return *initialize_on(connection, nullptr); }

AgentResult<json> new_session(const AgentSpawner& spawner, const AgentLaunch& launch,
                              const std::optional<std::filesystem::path>& folder) {
  auto spawned = spawn_acp_adapter(spawner.start, launch.program, launch.args, launch.env, spawner.home);
  if (!spawned) return std::unexpected(spawned.error());
  // From here on a failure is put into `answer` instead of being returned, so that control still
  // reaches the kill at the end.
  AgentResult<json> answer = acp_initialize(*spawned);
  if (answer && folder) {
    auto cwd = session_cwd_text(launch, *folder);
    if (!cwd) {
      answer = std::unexpected(cwd.error());
    } else {
      // Only the success of this request counts: its reply is discarded and the caller gets the
      // `initialize` reply. No mode or model is set, as no prompt follows.
      auto opened = acp_request(*spawned, "session/new", {{"cwd", *cwd}, {"mcpServers", json::array()}},
                                kAgentRequestLimit);
      if (!opened) answer = std::unexpected(opened.error());
    }
  }
  kill_agent_process(std::move(*spawned));
  return answer;
}

std::optional<ModelOptions> read_model_options(const json& reply) {
  ModelOptions offered;
  // A model config option takes precedence over `models`. Once one is found there is no falling
  // back, even if it lacks an id or lists nothing; the answer is then empty.
  if (const json* option = model_config_option(reply)) {
    const std::string* id = text_member(*option, "id");
    if (id == nullptr) return std::nullopt;
    offered.config_id = *id;
    if (const std::string* current = text_member(*option, "currentValue")) offered.current = *current;
    if (const json* options = member(*option, "options")) collect_model_options(*options, "value", offered.options);
  } else if (const json* models = member(reply, "models")) {
    if (const std::string* current = text_member(*models, "currentModelId")) offered.current = *current;
    if (const json* available = member(*models, "availableModels")) {
      collect_model_options(*available, "modelId", offered.options);
    }
  }
  if (offered.options.empty()) return std::nullopt;
  return offered;
}

std::string agent_error_text(const AgentLaunch& launch, const AgentError& error) {
  if (error.kind == AgentError::Kind::message) return fmt::format("{} problem: {}", launch.display_name, error.text);
  // The code alone is not enough, since JSON-RPC leaves -32000 to the server's own use; the text
  // must also contain "auth" in any letter case. "Authentication required" gives the sign-in hint,
  // while other texts with this code are shown as reported.
  if (error.code == -32000 && to_lower(error.text).find("auth") != std::string::npos) {
    return fmt::format("{} is not signed in. {}", launch.display_name, launch.sign_in_hint);
  }
  return fmt::format("{} reported a problem. {}", launch.display_name, error.text);
}

AgentResult<std::string> session_cwd_text(const AgentLaunch& launch, const std::filesystem::path& folder) {
  // A remote folder is sent as configured and skips the text check below, which concerns the local
  // path only.
  if (launch.remote_folder) return *launch.remote_folder;
  std::string text = folder.string();
  // A path that is not Unicode text would reach the agent garbled; refuse it.
  if (!utf8_valid(text)) return std::unexpected(message("its folder is not a name that can be sent as text"));
  return text;
}

}  // namespace nimbrel
