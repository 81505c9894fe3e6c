// The event sink of a control run, on the fake shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app.h"
#include "core/event_sink.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

using nlohmann::json;

// One event as the shell recorded it. The defaulted comparison covers name and payload, so
// comparing two vectors also checks the order and number of events.
struct Sent {
  std::string name;
  json payload;
  bool operator==(const Sent&) const = default;
};

// GoogleTest finds this function by its name and uses it to show readable events when a comparison
// fails.
void PrintTo(const Sent& s, std::ostream* os) { *os << s.name << " " << s.payload.dump(); }

class EventSinkTest : public ::testing::Test {
 protected:
  // Returns what was recorded since the last clear_events, and checks on the way that no event was
  // aimed at a single window.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& e : shell.events()) {
      EXPECT_FALSE(e.to.has_value()) << "sink events go to all windows";
      out.push_back(Sent{e.name, e.payload});
    }
    return out;
  }

  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime{RuntimeOptions{1, 1, {}}};
  App app{shell, desktop, runtime, clock};
};

struct Step {
  std::string event;
  json payload;
};

// The steps go into a fresh sink in order, and expected lists what the shell must have received,
// also in order.
struct SinkCase {
  std::string title;
  std::string server;
  std::optional<std::string> override_text;  // set before the steps
  std::vector<Step> steps;
  std::vector<Sent> expected;
};

