// Argument reading, guards and placement of the command table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/app.h"
#include "core/command_table.h"
#include "core/guards.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {
namespace {

// Answers compared as plain JSON values.
Result<json> as_json(Result<Answer> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json(std::move(*r));
}

using nlohmann::json;

// Holds a small command table next to the fake shell and the app. The table is declared last, so
// the members its bodies reach through this are built before it and destroyed after it.
class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() : table(make_table()) {}

  CommandTable make_table() {
    std::vector<CommandSpec> t;
    // Takes one argument of each kind and echoes what the body received. The lambda's parameters
    // stand in the same order as the args list. An optional without a value is echoed as the text
    // "absent", which keeps it apart from a JSON null.
    t.push_back(command("kinds", Runs::loop, Guard::none,
                        args(arg::text("text"), arg::opt_text("optText"), arg::boolean("flag"),
                             arg::opt_boolean("optFlag"), arg::number("height"), arg::whole("id"),
                             arg::opt_whole("amountCents"), arg::texts("list"), arg::opt_texts("optList"),
                             arg::value("any"), arg::opt_value("optAny"), arg::opt_values("history")),
                        [this](CommandContext&, std::string text, std::optional<std::string> opt_text, bool flag,
                               std::optional<bool> opt_flag, double height, std::uint64_t id,
                               std::optional<std::uint32_t> cents, std::vector<std::string> list,
                               std::optional<std::vector<std::string>> opt_list, json any, std::optional<json> opt_any,
                               std::optional<std::vector<json>> history) -> json {
                          ++body_runs;
                          return json{{"text", text},
                                      {"optText", opt_text ? json(*opt_text) : json("absent")},
                                      {"flag", flag},
                                      {"optFlag", opt_flag ? json(*opt_flag) : json("absent")},
                                      {"height", height},
                                      {"id", id},
                                      {"amountCents", cents ? json(*cents) : json("absent")},
                                      {"list", list},
                                      {"optList", opt_list ? json(*opt_list) : json("absent")},
                                      {"any", any},
                                      {"optAny", opt_any ? *opt_any : json("absent")},
                                      {"history", history ? json(*history) : json("absent")}};
                        }));
    // This body returns nothing, so a successful call shows only in body_runs and in a result
    // without an error.
    t.push_back(command("settings_only", Runs::loop, Guard::settings, args(arg::text("agent")),
                        [this](CommandContext&, std::string) { ++body_runs; }));
    // Answers with the caller's own label, which lets a test with many calls at once see whether
    // an answer went to the wrong caller.
    t.push_back(command("account_only", Runs::task, Guard::account_screens, args(),
                        [this](CommandContext& ctx) -> Result<json> {
                          ++body_runs;
                          return json(ctx.label);
                        }));
    t.push_back(command("notice_only", Runs::loop, Guard::notice, args(), [](CommandContext&) {}));
    // The error of a body that returns Result<void> must reach the caller unchanged as the error
    // of the call.
    t.push_back(command("failing", Runs::task, Guard::none, args(),
                        [](CommandContext&) -> Result<void> { return fail("Sign in to Nimbrel first."); }));
    return CommandTable(std::move(t));
  }

  // Calls through the table as the bridge does and waits for the answer.
  Result<json> call(const std::string& label, const std::string& name, json a) {
    // The promise is shared because a std::promise can't be copied, and because the responder that
    // fulfils it may be used after handle has returned. It can be set once only: a second answer
    // would throw std::future_error.
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    Invocation inv{label, name, std::move(a), Responder([promise](Result<Answer> r) { promise->set_value(as_json(std::move(r))); })};
    // No command took the call, so nobody would fulfil the promise, and waiting on the future
    // could hang the test.
    if (!table.handle(app, inv)) return fail("unhandled");
    // Blocks until the responder has run, which for a task command may be later than the return of
    // handle.
    return future.get();
  }

  void install_handler() {
    // Puts the table behind the shell's page calls. A false result from handle tells the shell
    // that the name is not in the table.
    shell.set_command_handler([this](Invocation& inv) { return table.handle(app, inv); });
  }

  // Holds only the required keys of "kinds", so each optional starts out absent. The id is 2^64 -
  // 1, the largest 64-bit value, which would lose digits if it passed through a double.
  json full_args() {
    return json{{"text", "t"},   {"flag", true},  {"height", 12.5}, {"id", 18446744073709551615ull},
                {"list", {"a"}}, {"any", nullptr}};
  }

