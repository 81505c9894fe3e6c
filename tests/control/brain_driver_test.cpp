#include "control/brain.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "brain_test_support.h"
#include "control/screen_tools.h"
#include "control/state.h"
#include "providers/provider_errors.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::content_delta;
using testing::delta;
using testing::sse_reply;
using testing::StubReply;
using testing::StubServer;

using Recorded = std::pair<std::string, json>;

constexpr std::string_view kNote = "Screenshot is 1429x804 pixels; give coordinates in its pixels.";

OutcomeItem text_item(std::string text) { return {OutcomeItem::Kind::text, std::move(text), {}}; }
OutcomeItem image_item(std::string data) { return {OutcomeItem::Kind::image, {}, std::move(data)}; }
std::string data_url(std::string_view data) { return "data:image/jpeg;base64," + std::string(data); }

json tool_message(std::string id, std::string text) {
  return json{{"role", "tool"}, {"tool_call_id", std::move(id)}, {"content", std::move(text)}};
}

// ---- the service's replies ------------------------------------------------------

// One whole tool call in one piece.
json call_delta(int index, std::string id, std::string name, std::string arguments) {
  return delta(json{{"tool_calls", json::array({json{{"index", index},
                                                     {"id", std::move(id)},
                                                     {"function", {{"name", std::move(name)},
                                                                   {"arguments", std::move(arguments)}}}}})}});
}

// ---- one run's surroundings ----------------------------------------------------

// A begun run on a monitor, a stand-in engine that records its calls and lets
// 120 ms pass on the manual clock per call, a recording event sink, and the
// managed service as a scripted stub.
struct BrainHarness {
  ManualClock clock;
  std::shared_ptr<ControlHub> hub = new_control_status(0, clock);
  std::unique_ptr<EngineContext> run;
  std::vector<AuditEntry> audit;
  std::vector<Recorded> events;
  std::vector<Recorded> engine_calls;
  // Answers each engine call; the default gives "<name> done." with the
  // capture's note and an image "IMG<n>" (n counting calls from 0).
  std::function<ActionOutcome(std::string_view name, const json& args)> answer;
  // The callbacks set in the constructor capture this, so a harness has to stay where it was built
  // for as long as they are in use.
  BrainServices services;
  std::unique_ptr<StubServer> stub;

  explicit BrainHarness(std::uint32_t width = 1920, std::uint32_t height = 1080) {
    BarLayout bar;
    bar.monitor = {0, 0, width, height};
    run = std::make_unique<EngineContext>(bar, hub, PointerPoint{});
    answer = [this](std::string_view name, const json&) {
      // execute adds the call to engine_calls before it asks for an answer, so the size is at
      // least 1 here: the first call yields IMG0, the second IMG1. With an empty list the
      // subtraction would wrap round.
      const std::string image = "IMG" + std::to_string(engine_calls.size() - 1);
      if (name == "screenshot") return ActionOutcome{{text_item(std::string(kNote)), image_item(image)}, false};
      return ActionOutcome{{text_item(std::string(name) + " done."), text_item(std::string(kNote)), image_item(image)},
                           false};
    };
    // The order of the steps matters: answer counts the recorded calls to name its image, and the
    // clock has to move before the return for the call to measure as the 120 ms that events and
    // audit show.
    services.execute = [this](std::string_view name, const json& args) {
      engine_calls.emplace_back(std::string(name), args);
      clock.advance(120ms);
      return answer(name, args);
    };
    services.emit = [this](std::string_view event, json payload) {
      events.emplace_back(std::string(event), std::move(payload));
    };
    begin_control_run(*hub);
    // A single-threaded test has nobody to advance the clock for a sleeper, so this time is let
    // pass before the run is driven. It is the same span the pause test waits out after a resume.
    clock.advance(700ms);
  }

  // Serves the replies in order, the last one again when they run out.
  void serve(std::vector<StubReply> replies) {
    // Shared, so that copies of the handler go on with one count, and atomic, because requests are
    // answered away from the thread that waits for the reply.
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    stub = StubServer::start([replies = std::move(replies), served](const testing::StubRequest&) {
      const std::size_t i = served->fetch_add(1);
      // With three replies the fourth request has i = 3 and gets index 2, the last. The list must
      // hold at least one reply: for an empty one size() - 1 wraps round and index 0 does not
      // exist.
      return replies[std::min(i, replies.size() - 1)];
    });
  }

