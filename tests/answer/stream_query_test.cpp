// The answer command against a loopback stub provider: the sign-in test, the
// desktop block on a conversation's first question, the system text, the
// events, the history entry and the managed service's credential.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/core.h>
#include <unistd.h>

#include "answer/stream_query.h"
#include "base/json_reader.h"
#include "core/command_table.h"
#include "context/desktop_text.h"
#include "history/history.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "settings/data_folder.h"
#include "stub_server.h"
#include "windows/windows.h"

namespace nimbrel {
namespace {

using nlohmann::json;
using testing::StubReply;
using testing::StubRequest;
using testing::StubServer;
using namespace std::chrono_literals;

// One event of a chat-completions stream: sse("Hel") gives `data:
// {"choices":[{"delta":{"content":"Hel"}}]}` and a blank line. The blank line ends the event, so
// the results can simply be joined into one body.
std::string sse(const std::string& content) {
  json chunk = {{"choices", json::array({{{"delta", {{"content", content}}}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// Held as a std::string so that the expectations can append it to literals with `+`.
const std::string kPaste(PASTE_INSTRUCTION);

// Members are built in declaration order and each initializer uses the ones above it (`shell`
// needs `log` and `desktop`, `app` needs four of them), so keep this order. The constructor then
// prepares the data folder, the saved settings and the stub provider.
struct AnswerApp {
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{1, 2, 1s}};
  App app{shell, desktop, runtime, clock};
  std::filesystem::path home;
  std::unique_ptr<StubServer> stub;

  explicit AnswerApp(bool signed_in = true, std::string provider = "openai") {
    // The process id and the test name keep parallel runs and different tests apart. A second
    // AnswerApp in the same test would get the same folder and wipe the first one's data.
    home = std::filesystem::temp_directory_path() /
           fmt::format("nimbrel-answer-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Must come before the first folder() call, which finds the data folder through this desktop.
    desktop.set_known_folder(KnownFolder::roaming_app_data, home.string());
    // Captured by value, because the lambda outlives the constructor's parameter.
    set_signed_in_test(app, [signed_in](App&) { return signed_in; });
    AppConfig settings;
    settings.provider = std::move(provider);
    settings.openai_api_key = "ok-key";
    settings.system_prompt = "Be brief.";
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(folder().save_config_default(settings));
    // The same stream answers each request, whatever its path: two pieces that join to "Hello",
    // then the end marker.
    stub = StubServer::start([](const StubRequest&) {
      return StubReply::full(200, {}, sse("Hel") + sse("lo") + "data: [DONE]\n");
    });
    // Both endpoints lead to the one stub. Only the "/api" prefix tells a request to the managed
    // service from one to the OpenAI endpoint.
    app.endpoints().set("openai", stub->base_url());
    app.endpoints().set("service_api", stub->url("/api"));
  }
  ~AnswerApp() { std::filesystem::remove_all(home); }

  DataFolder folder() { return DataFolder(folder_lookup_from(desktop)); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : shell.events()) out.push_back(e.name);
    return out;
  }

  // The messages of the one request the stub received.
  json sent_messages() const {
    // Without a request this returns a null value, whose size is 0, so a caller's size check fails
    // before it indexes into the messages. ASSERT cannot be used in a function that returns a
    // value.
    auto requests = stub->requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return json();
    return json::parse(requests[0].body)["messages"];
  }
};

// The defaults describe a first question that uses the settings' system prompt: no history, no
// system argument, no images and no selection.
StreamQueryArgs question(std::optional<std::vector<json>> history = std::nullopt,
                         std::optional<std::string> system = std::nullopt) {
  StreamQueryArgs args;
  args.prompt = "What is this?";
  args.model = "gpt-4o-mini";
  args.system = std::move(system);
  args.conversation_history = std::move(history);
  args.query = "What is this?";
  args.content_type = "text";
  args.context_preview = "first words";
  return args;
}

// The refusal comes back only as the returned error. Unlike a failed credential, it emits no
// "ai-error" event, and neither the provider nor the history is touched.
TEST(StreamQuery, SignedOutRefusesBeforeAnything) {
  AnswerApp a(false, "ollama");
  auto result = run_stream_query(a.app, question());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Sign in to Nimbrel first.");
  EXPECT_TRUE(a.shell.events().empty());
  EXPECT_TRUE(a.stub->requests().empty());
  EXPECT_TRUE(load_history(a.folder().dir()).empty());
}

TEST(StreamQuery, FirstQuestionCarriesTheDesktopBlockAndEndsWithTheAnswer) {
  AnswerApp a;
  // The stored text ends in a line break, yet the message has just one break before [END DESKTOP],
  // not an empty line.
  store_desktop_context("Active window: Budget - Excel\n");
  auto result = run_stream_query(a.app, question());
  ASSERT_TRUE(result) << result.error();

  auto messages = a.sent_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], "Be brief.\n\n" + kPaste);
  EXPECT_EQ(messages[1]["content"],
            "What is this?\n\n[DESKTOP when I summoned you]\nActive window: Budget - Excel\n[END DESKTOP]");

  // One "ai-chunk" for each of the stub's two pieces. The [DONE] line adds no chunk of its own.
  EXPECT_EQ(a.event_names(), (std::vector<std::string>{"ai-chunk", "ai-chunk", "ai-done"}));
  for (auto& e : a.shell.events()) EXPECT_FALSE(e.to);

  auto history = load_history(a.folder().dir());
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].query, "What is this?");
  EXPECT_EQ(history[0].content_type, "text");
  EXPECT_EQ(history[0].context_preview, "first words");
  // Joined from the streamed pieces "Hel" and "lo"; the history keeps the whole answer in one
  // entry.
  EXPECT_EQ(history[0].response, "Hello");
  EXPECT_EQ(history[0].timestamp.substr(0, 10), "2025-01-01");  // the app's clock
}

// Calls prepare_answer_question directly, so the rules are checked without an app, a server or
// saved settings.
TEST(StreamQuery, DesktopBlockAndSystemPromptRules) {
  struct Case {
    std::string name;
    std::string desktop;
    std::optional<std::vector<json>> history;
    std::optional<std::string> system;
    std::string user_text;
    std::string system_text;
  };
  const std::vector<json> earlier = {{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", "yo"}}};
  // An unset system argument and an empty one differ: unset falls back to "Be brief.", while ""
  // replaces it and leaves the two line breaks in front of the paste instruction.
  const Case cases[] = {
      {"later question: no desktop block", "Active window: X\n", earlier, std::nullopt, "What is this?",
       "Be brief.\n\n" + kPaste},
      {"empty desktop text: no block", "", std::vector<json>{}, std::nullopt, "What is this?",
       "Be brief.\n\n" + kPaste},
      {"an empty system argument replaces the settings' prompt", "", std::nullopt, "", "What is this?",
       "\n\n" + kPaste},
      {"a system argument replaces the settings' prompt", "", std::nullopt, "Pirate.", "What is this?",
       "Pirate.\n\n" + kPaste},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig settings;
    settings.system_prompt = "Be brief.";
    auto q = prepare_answer_question(question(c.history, c.system), settings, [&] { return c.desktop; });
    EXPECT_EQ(q.prompt, c.user_text);
    EXPECT_EQ(q.system, c.system_text);
    // Earlier messages travel in `conversation`, not in the prompt; an unset history becomes an
    // empty conversation.
    EXPECT_EQ(q.conversation.size(), c.history ? c.history->size() : 0u);
  }
  // Pins the length of the paste instruction, so an edit that changes its length fails here and
  // has to be made on purpose.
  EXPECT_EQ(kPaste.size(), 398u);

  // The desktop text is not even read on a later question.
  bool read = false;
  (void)prepare_answer_question(question(earlier), AppConfig{}, [&] {
    read = true;
    return std::string("x");
  });
  EXPECT_FALSE(read);

  // Images pass unchanged, an empty list included.
  auto args = question();
  args.images = std::vector<std::string>{};
  // The null desktop reader is deliberate: even a first question, which would otherwise read the
  // desktop text, has to cope without one.
  EXPECT_EQ(prepare_answer_question(args, AppConfig{}, nullptr).images, std::vector<std::string>{});
}

TEST(StreamQuery, TheSelectionGoesIntoTheFirstQuestionOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> selection;
    std::optional<std::vector<json>> history;
    std::string desktop;
    std::string user_text;
  };
  const std::vector<json> earlier = {{{"role", "user"}, {"content", "hi"}}};
  // The expected order is selection, prompt, desktop block, with an empty line between them. Only
  // an empty selection is dropped: the " " case keeps its single space, so nothing is trimmed.
  const Case cases[] = {
      {"before the prompt and the desktop block", "Quarterly numbers", std::nullopt, "Active window: X\n",
       "[SELECTED TEXT]:\nQuarterly numbers\n\nWhat is this?\n\n[DESKTOP when I summoned you]\nActive window: X\n"
       "[END DESKTOP]"},
      {"white space counts as a selection", " ", std::nullopt, "", "[SELECTED TEXT]:\n \n\nWhat is this?"},
      {"an empty selection adds nothing", "", std::nullopt, "", "What is this?"},
      {"no selection adds nothing", std::nullopt, std::nullopt, "", "What is this?"},
      {"a later question goes without it", "Quarterly numbers", earlier, "Active window: X\n", "What is this?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = question(c.history);
    args.selected_text = c.selection;
    auto q = prepare_answer_question(std::move(args), AppConfig{}, [&] { return c.desktop; });
    EXPECT_EQ(q.prompt, c.user_text);
    // The selection changes the prompt alone; the preview meant for the history entry stays as the
    // caller gave it.
    EXPECT_EQ(q.context_preview, "first words");
  }
}

TEST(StreamQuery, TheLocalModelKeepsTheHistoryLimitOfTheSettings) {
  AnswerApp a(true, "ollama");
  // Loads and changes the saved settings instead of starting from a new AppConfig, which would
  // lose the "ollama" provider chosen above.
  AppConfig settings = a.folder().load_config();
  settings.history_max_entries = 200;
  ASSERT_TRUE(a.folder().save_config_default(settings));
  // Seeds with the same limit of 200, so nothing is cut here. With the new answer there are 121
  // entries; any lower cap applied by the query would drop "old-0".
  for (int i = 0; i < 120; ++i) {
    SessionEntry entry;
    entry.id = fmt::format("old-{}", i);
    entry.query = "earlier";
    add_history_entry(a.folder().dir(), std::move(entry), 200);
  }
  // The local model streams one JSON object per line, with the text under `message.content` and
  // `done` marking the end. The line breaks are separate ordinary literals because `\n` inside a
  // raw string would stay a backslash and an n.
  auto local = StubServer::start(StubReply::full(
      200, {{"Content-Type", "application/x-ndjson"}},
      R"({"message":{"role":"assistant","content":"Local answer"},"done":false})"
      "\n"
      R"({"done":true})"
      "\n"));
  a.app.endpoints().set("local_model", local->base_url());
  // The desktop text is stored without naming an app, so text from an earlier test could still be
  // there; storing an empty one rules that out.
  store_desktop_context("");

  auto result = run_stream_query(a.app, question());
  ASSERT_TRUE(result) << result.error();
  auto history = load_history(a.folder().dir());
  ASSERT_EQ(history.size(), 121u);
  // New entries go to the front: index 0 is the answer just given and index 120 the oldest seeded
  // entry.
  EXPECT_EQ(history[0].response, "Local answer");
  EXPECT_EQ(history[120].id, "old-0");
}

TEST(StreamQuery, ManagedServiceGetsTheAccountCredentialOrItsFailure) {
  AnswerApp a(true, "managed");
  store_desktop_context("");
  StreamQueryAccount account;
  // Stands in for the account's sign-in, so the test decides which token the request carries or
  // how fetching it fails.
  account.access_token = [](App&, std::stop_token) -> Result<std::string> { return std::string("tok-1"); };
  ASSERT_TRUE(run_stream_query(a.app, question(), {}, account));
  auto requests = a.stub->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The "/api" prefix shows that the request used the "service_api" endpoint and not the "openai"
  // one on the same stub.
  EXPECT_EQ(requests[0].target, "/api/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");

  // Drops the first question's events so that the list below holds only those of the failed one.
  // The stub's requests are not cleared, so a count that stays at 1 proves that the failure sent
  // nothing.
  a.shell.clear_events();
  account.access_token = [](App&, std::stop_token) -> Result<std::string> {
    return fail("Could not reach the sign-in service. Check your connection.");
  };
  auto result = run_stream_query(a.app, question(), {}, account);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not reach the sign-in service. Check your connection.");
  EXPECT_EQ(a.event_names(), (std::vector<std::string>{"ai-error"}));
  EXPECT_EQ(a.stub->requests().size(), 1u);
}

}  // namespace
}  // namespace nimbrel

namespace nimbrel {
namespace {

// The command-table entry as the command list registers it, so the argument
// keys and kinds are checked against the page's calls.
CommandSpec stream_query_entry() {
  // Keys, lambda parameters and the StreamQueryArgs values below follow one order. Several
  // neighbours share a type, so swapping two of them would still compile and put a text in the
  // wrong field.
  return command("stream_query", Runs::task, Guard::none,
                 args(arg::text("prompt"), arg::text("model"), arg::opt_text("system"), arg::opt_texts("images"),
                      arg::opt_values("conversationHistory"), arg::text("query"), arg::text("contentType"),
                      arg::text("contextPreview"), arg::opt_text("selectedText")),
                 [](CommandContext& ctx, std::string prompt, std::string model, std::optional<std::string> system,
                    std::optional<std::vector<std::string>> images,
                    std::optional<std::vector<nlohmann::json>> conversation_history, std::string query,
                    std::string content_type, std::string context_preview,
                    std::optional<std::string> selected_text) {
                   return run_stream_query(ctx.app, StreamQueryArgs{std::move(prompt), std::move(model),
                                                                    std::move(system), std::move(images),
                                                                    std::move(conversation_history), std::move(query),
                                                                    std::move(content_type),
                                                                    std::move(context_preview),
                                                                    std::move(selected_text)});
                 });
}

TEST(StreamQueryCommand, ArgumentsAsThePageSendsThem) {
  AnswerApp a;
  store_desktop_context("");
  auto spec = stream_query_entry();
  CommandContext ctx{a.app, "overlay"};
  auto call = [&](const std::string& text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed);
    return spec.call(ctx, *parsed);
  };
  // Has no braces, so each call can append its own keys. The empty `contextPreview` is accepted as
  // given; only leaving the key out is an error, as the last call shows.
  const std::string base = R"("prompt":"Hi","model":"m","query":"Hi","contentType":"text","contextPreview":"")";

  // A null for an optional argument is accepted just like a missing key, which the next call uses.
  auto answered = call("{" + base + R"(,"system":null,"images":["SHOT"],"conversationHistory":null})");
  ASSERT_TRUE(answered) << answered.error();
  // The command itself answers null; the text of the answer reaches the page through the events.
  EXPECT_TRUE(std::get<Answer>(*answered).is_null());

  auto selected = call("{" + base + R"(,"selectedText":"Quarterly numbers"})");
  ASSERT_TRUE(selected) << selected.error();
  // A number is refused, not turned into text.
  auto bad_selection = call("{" + base + R"(,"selectedText":5})");
  ASSERT_FALSE(bad_selection);
  EXPECT_TRUE(bad_selection.error().starts_with("invalid args `selectedText`")) << bad_selection.error();

  // The list's elements are checked too, not just that `images` is a list.
  auto bad_image = call("{" + base + R"(,"images":[1]})");
  ASSERT_FALSE(bad_image);
  EXPECT_TRUE(bad_image.error().starts_with("invalid args `images` for command `stream_query`")) << bad_image.error();
  auto missing = call(R"({"prompt":"Hi","model":"m","query":"Hi","contentType":"text"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `contextPreview`")) << missing.error();
  const auto requests = a.stub->requests();
  // Five calls, but only the two valid ones reached the provider: bad arguments are refused before
  // the query runs. Index 1 is therefore the call with the selection.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[1].body)["messages"].back()["content"], "[SELECTED TEXT]:\nQuarterly numbers\n\nHi");
}

}  // namespace
}  // namespace nimbrel