  // Atomic because the bodies of task commands can run on other threads, several at a time.
  std::atomic<int> body_runs{0};
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
  ManualClock clock;
  Runtime runtime;
  App app{shell, desktop, runtime, clock};
  CommandTable table;
};

TEST_F(CommandTableTest, OptionalKindsTakeAbsentAndNull) {
  auto absent = call("overlay", "kinds", full_args());
  ASSERT_TRUE(absent) << absent.error();
  for (const char* key : {"optText", "optFlag", "amountCents", "optList", "optAny", "history"}) {
    EXPECT_EQ((*absent)[key], "absent") << key;
  }
  EXPECT_EQ((*absent)["any"], nullptr);  // a required JSON value may be null
  EXPECT_EQ((*absent)["id"], 18446744073709551615ull);

  json with_nulls = full_args();
  for (const char* key : {"optText", "optFlag", "amountCents", "optList", "optAny", "history"}) with_nulls[key] = nullptr;
  // A key that no argument reads must not make the call fail.
  with_nulls["unread"] = {1, 2};
  auto nulls = call("overlay", "kinds", with_nulls);
  ASSERT_TRUE(nulls) << nulls.error();
  // An optional JSON value could hold a null itself, but a null given for it counts as absent. The
  // required "any" above differs: there the null reaches the body.
  EXPECT_EQ((*nulls)["optAny"], "absent");

  json given = full_args();
  given["optText"] = "o";
  // This is 2^32 - 1, the largest value the 32-bit argument takes. The next one, 4294967296, is
  // refused in ArgumentErrors.
  given["amountCents"] = 4294967295u;
  given["history"] = {1, "two", nullptr};
  auto values = call("overlay", "kinds", given);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ((*values)["optText"], "o");
  EXPECT_EQ((*values)["amountCents"], 4294967295u);
  // A null inside the list stays an element; only a null in place of the whole list means absent.
  EXPECT_EQ((*values)["history"], json({1, "two", nullptr}));
}

