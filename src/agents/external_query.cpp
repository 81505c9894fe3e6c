/*
 * Turns a question into an agent turn in two stages. The checks run in the caller and return the
 * first failure as its answer; after them, everything the turn and its history record need is
 * moved into one task value. A blocking pool task owns that value, runs the turn, and lets events
 * and permission questions reach the windows while it waits. A history entry is written only when
 * the turn hands back a reply, whereas audit lines are appended during the turn.
 */
#include "agents/external_query.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "agents/agent_table.h"
#include "agents/control_turn.h"
#include "agents/permissions.h"
#include "answer/stream_query.h"
#include "base/text.h"
#include "base/uuid.h"
#include "context/desktop_context.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/user_texts.h"
#include "history/audit_log.h"
#include "history/history.h"
#include "settings/data_folder.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {

constexpr std::size_t kContextPreviewChars = 80;

// Everything the answering task takes over from the command.
struct ExternalQueryTask {
  // Shared with the application state, so both stay alive until the task has ended.
  std::shared_ptr<PendingApprovals> approvals;
  std::shared_ptr<AgentManager> manager;
  AgentSpawner spawner;
  AgentLaunch launch;
  TurnInput input;
  // The history record of an answered question.
  std::filesystem::path data_dir;
  std::string context_preview;
  std::string query;
  std::optional<std::string> content_type;
  std::uint64_t history_limit = 0;
};

// The audit lines of the reply's tool calls were written as the calls finished.
void record_answer(App& app, const ExternalQueryTask& task, AgentReply reply) {
  SessionEntry entry;
  entry.id = uuid_v4();
  entry.timestamp = now_rfc3339(app.clock());
  // A question asked without a content type is stored as "unknown".
  entry.content_type = task.content_type.value_or("unknown");
  entry.context_preview = task.context_preview;
  entry.query = task.query;
  entry.response = std::move(reply.first);
  entry.tool_calls = std::move(reply.second);
  add_history_entry(task.data_dir, std::move(entry), task.history_limit);
}

void run_external_query(App& app, const ExternalQueryTask& task, std::stop_token stop) {
  AgentEmitter emitter = emit_to_windows(app);
  // The asker takes a copy of the emitter, so it has to be built before the emitter is moved into
  // the turn below.
  PermissionAsker asker = overlay_permission_asker(emitter, task.approvals, app.clock());
  // The folder is copied into the writer, while the app is only referenced and must outlive the
  // turn.
  AuditWriter audit = [&app, dir = task.data_dir](const AuditEntry& entry) {
    append_audit_entry(dir, app.clock(), entry);
  };
  auto reply = run_agent_turn(task.spawner, *task.manager, task.launch, task.input, std::move(emitter),
                              std::move(asker), std::move(audit), std::move(stop));
  // Written after the session lock is released, so the next question need
  // not wait for the files.
  if (reply) record_answer(app, task, std::move(*reply));
}

}  // namespace

std::string external_context_text(const std::optional<std::string>& window_title,
                                  const std::optional<nlohmann::json>& app_context,
                                  const std::optional<std::string>& selected_text) {
  auto screen = format_screen_context(window_title, app_context, selected_text);
  if (!screen) return std::string(PASTE_INSTRUCTION);
  return fmt::format("{}\n\n{}", *screen, PASTE_INSTRUCTION);
}

Result<void> external_query(App& app, ExternalQueryArgs args, std::optional<AgentSpawner> spawner) {
  // Nothing has been read or created yet at this point; the agent folder is ensured only once an
  // agent is known to be chosen.
  if (!user_signed_in(app)) return fail(std::string(kSignInFirstText));

  const DataFolder folder(folder_lookup_from(app.desktop()));
  const AppConfig settings = folder.load_config();
  auto kind = parse_agent_id(settings.agent);
  if (!kind) return fail(std::string(kNoExternalAgent));
  auto agent_folder = ensure_agent_folder(settings.agent_folder, folder.folders());
  if (!agent_folder) return fail(agent_folder.error());
  auto launch = agent_launch_spec(*kind, settings, folder.folders());
  if (!launch) return fail(launch.error());

  const AppState& state = app.state<AppState>();
  ExternalQueryTask task;
  task.approvals = state.pending_approvals;
  task.manager = state.agent_manager;
  task.spawner = spawner ? std::move(*spawner) : agent_spawner_from(app.desktop());
  task.launch = std::move(*launch);
  task.input.folder = std::move(*agent_folder);
  // Copied, because the same text is moved into the history record further down; moving it here
  // would leave that record without its question.
  task.input.prompt = args.prompt;
  task.input.preamble = external_context_text(args.window_title, args.app_context, args.selected_text);
  task.input.screenshot = std::move(args.screenshot_b64);
  task.input.open_new_session = args.new_session;
  task.input.new_context = args.new_context;
  task.data_dir = folder.dir();
  // Cut to 80 characters for the history; the agent still gets the whole selection through the
  // preamble. Without a selection the preview is empty.
  task.context_preview =
      args.selected_text ? std::string(take_chars(*args.selected_text, kContextPreviewChars)) : std::string();
  task.query = std::move(args.prompt);
  task.content_type = std::move(args.content_type);
  // Fixed when the question is asked, so a settings change during the answer does not affect this
  // record.
  task.history_limit = settings.history_max_entries;

  // The answer waits on the agent and on the user for minutes, so it runs on
  // the pool for blocking work.
  app.runtime().spawn_blocking([&app, task = std::move(task)](std::stop_token stop) {
    run_external_query(app, task, std::move(stop));
  });
  // Says only that the task was handed over; how the turn ends is reported by events.
  return {};
}

}  // namespace nimbrel
