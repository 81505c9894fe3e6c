/*
 * Turns one page request into a streamed answer. run_stream_query tests the sign-in, loads the
 * settings once, has prepare_answer_question build the question, and passes stream_answer a sink
 * of output callbacks and a routing of addresses and credentials. Those callbacks borrow the app,
 * and the token callback the account too, so they are valid only while run_stream_query is still
 * on the stack.
 */
#include "answer/stream_query.h"

#include <utility>

#include <fmt/core.h>

#include "account/account_commands.h"
#include "context/desktop_text.h"
#include "history/audit_log.h"
#include "history/history.h"
#include "providers/answer_stream.h"
#include "providers/local_chat.h"
#include "providers/provider_addresses.h"
#include "settings/data_folder.h"
#include "windows/windows.h"

namespace nimbrel {

namespace {
constexpr std::string_view kSignInFirst = "Sign in to Nimbrel first.";
}  // namespace

std::string with_selection(std::string_view prompt, std::string_view selected_text) {
  return fmt::format("[SELECTED TEXT]:\n{}\n\n{}", selected_text, prompt);
}

std::string with_desktop_block(std::string_view prompt, std::string_view desktop_text) {
  // No line feed is added before [END DESKTOP], so the marker gets a line of its own only when
  // desktop_text ends with one.
  return fmt::format("{}\n\n[DESKTOP when I summoned you]\n{}[END DESKTOP]", prompt, desktop_text);
}

std::string answer_system_text(std::string_view system_prompt) {
  return fmt::format("{}\n\n{}", system_prompt, PASTE_INSTRUCTION);
}

AnswerQuestion prepare_answer_question(StreamQueryArgs args, const AppConfig& settings,
                                       const std::function<std::string()>& desktop_text) {
  AnswerQuestion question;
  question.conversation = std::move(args.conversation_history).value_or(std::vector<nlohmann::json>{});
  question.prompt = std::move(args.prompt);
  // A missing history became an empty list above, so both count as a first question. The selection
  // is wrapped first and the desktop block second, giving selection, prompt, desktop.
  if (question.conversation.empty()) {
    if (args.selected_text && !args.selected_text->empty()) {
      question.prompt = with_selection(question.prompt, *args.selected_text);
    }
    if (desktop_text) {
      if (auto desktop = desktop_text(); !desktop.empty()) question.prompt = with_desktop_block(question.prompt, desktop);
    }
  }
  // Only an absent system text falls back to the settings; an empty one that was sent still
  // replaces them.
  question.system = answer_system_text(args.system ? *args.system : settings.system_prompt);
  question.model = std::move(args.model);
  question.query = std::move(args.query);
  question.content_type = std::move(args.content_type);
  question.context_preview = std::move(args.context_preview);
  question.images = std::move(args.images);
  return question;
}

Result<void> run_stream_query(App& app, StreamQueryArgs args, std::stop_token stop,
                              const StreamQueryAccount& account) {
  const bool signed_in = account.is_signed_in ? account.is_signed_in(app) : user_signed_in(app);
  if (!signed_in) return fail(std::string(kSignInFirst));

  const DataFolder folder(folder_lookup_from(app.desktop()));
  const AppConfig settings = folder.load_config();
  auto question = prepare_answer_question(std::move(args), settings, cached_desktop_context);

  AnswerSink sink;
  // The emit result is dropped, so a failed emit does not end the answer.
  sink.emit = [&app](std::string_view event, const nlohmann::json& payload) { (void)app.emit_all(event, payload); };
  // The folder is copied into the closure, so history goes to the folder found at the start.
  sink.add_history = [dir = folder.dir()](SessionEntry entry, std::uint64_t max) {
    add_history_entry(dir, std::move(entry), max);
  };
  sink.now_text = [&app] { return now_rfc3339(app.clock()); };
  sink.stop = stop;

  AnswerRouting routing;
  routing.addresses = provider_addresses(app.endpoints());
  routing.local_model_base = local_model_base(app.endpoints());
  routing.access_token = [&app, &account, stop]() -> Result<std::string> {
    if (account.access_token) return account.access_token(app, stop);
    return managed_credential(app, stop);
  };

  return stream_answer(sink, std::move(question), settings, routing);
}

}  // namespace nimbrel