TEST_F(CommandTableTest, ArgumentErrors) {
  // One wrong argument and the reason expected for it. The text around the reason is the same for
  // each case and is added in the loop.
  struct Case {
    std::string key;
    json value;  // discarded: remove the key
    std::string reason;
  };
  const json removed = json::value_t::discarded;
  const std::vector<Case> cases = {
      {"text", removed, "command kinds missing required key text"},
      {"text", 5, "invalid type: integer `5`, expected a string"},
      {"text", nullptr, "invalid type: null, expected a string"},
      {"flag", "true", "invalid type: string \"true\", expected a boolean"},
      {"height", "12", "invalid type: string \"12\", expected f64"},
      {"id", -1, "invalid value: integer `-1`, expected u64"},
      {"id", 1.5, "invalid type: floating point `1.5`, expected u64"},
      {"amountCents", 4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {"list", "a", "invalid type: string \"a\", expected a sequence"},
      {"list", {"a", 1}, "invalid type: integer `1`, expected a string"},
      {"optText", 3, "invalid type: integer `3`, expected a string"},
      {"any", removed, "command kinds missing required key any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    // Starts from valid arguments each time, so the key of this case is the only thing wrong.
    json a = full_args();
    if (c.value.is_discarded()) {
      a.erase(c.key);
    } else {
      a[c.key] = c.value;
    }
    auto r = call("overlay", "kinds", a);
    // Stops the test here if the call succeeded, since a result that holds a value has no error to
    // read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid args `" + c.key + "` for command `kinds`: " + c.reason);
  }
  // Arguments are read before the body runs, so none of the refused calls may have reached it.
  EXPECT_EQ(body_runs.load(), 0);
}

// Both "flag" and "height" are wrong here. The error names "flag" because arguments are checked in
// the order the command declares them, not in the order of the JSON keys.
TEST_F(CommandTableTest, FirstFailingArgumentWins) {
  json a = full_args();
  a.erase("flag");
  a["height"] = "x";
  EXPECT_EQ(call("overlay", "kinds", a).error(),
            "invalid args `flag` for command `kinds`: command kinds missing required key flag");
  // Not an object: every key counts as missing.
  EXPECT_EQ(call("overlay", "kinds", json::array()).error(),
            "invalid args `text` for command `kinds`: command kinds missing required key text");
}

TEST_F(CommandTableTest, GuardsComeAfterArguments) {
  // The label "overlay" would fail the guard too, yet the missing argument is what gets reported.
  // This shows that arguments are read first.
  EXPECT_EQ(call("overlay", "settings_only", json::object()).error(),
            "invalid args `agent` for command `settings_only`: command settings_only missing required key agent");
  EXPECT_EQ(call("overlay", "settings_only", {{"agent", "claude"}}).error(), "Only Settings can do this.");
  // Labels are compared with their case, so "Settings" is not the settings window.
  EXPECT_EQ(call("Settings", "settings_only", {{"agent", "claude"}}).error(), "Only Settings can do this.");
  // The count is still 0 after the refusals and becomes 1 after the admitted call, so a refused
  // call never ran the body.
  EXPECT_EQ(body_runs.load(), 0);
  EXPECT_TRUE(call("settings", "settings_only", {{"agent", "claude"}}));
  EXPECT_EQ(body_runs.load(), 1);

  EXPECT_EQ(call("overlay", "account_only", json::object()).error(), "Only the account screens can do this.");
  EXPECT_EQ(call("welcome", "account_only", json::object()).value(), "welcome");
  EXPECT_EQ(call("settings", "account_only", json::object()).value(), "settings");

  // The notice guard admits "toast" and "settings" but not "welcome", while the account guard
  // above admits "welcome" and "settings".
  EXPECT_EQ(call("welcome", "notice_only", json::object()).error(), "Only the notice and Settings can do this.");
  EXPECT_TRUE(call("toast", "notice_only", json::object()));
  EXPECT_TRUE(call("settings", "notice_only", json::object()));
}

// Checks the guards without the table. The label must match exactly, so "settings " with a space
// at its end is refused, while Guard::none admits even an empty label.
TEST_F(CommandTableTest, GuardTable) {
  struct Case {
    Guard guard;
    std::string label;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {Guard::settings, "settings", true},         {Guard::settings, "welcome", false},
      {Guard::settings, "settings ", false},       {Guard::account_screens, "welcome", true},
      {Guard::account_screens, "toast", false},    {Guard::notice, "toast", true},
      {Guard::notice, "controlbar", false},        {Guard::none, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_guard(c.guard, c.label).has_value(), c.admitted) << c.label;
}

TEST_F(CommandTableTest, TaskCommandsAnswerLaterAndEachCallGetsItsOwnAnswer) {
  EXPECT_EQ(call("overlay", "failing", json::object()).error(), "Sign in to Nimbrel first.");
  std::vector<std::future<Result<json>>> answers;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call a thread of its own. Without it the calls could be put off
    // until get and then run one after another, with no overlap to test.
    answers.push_back(std::async(std::launch::async, [this, i] {
      return call(i % 2 ? "settings" : "welcome", "account_only", json::object());
    }));
  }
  // Odd numbers called as "settings" and even ones as "welcome", so answer 3 must be "settings".
  // An answer given to the wrong caller can show up as the other label.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].get().value(), i % 2 ? "settings" : "welcome");
}

TEST_F(CommandTableTest, UnknownNamesAreLeftToTheBridge) {
  install_handler();
  // The shell's loop blocks until an exit is requested, so it runs on its own thread while this
  // one makes the page calls.
  std::thread loop([this] { shell.run(nullptr, nullptr); });
  // "kinds " and "KINDS" differ from a real command only by a space or by case, so names must
  // match exactly.
  for (std::string name : {"Show_Settings", "kinds ", "", "KINDS"}) {
    std::promise<Result<json>> answer;
    // The responder refers to the local promise. Waiting for the answer below keeps that promise
    // alive until it has been set.
    shell.page_invoke("settings", name, json::object(),
                      Responder([&](Result<Answer> r) { answer.set_value(as_json(std::move(r))); }));
    EXPECT_EQ(answer.get_future().get().error(), "Command " + name + " not found");
  }
  // Ends the loop; without this request the join below would wait for ever.
  shell.request_exit(0);
  loop.join();
  EXPECT_EQ(body_runs.load(), 0);
}

}  // namespace
}  // namespace nimbrel