  Result<std::string> drive(std::string_view instruction = "Send the report") {
    BrainTurnLimits limits;
    limits.connect_timeout = 2s;
    limits.total_timeout = 20s;
    const std::string endpoint = stub ? stub->url("/api/chat/completions") : "http://127.0.0.1:9/unused";
    return run_brain(instruction, BuiltInDriver{endpoint, "tok-9"}, *run, services, audit, clock, limits);
  }

  std::size_t request_count() const { return stub ? stub->requests().size() : 0; }
  json request_body(std::size_t i) const { return json::parse(stub->requests().at(i).body); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) names.push_back(name);
    return names;
  }
  std::vector<std::string> engine_names() const {
    std::vector<std::string> names;
    for (const auto& [name, args] : engine_calls) names.push_back(name);
    return names;
  }
};

// ---- building blocks -------------------------------------------------------------

TEST(BrainSystemPrompt, IsElevenLinesWithoutAClosingLineFeed) {
  const std::string prompt = brain_system_prompt(windows_platform_facts());
  EXPECT_EQ(prompt.size(), 1437u);
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 10);
  EXPECT_TRUE(prompt.starts_with("You operate the user's Windows computer for one task"));
  EXPECT_TRUE(prompt.ends_with("Never claim something you did not see happen."));
}

TEST(BrainSystemPrompt, NamesTheSystemItRunsOn) {
  // The Windows program's orders byte for byte; on Linux only the name differs.
  std::ifstream file("tests/control/windows_texts/control_system.txt", std::ios::binary);
  // Binary mode keeps the line feeds as they are on disk. The extra parentheses round the first
  // iterator keep this line from being read as the declaration of a function.
  const std::string windows_text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The path is relative, so the test has to run from the directory that holds tests/. A file that
  // did not open reads as empty and is reported here, before any comparison.
  ASSERT_FALSE(windows_text.empty());
  EXPECT_EQ(brain_system_prompt(windows_platform_facts()), windows_text);
  const std::string linux_text = brain_system_prompt(linux_platform_facts("/home/ann", "/home/ann/Documents", "KDE"));
  EXPECT_TRUE(linux_text.starts_with("You operate the user's Linux computer for one task"));
  EXPECT_EQ(linux_text.find("Windows"), std::string::npos);
  // Both prompts are cut just behind the system's name and have to agree from there on, so the
  // folders and the desktop given to the Linux facts leave no trace in this prompt.
  EXPECT_EQ(linux_text.substr(std::string_view("You operate the user's Linux").size()),
            windows_text.substr(std::string_view("You operate the user's Windows").size()));
}

