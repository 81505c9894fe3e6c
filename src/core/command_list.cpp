// The command table: every command whose body exists, with its argument
// readers, guard and placement. Units add their commands here.
#include "core/app.h"
#include "core/app_state.h"
#include "core/command_table.h"

namespace nimbrel {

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

  return table;
}

}  // namespace nimbrel
