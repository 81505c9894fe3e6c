// The command table: every command whose body exists, with its argument
// readers, guard and placement. Units add their commands here.
#include "app/command_list.h"

#include "account/access_tokens.h"
#include "account/account_commands.h"
#include "agent/agent_commands.h"
#include "agents/agent_install.h"
#include "agents/agent_models.h"
#include "agents/agent_sign_in.h"
#include "agents/agent_status.h"
#include "agents/connection_test.h"
#include "agents/external_query.h"
#include "agents/host_trust.h"
#include "agents/manager.h"
#include "agents/remote.h"
#include "answer/stream_query.h"
#include "control/agent_driver.h"
#include "control/commands.h"
#include "control/run.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "history/history_commands.h"
#include "providers/local_chat.h"
#include "providers/model_commands.h"
#include "providers/provider_addresses.h"
#include "providers/transcription.h"
#include "settings/data_folder.h"
#include "settings/settings_commands.h"
#include "setup/shell_commands.h"
#include "tools/text_insertion.h"
#include "tools/tool_dispatcher.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {

// The per-user data folder, found afresh through the desktop at every use.
DataFolder data_folder(const App& app) { return DataFolder(folder_lookup_from(app.desktop())); }

}  // namespace

// Builds the table in one call; each entry joins a command name, its placement, its guard, its
// argument readers and a handler. The readers match the handler's parameters after ctx by
// position, so arg::opt_text pairs with std::optional<std::string>, and a reader that is added or
// moved needs the same change in the lambda. The handlers capture nothing and take the app from
// ctx when they run, so building the table does not touch the app.
std::vector<CommandSpec> command_list() {
  std::vector<CommandSpec> table;

  // Tool approvals (agent loop and coding-agent permission requests).
  table.push_back(command("approve_tool_call", Runs::task, Guard::none, args(arg::text("callId")),
                          [](CommandContext& ctx, std::string call_id) {
                            // The call id is what ties the decision to a tool call. Approval and
                            // rejection both go through the one AppState, so the agent loop and
                            // the coding agents are served by the same two commands.
                            approve_tool_call(ctx.app.state<AppState>(), call_id);
                          }));
  table.push_back(command("reject_tool_call", Runs::task, Guard::none,
                          args(arg::text("callId"), arg::opt_text("reason")),
                          [](CommandContext& ctx, std::string call_id, std::optional<std::string>) {
                            reject_tool_call(ctx.app.state<AppState>(), call_id);
                          }));

  // The built-in assistant's agent run and pasting an answer back.
  table.push_back(command(
      "agent_query", Runs::task, Guard::none,
      args(arg::text("prompt"), arg::opt_text("selectedText"), arg::opt_text("screenshotB64"),
           arg::opt_text("windowTitle"), arg::opt_value("appContext"), arg::opt_values("conversationHistory"),
           arg::opt_text("contentType")),
      [](CommandContext& ctx, std::string prompt, std::optional<std::string> selected,
         std::optional<std::string> screenshot, std::optional<std::string> title,
         std::optional<nlohmann::json> app_context, std::optional<std::vector<nlohmann::json>> history,
         std::optional<std::string> content_type) {
        // AgentQueryArgs is filled by position, so these moves have to follow its member order.
        // The selection, screenshot and title are neighbours of the same optional string type, and
        // swapping two of them would still compile.
        return agent_query(ctx.app,
                           AgentQueryArgs{std::move(prompt), std::move(selected), std::move(screenshot),
                                          std::move(title), std::move(app_context), std::move(history),
                                          std::move(content_type)},
                           [](ToolEnv& env, std::string_view tool, const nlohmann::json& args) {
                             // The tool runner is passed in as a function, so the choice of
                             // execute_tool is made here; agent_query supplies the environment,
                             // the tool name and the JSON arguments for each call it makes.
                             return execute_tool(env, tool, args);
                           });
      }));
  table.push_back(command("insert_text", Runs::task, Guard::none, args(arg::text("text")),
                          [](CommandContext& ctx, std::string text) {
                            App& app = ctx.app;
                            // Hiding the overlay is handed over as a callback, which leaves the
                            // moment to insert_text. The closure refers to the App and not to ctx,
                            // so it does not depend on the command context.
                            return insert_text(app.desktop(), app.clock(), &app.runtime(), std::move(text),
                                               [&app] { hide_overlay_window(app); });
                          }));

  // Computer control from the control bar and the overlay.
  table.push_back(command("control_start", Runs::task, Guard::none, args(arg::record<Task>("task")),
                          [](CommandContext& ctx, Task task) {
                            // This is the one control command placed on a task; toggle, stop,
                            // begin, answer and state run on the loop. The driver is passed as a
                            // function, so control_start is not tied to run_agent_driver.
                            return control_start(ctx.app, std::move(task), run_agent_driver);
                          }));
  table.push_back(command("control_toggle", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { control_toggle(ctx.app); }));
  table.push_back(command("control_stop", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { control_stop(ctx.app); }));
  // Unlike toggle and stop, begin and answer also hand over ctx.label, so the control code
  // receives the caller's label along with the decision.
  table.push_back(command("control_begin", Runs::loop, Guard::none, args(arg::boolean("all")),
                          [](CommandContext& ctx, bool all) { control_begin(ctx.app, ctx.label, all); }));
  table.push_back(command("control_answer", Runs::loop, Guard::none,
                          args(arg::whole("id"), arg::boolean("allow"), arg::opt_boolean("rest")),
                          [](CommandContext& ctx, std::uint64_t id, bool allow, std::optional<bool> rest) {
                            // A missing "rest" is passed on as an empty optional and not turned
                            // into false, so control_answer can still tell "not sent" from "sent
                            // as false". The id is 64 bits wide here and has to stay the same type
                            // as the reader gives.
                            control_answer(ctx.app, ctx.label, id, allow, rest);
                          }));
  table.push_back(command("control_state", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { return control_state(ctx.app); }));

  // Coding agents.
  table.push_back(command("cancel_agent", Runs::loop, Guard::none, args(arg::boolean("discard")),
                          [](CommandContext& ctx, bool discard) { cancel_agent(ctx.app.state<AppState>(), discard); }));
  table.push_back(command(
      "external_query", Runs::task, Guard::none,
      args(arg::text("prompt"), arg::boolean("newSession"), arg::boolean("newContext"), arg::opt_text("selectedText"),
           arg::opt_text("screenshotB64"), arg::opt_text("windowTitle"), arg::opt_value("appContext"),
           arg::opt_text("contentType")),
      [](CommandContext& ctx, std::string prompt, bool new_session, bool new_context,
         std::optional<std::string> selected, std::optional<std::string> screenshot,
         std::optional<std::string> title, std::optional<nlohmann::json> app_context,
         std::optional<std::string> content_type) {
        // Another struct filled by position: new_session and new_context are adjacent booleans, so
        // exchanging them compiles without a word and changes which of the two the page has asked
        // for.
        return external_query(ctx.app, ExternalQueryArgs{std::move(prompt), new_session, new_context,
                                                         std::move(selected), std::move(screenshot), std::move(title),
                                                         std::move(app_context), std::move(content_type)});
      }));
  // The return type is spelled out so that the error and the converted status can leave through
  // the same lambda. agent_models below is built the same way.
  table.push_back(command("check_agent", Runs::task, Guard::none,
                          args(arg::text("agent"), arg::record<AppConfigArg>("config")),
                          [](CommandContext& ctx, std::string agent, AppConfigArg config) -> Result<Answer> {
                            Desktop& desktop = ctx.app.desktop();
                            // The agent system is put together anew for each call from the
                            // desktop's child starter and folder lookup. It holds a plain pointer
                            // to the app's clock, so it must not outlive the app.
                            const AgentSystem system{child_starter_from(desktop), folder_lookup_from(desktop),
                                                     &ctx.app.clock()};
                            // The page's config arrives as an AppConfigArg and needs a folder
                            // lookup before it can be used, which is why the system is built first
                            // and its folders are passed to resolve.
                            auto status = check_agent(system, ctx.label, agent, config.resolve(system.folders));
                            if (!status) return fail(std::move(status.error()));
                            return agent_status_to_json(*status);
                          }));
  table.push_back(command("agent_models", Runs::task, Guard::none,
                          args(arg::text("agent"), arg::record<AppConfigArg>("config")),
                          [](CommandContext& ctx, std::string agent, AppConfigArg config) -> Result<Answer> {
                            Desktop& desktop = ctx.app.desktop();
                            const AgentSystem system{child_starter_from(desktop), folder_lookup_from(desktop),
                                                     &ctx.app.clock()};
                            auto models = agent_models(system, ctx.label, agent, config.resolve(system.folders));
                            // The list may be read through *models only after this test; on
                            // failure the error is moved into the command's own result and no JSON
                            // is made.
                            if (!models) return fail(std::move(models.error()));
                            return agent_models_to_json(*models);
                          }));
  table.push_back(command("agent_install", Runs::loop, Guard::none, args(arg::text("agent")),
                          [](CommandContext& ctx, std::string agent) {
                            Desktop& desktop = ctx.app.desktop();
                            // The system is a temporary that lasts until agent_install returns. It
                            // is given no clock, unlike the one in check_agent, agent_models and
                            // agent_sign_in.
                            return agent_install(AgentSystem{child_starter_from(desktop), folder_lookup_from(desktop)},
                                                 ctx.label, agent);
                          }));
  table.push_back(command("agent_sign_in", Runs::task, Guard::none,
                          args(arg::text("agent"), arg::record<AppConfigArg>("config"), arg::opt_boolean("terminal")),
                          [](CommandContext& ctx, std::string agent, AppConfigArg config, std::optional<bool> terminal) {
                            Desktop& desktop = ctx.app.desktop();
                            const AgentSystem system{child_starter_from(desktop), folder_lookup_from(desktop),
                                                     &ctx.app.clock()};
                            // The result goes back as it is, without a JSON step. The optional
                            // terminal flag is passed on unresolved, so the choice made when the
                            // page leaves it out belongs to agent_sign_in.
                            return agent_sign_in(system, ctx.label, agent, config.resolve(system.folders), terminal);
                          }));

  // Settings.
  table.push_back(command("get_config", Runs::loop, Guard::none, args(), [](CommandContext& ctx) {
    return Answer::parse(get_config(data_folder(ctx.app)));
  }));
  table.push_back(command("save_config_cmd", Runs::loop, Guard::none, args(arg::record<AppConfigArg>("config")),
                          [](CommandContext& ctx, AppConfigArg config) {
                            App& app = ctx.app;
                            // The config is passed unresolved together with the data folder, so
                            // any merging is left to save_config_cmd. Its two effects outside the
                            // folder come in as callbacks: an event to all windows, whose result
                            // is dropped, and the end of the agent session.
                            return save_config_cmd(
                                config, data_folder(app),
                                [&app](std::string_view event, const nlohmann::json& payload) {
                                  (void)app.emit_all(event, payload);
                                },
                                [&app] {
                                  // Detached: the task holds the manager until the stop is done.
                                  app.runtime().spawn([manager = app.state<AppState>().agent_manager] {
                                    // Because this runs on the spawned task, the save does not
                                    // wait for the session to end. hermes_forget is itself placed
                                    // on a task and calls the same function directly, so there the
                                    // wait is part of the command.
                                    stop_agent_session(*manager);
                                  });
                                });
                          }));

  // Conversation history.
  table.push_back(command("get_history", Runs::loop, Guard::none, args(), [](CommandContext& ctx) {
    return AnswerText{get_history(data_folder(ctx.app).dir())};
  }));
  table.push_back(command("clear_history", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { clear_history(data_folder(ctx.app).dir()); }));
  table.push_back(command("delete_session", Runs::loop, Guard::none, args(arg::text("id")),
                          [](CommandContext& ctx, std::string id) {
                            // Nothing is returned, so a page that wants the remaining sessions has
                            // to ask again with get_history.
                            delete_session(data_folder(ctx.app).dir(), id);
                          }));

  // ---- shell commands (windows, notice, app info) ----
  table.push_back(command("app_info", Runs::loop, Guard::account_screens, args(),
                          [](CommandContext& ctx) { return app_info(ctx.app); }));
  table.push_back(command("hide_overlay", Runs::loop, Guard::none, args(arg::opt_boolean("focusLost")),
                          [](CommandContext& ctx, std::optional<bool> focus_lost) {
                            // A missing focusLost counts as false. A call without arguments
                            // therefore goes to hide_overlay_window, the same function insert_text
                            // uses, and only an explicit true takes the focus-loss path.
                            if (focus_lost.value_or(false)) {
                              hide_overlay_after_focus_loss(ctx.app);
                            } else {
                              hide_overlay_window(ctx.app);
                            }
                          }));
  table.push_back(command("show_settings", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { show_settings_window(ctx.app); }));
  table.push_back(command("hide_settings", Runs::loop, Guard::none, args(),
                          [](CommandContext& ctx) { hide_settings(ctx.app); }));
  table.push_back(command("report_reply", Runs::loop, Guard::none, args(arg::text("text")),
                          [](CommandContext& ctx, std::string text) { report_reply(ctx.app, text); }));
  // The height is read as a double, so a fractional value such as 412.5 reaches
  // resize_overlay_window unrounded.
  table.push_back(command("resize_overlay", Runs::loop, Guard::none, args(arg::number("height")),
                          [](CommandContext& ctx, double height) { resize_overlay_window(ctx.app, height); }));
  table.push_back(command("mac_permissions", Runs::loop, Guard::none, args(), [](CommandContext&) {}));
  table.push_back(command("mac_ask_permission", Runs::loop, Guard::none, args(arg::text("kind")),
                          [](CommandContext&, std::string) {}));
  // The three commands marked Guard::notice are this one, update_status and update_download. Their
  // handlers make no test of their own, so the restriction rests on the guard given here; changing
  // it changes who may call them.
  table.push_back(command("notice_close", Runs::loop, Guard::notice, args(),
                          [](CommandContext& ctx) { notice_close(ctx.app, ctx.label); }));
  table.push_back(command("update_status", Runs::loop, Guard::notice, args(),
                          [](CommandContext&) { return update_status(); }));
  table.push_back(command("update_download", Runs::loop, Guard::notice, args(),
                          [](CommandContext& ctx) { update_download(ctx.app, ctx.label); }));
  // ---- end of shell commands ----

  // ---- account commands (welcome and settings windows) ----
  table.push_back(command("account_state", Runs::loop, Guard::account_screens, args(),
                          [](CommandContext& ctx) { return account_state(ctx.app); }));
  // The cancel runs on the loop while account_sign_in runs on a task, so a cancel can be handled
  // while a sign-in is still under way. Moving the sign-in to the loop would take that away.
  table.push_back(command("account_cancel_sign_in", Runs::loop, Guard::account_screens, args(),
                          [](CommandContext& ctx) { account_cancel_sign_in(ctx.app); }));
  table.push_back(command("welcome_close", Runs::loop, Guard::account_screens, args(),
                          [](CommandContext& ctx) { welcome_close(ctx.app); }));
  // One command covers both ways in: create is a required boolean and is passed straight on. The
  // result is returned, so the page hears how the sign-in ended, whereas account_sign_out below
  // returns nothing.
  table.push_back(command("account_sign_in", Runs::task, Guard::account_screens, args(arg::boolean("create")),
                          [](CommandContext& ctx, bool create) { return account_sign_in(ctx.app, create); }));
  table.push_back(command("account_sign_out", Runs::task, Guard::account_screens, args(),
                          [](CommandContext& ctx) { account_sign_out(ctx.app); }));
  table.push_back(command("account_feedback", Runs::task, Guard::account_screens,
                          args(arg::text("kind"), arg::text("message")),
                          [](CommandContext& ctx, std::string kind, std::string message) {
                            return account_feedback(ctx.app, kind, message);
                          }));
  // The amount is optional and counted in cents, so 500 means five whole units of the currency. A
  // missing amount stays an empty optional and is not turned into 0, which leaves that case to
  // account_support.
  table.push_back(command("account_support", Runs::task, Guard::account_screens, args(arg::opt_whole("amountCents")),
                          [](CommandContext& ctx, std::optional<std::uint32_t> amount_cents) {
                            return account_support(ctx.app, amount_cents);
                          }));
  // ---- end of account commands ----

  // ---- answers, models and speech ----
  table.push_back(command(
      "stream_query", Runs::task, Guard::none,
      args(arg::text("prompt"), arg::text("model"), arg::opt_text("system"), arg::opt_texts("images"),
           arg::opt_values("conversationHistory"), arg::text("query"), arg::text("contentType"),
           arg::text("contextPreview"), arg::opt_text("selectedText")),
      [](CommandContext& ctx, std::string prompt, std::string model, std::optional<std::string> system,
         std::optional<std::vector<std::string>> images, std::optional<std::vector<nlohmann::json>> history,
         std::string query, std::string content_type, std::string context_preview,
         std::optional<std::string> selected_text) {
        // StreamQueryArgs is filled by position in the order of its members; query, content_type
        // and context_preview are three plain strings in a row, so a swap would compile. The last
        // two parameters of run_stream_query keep their defaults: the empty stop token can never
        // signal a stop, and the empty account means that user_signed_in and managed_credential
        // are used.
        return run_stream_query(ctx.app, StreamQueryArgs{std::move(prompt), std::move(model), std::move(system),
                                                         std::move(images), std::move(history), std::move(query),
                                                         std::move(content_type), std::move(context_preview),
                                                         std::move(selected_text)});
      }));
  table.push_back(command("list_models", Runs::task, Guard::none, args(), [](CommandContext& ctx) {
    App& app = ctx.app;
    // The settings are read before the call and handed over as one fixed copy, so a save made
    // while the list is being fetched does not affect it.
    const AppConfig config = data_folder(app).load_config();
    ModelCommandDeps deps;
    deps.addresses = provider_addresses(app.endpoints());
    // The sign-in test and the credential are callbacks, so neither is worked out unless
    // list_models asks for it. They borrow the app, and deps is a local, so list_models must be
    // done with them when it returns.
    deps.is_signed_in = [&app] { return account_signed_in(app); };
    deps.managed_credential = [&app] { return managed_credential(app); };
    return list_models(config, deps);
  }));
  table.push_back(command("list_provider_models", Runs::task, Guard::none,
                          args(arg::text("provider"), arg::text("apiKey"), arg::text("baseUrl")),
                          [](CommandContext& ctx, std::string provider, std::string key, std::string base) {
                            // Provider, key and base address come from the arguments and not from
                            // the saved settings, so a page can list models for values that have
                            // not been saved yet.
                            return list_provider_models(provider, key, base, provider_addresses(ctx.app.endpoints()));
                          }));
  table.push_back(command("list_provider_vision_models", Runs::task, Guard::none,
                          args(arg::text("provider"), arg::text("apiKey"), arg::text("baseUrl")),
                          [](CommandContext& ctx, std::string provider, std::string key, std::string base) {
                            // Takes the same three arguments in the same order as
                            // list_provider_models. All three are plain strings, so the order in
                            // the readers, the lambda and this call has to be kept in step by
                            // hand.
                            return list_provider_vision_models(provider, key, base,
                                                               provider_addresses(ctx.app.endpoints()));
                          }));
  table.push_back(command("test_model", Runs::task, Guard::none, args(arg::text("model")),
                          [](CommandContext& ctx, std::string model) {
                            // This handler works from the app's endpoints alone: it loads no
                            // settings and fetches no credential before the test.
                            return test_model(model, local_model_base(ctx.app.endpoints()),
                                              ctx.app.endpoints().ca_file());
                          }));
  table.push_back(command("transcribe_audio", Runs::task, Guard::none,
                          args(arg::text("audioBase64"), arg::text("mimeType")),
                          [](CommandContext& ctx, std::string audio, std::string mime) -> Result<nlohmann::json> {
                            App& app = ctx.app;
                            TranscriptionDeps deps;
                            deps.is_signed_in = [&app] { return account_signed_in(app); };
                            deps.access_token = [&app] { return account_access_token(account_service(app)); };
                            // Unlike list_models, which is given loaded settings, transcription
                            // gets a loader, so the file is read when transcribe_audio calls it
                            // and each call reads it again.
                            deps.load_config = [&app] { return data_folder(app).load_config(); };
                            deps.addresses = provider_addresses(app.endpoints());
                            auto text = transcribe_audio(audio, mime, deps);
                            if (!text) return fail(std::move(text.error()));
                            // Building the JSON value from a string wraps the text and does not
                            // parse it: a transcript of 42 is answered as the string "42", not as
                            // the number.
                            return nlohmann::json(std::move(*text));
                          }));

  // ---- remote agent host ----
  table.push_back(command("hermes_find", Runs::task, Guard::none,
                          args(arg::text("address"), arg::record<RemoteHermes>("current")),
                          [](CommandContext& ctx, std::string address, RemoteHermes current) -> Result<Answer> {
                            Desktop& desktop = ctx.app.desktop();
                            // Each of the six hermes commands runs on a task and builds its own
                            // SSH context from the desktop, with the third member left empty, so
                            // nothing in the context carries over from one command to the next.
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            // The page sends the remote it has now along with the address, so
                            // hermes_find can take the current values into account. Nothing is
                            // saved in this handler; the lookup is only returned as JSON.
                            auto found = hermes_find(ssh, ctx.label, address, current);
                            if (!found) return fail(std::move(found.error()));
                            return remote_lookup_to_json(*found);
                          }));
  table.push_back(command("hermes_identity", Runs::task, Guard::none, args(arg::record<RemoteHermes>("remote")),
                          [](CommandContext& ctx, RemoteHermes remote) -> Result<Answer> {
                            Desktop& desktop = ctx.app.desktop();
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            auto identity = hermes_identity(ssh, ctx.label, remote);
                            // The error has to leave before *identity is read, since a failed
                            // result holds no identity to convert.
                            if (!identity) return fail(std::move(identity.error()));
                            return remote_identity_to_json(*identity);
                          }));
  table.push_back(command("hermes_trust", Runs::task, Guard::none,
                          args(arg::record<RemoteHermes>("remote"), arg::texts("fingerprints")),
                          [](CommandContext& ctx, RemoteHermes remote, std::vector<std::string> fingerprints) {
                            Desktop& desktop = ctx.app.desktop();
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            // The remote and the fingerprints arrive in the same call, so this
                            // handler keeps nothing from an earlier hermes_identity. The list is
                            // required, though whether it may be empty is settled by hermes_trust.
                            return hermes_trust(ssh, ctx.label, remote, fingerprints);
                          }));
  table.push_back(command("hermes_forget", Runs::task, Guard::none, args(arg::record<RemoteHermes>("remote")),
                          [](CommandContext& ctx, RemoteHermes remote) {
                            Desktop& desktop = ctx.app.desktop();
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            // The manager is copied out of the state first and captured by value,
                            // so the callback does not go back to AppState. hermes_forget decides
                            // when, and whether, the session is stopped.
                            auto manager = ctx.app.state<AppState>().agent_manager;
                            // Waits here, on the task, until the session has ended.
                            return hermes_forget(ssh, ctx.label, remote, [manager] { stop_agent_session(*manager); });
                          }));
  table.push_back(command("hermes_connect", Runs::task, Guard::none, args(arg::record<RemoteHermes>("remote")),
                          [](CommandContext& ctx, RemoteHermes remote) -> Result<Answer> {
                            Desktop& desktop = ctx.app.desktop();
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            // The local account name is looked up here on each call and passed in,
                            // so hermes_connect does not have to find it; the page has no say in
                            // it.
                            auto connection = hermes_connect(ssh, ctx.label, remote, local_account_name());
                            if (!connection) return fail(std::move(connection.error()));
                            return hermes_connection_to_json(*connection);
                          }));
  table.push_back(command("hermes_workspace", Runs::task, Guard::none, args(arg::record<RemoteHermes>("remote")),
                          [](CommandContext& ctx, RemoteHermes remote) -> Result<nlohmann::json> {
                            Desktop& desktop = ctx.app.desktop();
                            SshContext ssh{child_starter_from(desktop), folder_lookup_from(desktop), {}};
                            auto folder = hermes_workspace(ssh, ctx.label, remote);
                            if (!folder) return fail(std::move(folder.error()));
                            // As with the transcript, the folder is wrapped as a JSON string and
                            // not parsed, so quotes or backslashes in a path are escaped when the
                            // answer is written out.
                            return nlohmann::json(std::move(*folder));
                          }));

  // Entries keep the order in which they were added, and each name above is used once. A new
  // command is pushed before this line, under the heading of its unit, with a name that is not yet
  // taken.
  return table;
}

}  // namespace nimbrel
