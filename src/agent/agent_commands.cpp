/*
 * Accepts a question for the built-in assistant and hands its run to the pool for blocking work.
 * agent_query does the checks, packs the question and the settings into one query and returns
 * without waiting for the run. On the pool, start_run connects the run to the program through
 * callbacks for events, model requests, tool calls and history, with tool_run_deps supplying the
 * part a single tool needs. Those callbacks refer to the App, and some to locals of start_run, so
 * the App has to outlive the run and the callbacks must not be kept after it.
 */
#include "agent/agent_commands.h"

#include <array>
#include <memory>
#include <stop_token>
#include <utility>

#include "account/account_commands.h"
#include "agent/agent_run.h"
#include "agent/tool_call_step.h"
#include "agent/tool_run_step.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/user_texts.h"
#include "history/audit_log.h"
#include "history/history.h"
#include "providers/agent_turn_request.h"
#include "providers/provider_addresses.h"
#include "settings/data_folder.h"
#include "settings/folders.h"

namespace nimbrel {

namespace {

constexpr std::string_view kOverlay = "overlay";

// The callbacks returned here own the folder path and the dispatcher but hold the App by
// reference.
ToolRunDeps tool_run_deps(App& app, std::filesystem::path data_dir,
                          std::function<ToolOutcome(ToolEnv&, std::string_view, const nlohmann::json&)> execute) {
  ToolRunDeps deps;
  deps.emit = emit_to_all_windows(app);
  deps.execute = [&app, execute = std::move(execute)](std::string_view tool, const nlohmann::json& args) {
    // Looked up at each call and allowed to be absent: the tool then gets a null pointer for the
    // running commands.
    auto state = app.try_state<AppState>();
    ToolEnv env{app.desktop(), app.clock(), &app.runtime(), state ? state->running_commands.get() : nullptr};
    return execute(env, tool, args);
  };
  deps.hide_overlay = [&app] {
    // The window is asked for first and the outcome dropped, so a run goes on when the overlay is
    // gone or cannot be hidden. Showing it works the same way.
    if (app.shell().has_window(kOverlay)) (void)app.shell().hide_window(kOverlay);
  };
  deps.show_overlay = [&app] {
    if (app.shell().has_window(kOverlay)) (void)app.shell().show_window(kOverlay);
  };
  deps.foreground_window = [&app] { return app.desktop().foreground_window(); };
  deps.set_foreground_window = [&app](WindowId id) { (void)app.desktop().focus_window(id, false); };
  deps.write_audit = [&app, dir = std::move(data_dir)](const AuditEntry& entry) {
    append_audit_entry(dir, app.clock(), entry);
  };
  deps.clock = &app.clock();
  return deps;
}

// The run's connections to the program, then the run itself.
void start_run(App& app, AgentQuery query, std::shared_ptr<PendingApprovals> approvals,
               const std::filesystem::path& data_dir,
               std::function<ToolOutcome(ToolEnv&, std::string_view, const nlohmann::json&)> execute,
               std::stop_token stop) {
  // Copied because `query` is moved away at the end, while the send callback needs the settings
  // for as long as the run lasts.
  const AppConfig settings = query.config;
  AgentClient client;
  client.ca_file = app.endpoints().ca_file();
  // The program's end stops the task: a model request still waiting for its
  // answer is dropped rather than holding the program's exit.
  client.stop = std::move(stop);
  AgentRequestDeps request_deps;
  request_deps.addresses = provider_addresses(app.endpoints());
  // A callback and not a value, so the credential is not fixed when the run is set up.
  request_deps.managed_credential = [&app] { return managed_credential(app); };

  const ToolRunDeps run_deps = tool_run_deps(app, data_dir, std::move(execute));
  ToolCallStep step;
  step.emit = emit_to_all_windows(app);
  step.approvals = approvals;
  step.clock = &app.clock();

  AgentRunDeps deps;
  deps.emit = emit_to_all_windows(app);
  // Capturing locals by reference works because run_agent below returns only when the run is over.
  // The same holds for the tool callback.
  deps.send = [&](std::span<const nlohmann::json> messages, std::span<const nlohmann::json> tools,
                  bool require_tool) {
    return send_agent_request(messages, tools, require_tool, client, settings, request_deps);
  };
  deps.call_tool = [&](const ToolCall& call, const PermissionContext& context,
                       std::vector<AuditEntry>& records) {
    // Each call works on its own copy, since the `run` set on it refers to that call's request for
    // records. The shared `step` stays without one.
    ToolCallStep this_call = step;
    this_call.run = [&](const ToolRunRequest& request) { return run_tool(request, records, run_deps); };
    return execute_tool_call(call.name, call.args, context, this_call);
  };
  deps.add_history = [data_dir](SessionEntry entry, std::uint64_t max) {
    add_history_entry(data_dir, std::move(entry), max);
  };
  deps.now_text = [&app] { return now_rfc3339(app.clock()); };
  deps.profile_folder = app.desktop().known_folder(KnownFolder::profile);
  deps.platform = app.desktop().platform_facts();
  deps.clock = &app.clock();
  run_agent(std::move(query), deps);
}

}  // namespace

bool external_agent_chosen(std::string_view agent) {
  // Compared whole and with case: "claude" is external, while "Claude" or an empty name counts as
  // the built-in assistant.
  static constexpr std::array<std::string_view, 4> kExternal = {"codex", "antigravity", "claude", "hermes"};
  for (std::string_view name : kExternal) {
    if (agent == name) return true;
  }
  return false;
}

Result<void> agent_query(App& app, AgentQueryArgs args,
                         std::function<ToolOutcome(ToolEnv&, std::string_view, const nlohmann::json&)> execute) {
  // Refusals are returned from here directly, before a run exists, so they send no "ai-error" or
  // "ai-done" event.
  if (!account_signed_in(app)) return fail(std::string(kSignInFirstText));
  const DataFolder folder(folder_lookup_from(app.desktop()));
  // Loaded anew for each question and carried along with it, so settings changed during a run take
  // effect with the next question.
  AppConfig config = folder.load_config();
  if (external_agent_chosen(config.agent)) return fail(std::string(kNeedsOwnAssistant));
  // With the managed service, pointer and window tools run without asking.
  if (config.provider == "managed") config.always_ask_before_ui_control = false;

  AgentQuery query;
  query.prompt = std::move(args.prompt);
  query.selected_text = std::move(args.selected_text);
  query.screenshot_b64 = std::move(args.screenshot_b64);
  query.window_title = std::move(args.window_title);
  query.app_context = std::move(args.app_context);
  if (args.conversation_history) query.conversation_history = std::move(*args.conversation_history);
  query.content_type = args.content_type.value_or("unknown");
  query.config = std::move(config);

  // A shared pointer, so the run itself keeps the pending approvals alive.
  std::shared_ptr<PendingApprovals> approvals = app.state<AppState>().pending_approvals;
  const std::filesystem::path data_dir = folder.dir();

  // The run waits on the network and on the user for minutes at a time, so
  // it goes to the pool for blocking work rather than holding a worker.
  app.runtime().spawn_blocking([&app, query = std::move(query), approvals, data_dir,
                                execute = std::move(execute)](std::stop_token stop) mutable {
    // The run ends itself, failures included; this covers its preparation.
    try {
      // These moves empty the captures, which is why the lambda is mutable and good for one run
      // only.
      start_run(app, std::move(query), approvals, data_dir, std::move(execute), std::move(stop));
    } catch (...) {
      // Without this, an exception while the callbacks are being set up would leave the question
      // without an "ai-done".
      end_failed_run(emit_to_all_windows(app));
    }
  });
  return {};
}

}  // namespace nimbrel