// Seen as one joined text, everything from the start of the note to the end goes. In the fourth
// case "Clicked.\nScreenshot is 1429x804. More." leaves "Clicked."; that sentence goes on
// differently from kNote, so the cut cannot depend on the note's full wording. Images are not
// collected: a later one replaces an earlier one, whatever text stands between them.
TEST(ToolResultParts, JoinsTextsAndDropsTheCaptureNoteWhenAnImageCame) {
  const struct {
    const char* what;
    std::vector<OutcomeItem> content;
    ToolResultParts expected;
  } cases[] = {
      {"nothing", {}, {"", std::nullopt}},
      {"texts joined by line feeds and trimmed", {text_item("  one"), text_item("two \n")}, {"one\ntwo", std::nullopt}},
      {"the note stays without an image", {text_item(std::string(kNote))}, {std::string(kNote), std::nullopt}},
      {"the note and what follows go with an image",
       {text_item("Clicked."), text_item("Screenshot is 1429x804. More."), image_item("QUJD")},
       {"Clicked.", data_url("QUJD")}},
      {"only the note: empty text", {image_item("QQ"), text_item(std::string(kNote))}, {"", data_url("QQ")}},
      {"the last image wins", {image_item("A"), text_item("x"), image_item("B")}, {"x", data_url("B")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_result_parts(c.content), c.expected);
  }
}

// Counts from the end: of A, B and C only A gives way, and once D is appended B does too. The
// message stays in its place with its caption, so the order of turns and tool answers does not
// shift.
TEST(PruneOldScreenshots, KeepsTheNewestTwoImagesAndEveryCaption) {
  const json removed = json{{"type", "text"}, {"text", std::string(kBrainScreenshotRemoved)}};
  std::vector<json> conversation = {
      json{{"role", "system"}, {"content", "sys"}},
      screenshot_user_message("Task\n\nThe screen now:", data_url("A")),
      json{{"role", "assistant"}, {"content", ""}, {"tool_calls", json::array()}},
      tool_message("c1", "Done."),
      screenshot_user_message("The screen after that:", data_url("B")),
      screenshot_user_message("The screen after that:", data_url("C")),
  };
  auto expected = conversation;
  expected[1]["content"][1] = removed;

  prune_old_screenshots(conversation);
  EXPECT_EQ(conversation, expected);
  // A second pass finds two images left and must change nothing, since the same conversation is
  // pruned again as it grows.
  prune_old_screenshots(conversation);
  EXPECT_EQ(conversation, expected);

  conversation.push_back(screenshot_user_message("The screen after that:", data_url("D")));
  prune_old_screenshots(conversation);
  EXPECT_EQ(conversation[4]["content"][1], removed);
  EXPECT_EQ(conversation[4]["content"][0]["text"], "The screen after that:");
  EXPECT_EQ(conversation[5]["content"][1]["image_url"]["url"], data_url("C"));
}

// ---- the calls of one reply ------------------------------------------------------

const BrainToolCall kEnter{"c2", "key", R"({"keys":"enter","purpose":"Send"})"};

// Each case puts a failing call in front of kEnter, which is valid by itself and still gets an
// answer, as each call id in a reply needs one. How far a call gets shows in its events. Wrong
// names, broken JSON and wrong types are refused before the first event. x = 1001 is an integer
// and passes that check, then fails the range 0 to 1000 after "tool-calling" was sent. An engine
// error comes last and brings "tool-result" as well.
TEST(CarryOutToolCalls, AFailedStepLeavesTheRestOfTheReplyUndone) {
  const struct {
    const char* what;
    BrainToolCall first;
    std::optional<std::string> engine_error;
    std::string first_text;
    std::vector<std::string> events;
  } cases[] = {
      {"a tool outside the nine", {"c1", "open_app", "{}"}, {}, "There is no `open_app` function. Use only the ones given.",
       {}},
      {"arguments that are an array", {"c1", "click", "[500,500]"}, {}, std::string(kBrainNotAnObject), {}},
      {"arguments that are not JSON", {"c1", "click", "{x:5"}, {}, std::string(kBrainNotAnObject), {}},
      {"a coordinate off the grid", {"c1", "click", R"({"x":1001,"y":5,"purpose":"p"})"}, {},
       "`x` must be a number from 0 to 1000.", {"tool-calling"}},
      // The tool's own declared parameters, checked before anything is shown or done.
      {"a required coordinate missing", {"c1", "click", R"({"x":500,"purpose":"p"})"}, {}, "click needs an integer y",
       {}},
      {"a coordinate written as text", {"c1", "click", R"({"x":"500","y":5,"purpose":"p"})"}, {},
       "click needs an integer x", {}},
      {"a coordinate with a fraction", {"c1", "drag", R"({"from_x":1,"from_y":2,"to_x":3.5,"to_y":4,"purpose":"p"})"},
       {}, "drag needs an integer to_x", {}},
      {"no purpose", {"c1", "type", R"({"text":"hi"})"}, {}, "type needs a string purpose", {}},
      {"keys that are no text", {"c1", "key", R"({"keys":5,"purpose":"p"})"}, {}, "key needs a string keys", {}},
      {"a direction outside the four", {"c1", "scroll", R"({"x":1,"y":2,"direction":"in","purpose":"p"})"}, {},
       "scroll needs direction to be up, down, left or right", {}},
      {"an engine error", {"c1", "key", R"({"keys":"ctrl+alt+delete","purpose":"p"})"},
       "That key combination is not allowed.", "That key combination is not allowed.",
       {"tool-calling", "tool-result"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrainHarness h;
    if (c.engine_error) h.answer = [&](std::string_view, const json&) { return ActionOutcome::error(*c.engine_error); };
    std::vector<json> conversation;

    const auto latest = carry_out_tool_calls({c.first, kEnter}, *h.run, h.services, h.audit, h.clock, conversation);

    EXPECT_EQ(latest, std::nullopt);
    EXPECT_EQ(conversation, (std::vector<json>{tool_message("c1", c.first_text),
                                               tool_message("c2", std::string(kBrainEarlierStepFailed))}));
    EXPECT_EQ(h.event_names(), c.events);
    // Only a call handed to the engine gets a duration, a result event and an audit entry. The
    // event carries the error's text, the audit entry just "error".
    if (c.engine_error) {
      EXPECT_EQ(h.engine_names(), std::vector<std::string>{"key"});
      EXPECT_EQ(h.events[1].second, (json{{"call_id", "c1"},
                                          {"name", "key"},
                                          {"success", false},
                                          {"result", {{"error", *c.engine_error}}},
                                          {"duration_ms", 120}}));
      EXPECT_EQ(h.audit, (std::vector<AuditEntry>{
                             {"key", json::parse(c.first.arguments), "error", 120, "play"}}));
    } else {
      EXPECT_TRUE(h.engine_calls.empty());
      EXPECT_TRUE(h.audit.empty());
    }
  }
}

TEST(CarryOutToolCalls, TheEngineActsOnPixelsWhileEventsAndAuditKeepTheGrid) {
  BrainHarness h;  // 1920 x 1080: screenshots of 1429 x 804
  // The model speaks in a grid from 0 to 1000 on both axes. x 500 is half way across 1429 pixels,
  // 714, and y 333 a third of the way down 804, 267.
  const json grid = {{"x", 500}, {"y", 333}, {"purpose", "Open"}};
  std::vector<json> conversation;

  // Blank and empty arguments count as an empty object, which suits tools that need no parameters.
  // Text that is there but is not JSON is refused, as the test above shows.
  const auto latest = carry_out_tool_calls(
      {{"c1", "click", grid.dump()}, {"c2", "screenshot", " \n\t"}, {"c3", "wait", ""}}, *h.run, h.services, h.audit,
      h.clock, conversation);

  EXPECT_EQ(h.engine_calls, (std::vector<Recorded>{{"click", {{"x", 714}, {"y", 267}, {"purpose", "Open"}}},
                                                    {"screenshot", json::object()},
                                                    {"wait", json::object()}}));
  ASSERT_EQ(h.events.size(), 6u);
  // args has to be the grid object as the model sent it. A conversion in place would put 714 and
  // 267 into the events and the audit.
  EXPECT_EQ(h.events[0], (Recorded{"tool-calling", {{"call_id", "c1"}, {"name", "click"}, {"args", grid}, {"risk", "screen"}}}));
  EXPECT_EQ(h.events[1], (Recorded{"tool-result", {{"call_id", "c1"},
                                                   {"name", "click"},
                                                   {"success", true},
                                                   {"result", json::object()},
                                                   {"duration_ms", 120}}}));
  EXPECT_EQ(h.events[2].second["args"], json::object());
  EXPECT_EQ(h.audit, (std::vector<AuditEntry>{{"click", grid, "ok", 120, "play"},
                                              {"screenshot", json::object(), "ok", 120, "play"},
                                              {"wait", json::object(), "ok", 120, "play"}}));
  // The screenshot's only text is the capture's note: "Done.".
  EXPECT_EQ(conversation, (std::vector<json>{tool_message("c1", "click done."), tool_message("c2", "Done."),
                                             tool_message("c3", "wait done.")}));
  // Just one image is handed back, the newest: the calls made IMG0, IMG1 and IMG2, and wait came
  // last.
  EXPECT_EQ(latest, data_url("IMG2"));
}

TEST(CarryOutToolCalls, AnActionTheEngineDidNotCarryOutIsRecordedAsNotExecuted) {
  BrainHarness h;
  const std::string paused = "The user paused, so nothing was done. Here is the screen now.";
  h.answer = [&](std::string_view, const json&) {
    // The note sits in the same text item as the sentence, so it has to be cut off the item's
    // tail, and the blank before it trimmed, for the audit to end in exactly the paused text.
    ActionOutcome outcome{{text_item(paused + " " + std::string(kNote)), image_item("IMG")}, false};
    outcome.executed = false;
    return outcome;
  };
  const json args = {{"x", 10}, {"y", 20}, {"purpose", "Open"}};
  std::vector<json> conversation;

  carry_out_tool_calls({{"c1", "click", args.dump()}}, *h.run, h.services, h.audit, h.clock, conversation);

  EXPECT_EQ(h.audit, (std::vector<AuditEntry>{{"click", args, "not executed: " + paused, 120, "play"}}));
  EXPECT_EQ(conversation, (std::vector<json>{tool_message("c1", paused)}));
}

// 1000 has to land on the last pixel, one less than the size: 1428 of 1429, since 1429 would lie
// outside the screenshot. The first two monitors come out alike, as both have screenshots of 1429
// x 804, while 1280 x 720 keeps its own size and gives 1279 and 719.
TEST(CarryOutToolCalls, TheGridFollowsTheMonitorsScreenshotSize) {
  const struct {
    std::uint32_t width, height;
    json pixels;  // of {x 1000, y 1000}
  } cases[] = {
      {3840, 2160, {{"x", 1428}, {"y", 803}}},
      {1920, 1080, {{"x", 1428}, {"y", 803}}},
      {3440, 1440, {{"x", 1567}, {"y", 655}}},
      {1280, 720, {{"x", 1279}, {"y", 719}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    BrainHarness h(c.width, c.height);
    std::vector<json> conversation;
    carry_out_tool_calls({{"c1", "move", R"({"x":1000,"y":1000,"purpose":"p"})"}}, *h.run, h.services, h.audit, h.clock,
                         conversation);
    ASSERT_EQ(h.engine_calls.size(), 1u);
    json pixels = h.engine_calls[0].second;
    pixels.erase("purpose");
    EXPECT_EQ(pixels, c.pixels);
  }
}

// The stop comes from inside the engine's answer, so the call under way finishes and keeps its own
// text. The other two would fail by themselves, an unknown name and a key call without a purpose,
// yet are answered as stopped: the stop is looked at before a call is checked. It also goes before
// the rule for failed steps, or the second round would end in kBrainEarlierStepFailed.
TEST(CarryOutToolCalls, AStopAnswersEveryRemainingCallAsStopped) {
  for (const bool engine_fails : {false, true}) {
    SCOPED_TRACE(engine_fails ? "the stopped call failed too" : "the stopped call went through");
    BrainHarness h;
    h.answer = [&](std::string_view, const json&) {
      end_control_run(*h.hub, ControlPhase::stopped, "");
      return engine_fails ? ActionOutcome::error("Stopped midway.") : ActionOutcome{{text_item("Clicked.")}, false};
    };
    std::vector<json> conversation;

    carry_out_tool_calls({{"c1", "click", R"({"x":1,"y":1,"purpose":"p"})"}, {"c2", "nope", "{}"}, {"c3", "key", R"({"keys":"a"})"}}, *h.run, h.services,
                         h.audit, h.clock, conversation);

    EXPECT_EQ(h.engine_names(), std::vector<std::string>{"click"});
    EXPECT_EQ(conversation,
              (std::vector<json>{tool_message("c1", engine_fails ? "Stopped midway." : "Clicked."),
                                 tool_message("c2", std::string(kBrainUserStopped)),
                                 tool_message("c3", std::string(kBrainUserStopped))}));
  }
}

// ---- whole runs -----------------------------------------------------------------

TEST(RunBrain, WorksTurnByTurnUntilTheModelAnswers) {
  BrainHarness h;
  const std::string click_args = R"({"x":500,"y":333,"purpose":"Open"})";
  const std::string type_args = R"({"text":"hi","purpose":"Write"})";
  const std::string key_args = R"({"keys":"enter","purpose":"Send"})";
  // The first two replies ask for tools and so lead to another request; the third has text alone
  // and ends the run.
  h.serve({
      sse_reply({content_delta("Let me open it."), call_delta(0, "c1", "click", click_args),
                 call_delta(1, "c2", "type", type_args)}),
      sse_reply({call_delta(0, "c3", "key", key_args)}),
      sse_reply({content_delta("  Sent the "), content_delta("mail.  \n")}),
  });

  auto result = h.drive("Send the report");
  ASSERT_TRUE(result) << result.error();
  // The pieces join to "  Sent the mail.  \n" and are trimmed only as a whole, so the blank
  // between the words survives.
  EXPECT_EQ(*result, "Sent the mail.");

  // The opening screenshot is the run's own: it reaches the engine but answers no call of the
  // model, and so appears neither in the events nor in the audit below.
  EXPECT_EQ(h.engine_names(), (std::vector<std::string>{"screenshot", "click", "type", "key"}));
  EXPECT_EQ(h.engine_calls[0].second, json::object());
  EXPECT_EQ(h.engine_calls[1].second, (json{{"x", 714}, {"y", 267}, {"purpose", "Open"}}));
  EXPECT_EQ(h.event_names(), (std::vector<std::string>{"tool-calling", "tool-result", "tool-calling", "tool-result",
                                                       "tool-calling", "tool-result"}));
  std::vector<std::string> ids;
  for (const auto& [name, payload] : h.events) ids.push_back(payload["call_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c1", "c2", "c2", "c3", "c3"}));
  EXPECT_EQ(h.audit, (std::vector<AuditEntry>{{"click", json::parse(click_args), "ok", 120, "play"},
                                              {"type", json::parse(type_args), "ok", 120, "play"},
                                              {"key", json::parse(key_args), "ok", 120, "play"}}));
  EXPECT_EQ(snapshot_control_status(*h.hub).caption, "Thinking");

  ASSERT_EQ(h.request_count(), 3u);
  EXPECT_EQ(h.stub->requests()[0].header("Authorization"), "Bearer tok-9");
  const json system = {{"role", "system"}, {"content", brain_system_prompt(windows_platform_facts())}};
  const json first_shot = screenshot_user_message("Send the report\n\nThe screen now:", data_url("IMG0"));
  EXPECT_EQ(h.request_body(0), (json{{"messages", {system, first_shot}},
                                     {"tools", annotate_coordinate_schema()},
                                     {"tool_choice", "auto"},
                                     {"parallel_tool_calls", false},
                                     {"stream", true}}));

  const json first_assistant = {
      {"role", "assistant"},
      {"content", "Let me open it."},
      {"tool_calls",
       {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "click"}, {"arguments", click_args}}}},
        {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "type"}, {"arguments", type_args}}}}}}};
  // click made IMG1 and type IMG2, but a turn shows the model only the screen after its last call,
  // behind both tool answers.
  const json after_first = screenshot_user_message("The screen after that:", data_url("IMG2"));
  EXPECT_EQ(h.request_body(1)["messages"], (json{system, first_shot, first_assistant, tool_message("c1", "click done."),
                                                 tool_message("c2", "type done."), after_first}));

  // Three screenshots by now: the first one's image gives way, its caption stays.
  json pruned_first = first_shot;
  pruned_first["content"][1] = {{"type", "text"}, {"text", std::string(kBrainScreenshotRemoved)}};
  const json second_assistant = {
      {"role", "assistant"},
      {"content", ""},
      {"tool_calls", {{{"id", "c3"}, {"type", "function"}, {"function", {{"name", "key"}, {"arguments", key_args}}}}}}};
  EXPECT_EQ(h.request_body(2)["messages"],
            (json{system, pruned_first, first_assistant, tool_message("c1", "click done."),
                  tool_message("c2", "type done."), after_first, second_assistant, tool_message("c3", "key done."),
                  screenshot_user_message("The screen after that:", data_url("IMG3"))}));
}