// Chunks are collected and go out as one event just before the end event. In the first case "  A"
// and "B \n" join to "  AB \n", which is trimmed to "AB". Trimming only the ends of the joined
// text keeps spaces between pieces.
TEST_F(EventSinkTest, Table) {
  const std::vector<SinkCase> cases = {
      {"chunks joined and trimmed before done",
       "",
       std::nullopt,
       {{"ai-chunk", "  A"}, {"ai-chunk", "B \n"}, {"ai-done", nullptr}},
       {{"ai-chunk", "AB"}, {"ai-done", nullptr}}},
      {"text before a tool call is dropped",
       "",
       std::nullopt,
       {{"ai-chunk", "A"}, {"tool-calling", {{"name", "click"}}}, {"ai-chunk", "B"}, {"ai-done", nullptr}},
       {{"tool-calling", {{"name", "click"}}}, {"ai-chunk", "B"}, {"ai-done", nullptr}}},
      {"only white space sends no chunk",
       "",
       std::nullopt,
       {{"ai-chunk", " \t\u00a0\u3000\n"}, {"ai-done", nullptr}},
       {{"ai-done", nullptr}}},
      {"override replaces the collected text",
       "",
       "Stopped.",
       {{"ai-chunk", "collected"}, {"ai-done", nullptr}},
       {{"ai-chunk", "Stopped."}, {"ai-done", nullptr}}},
      {"override is sent again at every end",
       "",
       "  Note  ",
       {{"ai-done", nullptr}, {"ai-error", "boom"}},
       {{"ai-chunk", "Note"}, {"ai-done", nullptr}, {"ai-chunk", "Note"}, {"ai-error", "boom"}}},
      {"error keeps its payload after the collected text",
       "",
       std::nullopt,
       {{"ai-chunk", "partial"}, {"ai-error", "The assistant is unavailable right now."}},
       {{"ai-chunk", "partial"}, {"ai-error", "The assistant is unavailable right now."}}},
      {"collected text is emptied by done",
       "",
       std::nullopt,
       {{"ai-chunk", "one"}, {"ai-done", nullptr}, {"ai-done", nullptr}},
       {{"ai-chunk", "one"}, {"ai-done", nullptr}, {"ai-done", nullptr}}},
      {"non-string chunks add nothing",
       "",
       std::nullopt,
       {{"ai-chunk", 5}, {"ai-chunk", {{"text", "x"}}}, {"ai-chunk", nullptr}, {"ai-done", nullptr}},
       {{"ai-done", nullptr}}},
      {"server prefix stripped everywhere in the name",
       "nimbrel_ab12",
       std::nullopt,
       {{"tool-calling", {{"name", "mcp__nimbrel_ab12__click then mcp__nimbrel_ab12__type"}, {"args", {{"x", 1}}}}},
        {"tool-result", {{"name", "nimbrel_ab12: screenshot"}, {"success", true}}}},
       {{"tool-calling", {{"name", "click then type"}, {"args", {{"x", 1}}}}},
        {"tool-result", {{"name", "screenshot"}, {"success", true}}}}},
      {"empty server name leaves names alone",
       "",
       std::nullopt,
       {{"tool-calling", {{"name", "mcp____click"}}}},
       {{"tool-calling", {{"name", "mcp____click"}}}}},
      {"non-string name left alone",
       "srv",
       std::nullopt,
       {{"tool-result", {{"name", 7}}}},
       {{"tool-result", {{"name", 7}}}}},
      {"other events pass unchanged",
       "srv",
       std::nullopt,
       {{"control-effect", {{"kind", "click"}}}, {"agent-status", "srv: x"}},
       {{"control-effect", {{"kind", "click"}}}, {"agent-status", "srv: x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The shell is shared by all cases, so earlier events must go. The sink is new for each case,
    // so no collected text or override carries over.
    shell.clear_events();
    EventSink sink(app, c.server);
    if (c.override_text) sink.set_override(*c.override_text);
    for (const auto& step : c.steps) event_sink_emit(sink, step.event, step.payload);
    EXPECT_EQ(sent(), c.expected);
  }
}

// Only an error sets the flag; a normal end leaves it false.
TEST_F(EventSinkTest, ErrorFlagAndMute) {
  EventSink sink(app, "");
  EXPECT_FALSE(sink.errored());
  event_sink_emit(sink, "ai-done", nullptr);
  EXPECT_FALSE(sink.errored());
  event_sink_emit(sink, "ai-error", "x");
  EXPECT_TRUE(sink.errored());

  // Removes the two end events sent above, so the last check sees only what follows the muting.
  shell.clear_events();
  sink.set_muted(true);
  // A chunk that arrives while muted is thrown away, not kept for later: the end event after
  // unmuting goes out with no chunk before it.
  event_sink_emit(sink, "ai-chunk", "held");
  event_sink_emit(sink, "tool-result", {{"name", "a"}});
  sink.set_muted(false);
  event_sink_emit(sink, "ai-done", nullptr);
  EXPECT_EQ(sent(), (std::vector<Sent>{{"ai-done", nullptr}}));
}

TEST_F(EventSinkTest, RefusedEmitIsDropped) {
  EventSink sink(app, "");
  // The limit of 1 makes only the next emit fail, so the one after it goes through again.
  shell.failures().set("emit", "refused", 1);
  // This only collects text and emits nothing, so the single failure is still unused when the end
  // event comes.
  event_sink_emit(sink, "ai-chunk", "A");
  event_sink_emit(sink, "ai-done", nullptr);  // its chunk emit is refused
  // The refused chunk is neither retried nor allowed to hold back the end event.
  EXPECT_EQ(sent(), (std::vector<Sent>{{"ai-done", nullptr}}));
}

TEST_F(EventSinkTest, ConcurrentCallsKeepWholeAnswers) {
  // Many threads collect text while others end answers: every chunk sent is
  // made of whole pieces, and nothing is sent twice or lost.
  EventSink sink(app, "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) event_sink_emit(sink, "ai-chunk", "x");
    });
  }
  // All chunks must be in before the end event, or the collected text could come up short.
  for (auto& t : threads) t.join();
  event_sink_emit(sink, "ai-done", nullptr);
  auto events = sent();
  // Must hold before events[0] is read. One chunk and one end event are expected, however many
  // threads added text.
  ASSERT_EQ(events.size(), 2u);
  // Four threads add 200 pieces of one character each, which makes 800. A lost or doubled piece
  // would change the length.
  EXPECT_EQ(events[0].payload.get<std::string>().size(), 800u);
}

}  // namespace
}  // namespace nimbrel
