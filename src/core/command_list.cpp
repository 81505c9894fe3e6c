// The command table: every command whose body exists, with its argument
// readers, guard and placement. Units add their commands here.
#include "core/app.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "history/history_commands.h"
#include "settings/data_folder.h"
#include "settings/settings_commands.h"

namespace nimbrel {

namespace {

// The per-user data folder, found afresh through the desktop at every use.
DataFolder data_folder(const App& app) { return DataFolder(folder_lookup_from(app.desktop())); }

}  // namespace

std::vector<CommandSpec> command_list() {
  std::vector<CommandSpec> table;

  // Tool approvals (agent loop and coding-agent permission requests).
  table.push_back(command("approve_tool_call", Runs::task, Guard::none, args(arg::text("callId")),
                          [](CommandContext& ctx, std::string call_id) {
                            approve_tool_call(ctx.app.state<AppState>(), call_id);
                          }));
  table.push_back(command("reject_tool_call", Runs::task, Guard::none,
                          args(arg::text("callId"), arg::opt_text("reason")),
                          [](CommandContext& ctx, std::string call_id, std::optional<std::string>) {
                            reject_tool_call(ctx.app.state<AppState>(), call_id);
                          }));

  // Settings.
  table.push_back(command("get_config", Runs::loop, Guard::none, args(), [](CommandContext& ctx) {
    return Answer::parse(get_config(data_folder(ctx.app)));
  }));
  table.push_back(command("save_config_cmd", Runs::loop, Guard::none, args(arg::record<AppConfigArg>("config")),
                          [](CommandContext& ctx, AppConfigArg config) {
                            App& app = ctx.app;
                            return save_config_cmd(
                                config, data_folder(app),
                                [&app](std::string_view event, const nlohmann::json& payload) {
                                  (void)app.emit_all(event, payload);
                                },
                                [&app] {
                                  // Detached: the task holds the manager until the stop is done.
                                  app.runtime().spawn([manager = app.state<AppState>().agent_manager] {
                                    stop_agent_session(*manager);
                                  });
                                });
                          }));

  // Conversation history.
  table.push_back(command("get_history", Runs::loop, Guard::none, args(), [](CommandContext& ctx) {
    return Answer::parse(get_history(data_folder(ctx.app).dir()));
  }));
  table.push_back(command("clear_history", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { clear_history(data_folder(ctx.app).dir()); }));
  table.push_back(command("delete_session", Runs::loop, Guard::none, args(arg::text("id")),
                          [](CommandContext& ctx, std::string id) {
                            delete_session(data_folder(ctx.app).dir(), id);
                          }));

  return table;
}

}  // namespace nimbrel