// A stop is no failure: it gives an empty text as a success, while failures carry a sentence. The
// request and engine counts pin down where the run ended. 0 requests means that it ended before
// speaking to the service; in the last case the click is finished, the key call skipped and the
// second request not sent.
TEST(RunBrain, EndsWithTheRightOutcome) {
  const ActionOutcome no_image = ActionOutcome::error("The screen could not be captured.");
  const struct {
    const char* what;
    std::vector<StubReply> replies;
    std::optional<ActionOutcome> first_shot;  // none: the harness's own
    std::string stop_during;                  // the engine call during which the user stops
    Result<std::string> expected;
    std::size_t requests;
    std::vector<std::string> engine;
  } cases[] = {
      {"a first screenshot without an image", {}, no_image, "", fail("The screen could not be captured."), 0,
       {"screenshot"}},
      {"stopped during the first screenshot", {}, std::nullopt, "screenshot", std::string(), 0, {"screenshot"}},
      {"a reply of white space only", {sse_reply({content_delta(" \n\t ")})}, std::nullopt, "",
       fail(std::string(kBrainEmptyReply)), 1, {"screenshot"}},
      {"a reply with nothing in it", {sse_reply({json::object()})}, std::nullopt, "",
       fail(std::string(kBrainEmptyReply)), 1, {"screenshot"}},
      {"a failed request", {StubReply::full(401, {}, "")}, std::nullopt, "",
       fail(std::string(kSignInRefusedSentence)), 1, {"screenshot"}},
      {"a reply that cannot be read", {StubReply::full(200, {}, "Bad gateway")}, std::nullopt, "",
       fail(std::string(kBrainUnreadable)), 1, {"screenshot"}},
      {"stopped during a call: the rest is skipped and the next turn ends",
       {sse_reply({call_delta(0, "c1", "click", R"({"x":1,"y":1,"purpose":"p"})"),
                   call_delta(1, "c2", "key", R"({"keys":"a"})")})},
       std::nullopt, "click", std::string(), 1, {"screenshot", "click"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrainHarness h;
    if (!c.replies.empty()) h.serve(c.replies);
    // A copy, because h.answer is replaced in the next line; calling h.answer from inside the new
    // function would call itself without end.
    auto standard = h.answer;
    h.answer = [&](std::string_view name, const json& args) {
      if (name == c.stop_during) end_control_run(*h.hub, ControlPhase::stopped, "");
      if (name == "screenshot" && c.first_shot) return *c.first_shot;
      return standard(name, args);
    };

    EXPECT_EQ(h.drive(), c.expected);
    EXPECT_EQ(h.request_count(), c.requests);
    EXPECT_EQ(h.engine_names(), c.engine);
  }
}

TEST(RunBrain, EndsAfterEightyRequestsWhoseCallsWereAllCarriedOut) {
  BrainHarness h;
  h.serve({sse_reply({call_delta(0, "w", "wait", R"({"seconds":1})")})});

  auto result = h.drive();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kBrainTooManySteps);
  EXPECT_EQ(h.request_count(), 80u);
  // 80 waits and the opening screenshot, which has no audit entry. The calls of the 80th reply are
  // thus still carried out before the run fails.
  EXPECT_EQ(h.engine_calls.size(), 81u);
  EXPECT_EQ(h.audit.size(), 80u);
}

TEST(RunBrain, AStopDropsTheRequestInFlight) {
  BrainHarness h;
  auto hub = h.hub;
  h.stub = StubServer::start([hub](const testing::StubRequest&) {
    // The stop falls while the request is open, and the service then stays silent, so nothing but
    // the stop can end the exchange before the 20 s limit.
    end_control_run(*hub, ControlPhase::stopped, "Stopped after 60 actions.");
    return StubReply::silent();
  });

  auto result = h.drive();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "");
  EXPECT_EQ(h.request_count(), 1u);
  EXPECT_TRUE(h.events.empty());
  EXPECT_TRUE(h.audit.empty());
}

TEST(RunBrain, APauseLetsTheRequestFinishAndHoldsTheNextTurn) {
  BrainHarness h;
  auto hub = h.hub;
  auto served = std::make_shared<std::atomic<int>>(0);
  h.stub = StubServer::start([hub, served](const testing::StubRequest&) {
    if (served->fetch_add(1) == 0) {
      // Pauses before the reply goes out, so the reply arrives in a paused run. Its click is still
      // carried out; what waits is the request after it.
      pause_control_run(*hub, "Paused");
      return sse_reply({call_delta(0, "c1", "click", R"({"x":10,"y":10,"purpose":"p"})")});
    }
    return sse_reply({content_delta("All done.")});
  });
  std::promise<void> clicked;
  auto standard = h.answer;
  h.answer = [&](std::string_view name, const json& args) {
    if (name == "click") clicked.set_value();
    return standard(name, args);
  };

  // Runs beside the test, which has to resume the run and move the clock meanwhile. The future is
  // declared after the objects its lambda uses: its destructor waits for the thread, and that has
  // to happen before they go.
  auto driving = std::async(std::launch::async, [&] { return h.drive(); });
  clicked.get_future().wait();
  // Paused: the reply in flight was used, but no further request goes out.
  EXPECT_EQ(current_phase(*h.hub), ControlPhase::paused);
  EXPECT_EQ(h.request_count(), 1u);

  ASSERT_TRUE(resume_control_run(*h.hub));
  // The sleeper has to be there before the clock moves; a sleep begun after the advance could find
  // nobody to end it.
  ASSERT_TRUE(h.clock.wait_for_sleepers(1));  // the 700 ms after a resume
  h.clock.advance(700ms);

  auto result = driving.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "All done.");
  EXPECT_EQ(h.request_count(), 2u);
  EXPECT_EQ(h.engine_names(), (std::vector<std::string>{"screenshot", "click"}));
}

}  // namespace
}  // namespace nimbrel
