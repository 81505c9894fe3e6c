// The fake backend's contract that tests and the harness rely on.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_shell.h"

namespace nimbrel {
namespace {

// Answers compared as plain JSON values.
Result<json> as_json(Result<Answer> r) {
  // An error passes through unchanged, so tests can compare its exact text; only a successful
  // answer is converted.
  if (!r) return std::unexpected(std::move(r.error()));
  return json(std::move(*r));
}

using nlohmann::json;

class FakePlatform : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: the desktop needs the log, and the shell
  // needs both. Sharing one log puts the operations of both in a single order.
  OpLog log;
  FakeDesktop desktop{log};
  FakeShell shell{log, desktop};
};

TEST_F(FakePlatform, ClipboardCountsChangesAndFormats) {
  // Changes are counted from here, so the test does not depend on the starting number.
  const auto start = desktop.clipboard_change_count();
  EXPECT_EQ(desktop.clipboard_format_count(), 0u);
  desktop.user_sets_clipboard_text("hello");
  EXPECT_EQ(desktop.clipboard_change_count(), start + 1);
  EXPECT_EQ(desktop.clipboard_text().value(), "hello");
  EXPECT_EQ(desktop.clipboard_format_count(), 1u);
  ASSERT_TRUE(desktop.set_clipboard_files({"/a", "/b"}));
  // Two files set together are one change, and the read in between adds none.
  EXPECT_EQ(desktop.clipboard_change_count(), start + 2);
  EXPECT_EQ(desktop.clipboard_text().value(), std::nullopt);  // one owner at a time
  desktop.set_clipboard_format_count(7);
  EXPECT_EQ(desktop.clipboard_format_count(), 7u);
  desktop.failures().set("clipboard.read", "The clipboard is busy.", 1);
  EXPECT_EQ(desktop.clipboard_files().error(), "The clipboard is busy.");
  EXPECT_TRUE(desktop.clipboard_files());  // the failure was used up
  EXPECT_EQ(log.entries("clipboard.set_files").size(), 1u);
}

TEST_F(FakePlatform, SecretsNeverReachTheLog) {
  ASSERT_TRUE(desktop.credential_set("Nimbrel", "session", "s3cret-token"));
  EXPECT_EQ(desktop.credential_get("Nimbrel", "session").value(), "s3cret-token");
  ASSERT_TRUE(desktop.credential_delete("Nimbrel", "session"));
  ASSERT_TRUE(desktop.credential_delete("Nimbrel", "session"));  // absent: no error
  EXPECT_EQ(desktop.credential_get("Nimbrel", "session").value(), std::nullopt);
  // Whole entries are searched for just the start of the secret, so a shortened copy would be
  // found too.
  for (const auto& entry : log.entries()) EXPECT_EQ(entry.dump().find("s3cret"), std::string::npos);
}

// Listening blocks its thread until the stop, so it runs beside the test and hands its result back
// through the promise.
TEST_F(FakePlatform, InputListenerDeliversUntilStopped) {
  std::vector<ScreenPoint> seen;
  std::stop_source stop;
  std::promise<Result<void>> ended;
  std::thread listener([&] {
    ended.set_value(desktop.listen_input([&](const InputEvent& e) { seen.push_back(e.point); }, stop.get_token()));
  });
  // A pointer move made before the listener is in place could be missed.
  ASSERT_TRUE(desktop.wait_for_listener(std::chrono::seconds(30)));
  desktop.user_moves_pointer({10, 20});
  desktop.user_moves_pointer({11.5, 20});
  stop.request_stop();
  // A requested stop ends the listening with success, not with an error.
  EXPECT_TRUE(ended.get_future().get());
  // After the join nothing else touches the recorded points, so they can be read without a lock.
  listener.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].x, 11.5);
  EXPECT_EQ(desktop.cursor_position().value().x, 11.5);

  desktop.failures().set("input.listen", "hook failed (os error 5)", 1);
  // The empty token can never ask for a stop, so this call returns only because the failure ends
  // it at once.
  EXPECT_EQ(desktop.listen_input([](const InputEvent&) {}, {}).error(), "hook failed (os error 5)");
}

TEST_F(FakePlatform, ChildrenAreScripted) {
  desktop.script_child("claude", FakeChildScript{"{\"loggedIn\":true}", "", 0, std::nullopt});
  ChildSpec spec;
  spec.program = "claude";
  spec.args = {"auth", "status", "--json"};
  spec.env["BROWSER"] = std::nullopt;
  auto child = desktop.start_child(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->read_stdout().value(), "{\"loggedIn\":true}");
  EXPECT_EQ((*child)->read_stdout().value(), "");  // end of stream
  EXPECT_EQ((*child)->wait().value(), 0);
  spec.program = "missing";
  // A program without a script fails to start as a missing file would.
  EXPECT_EQ(desktop.start_child(spec).error(), "No such file or directory (os error 2)");
  auto starts = log.entries("child.start");
  // The failed start is logged as well, which makes two entries.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["args"], json({"auth", "status", "--json"}));
  // A variable given without a value is logged as null and so stays visible in the entry.
  EXPECT_EQ(starts[0]["env"], json({{"BROWSER", nullptr}}));
}

TEST_F(FakePlatform, ShellBridgeAnswersUnknownCommandsAndRefusesBadEventNames) {
  // The shell's loop blocks until an exit is requested, so it needs a thread of its own.
  std::thread loop([&] { shell.run(nullptr, nullptr); });
  std::promise<Result<json>> answer;
  shell.page_invoke("overlay", "nothing_here", json::object(),
                    Responder([&](Result<Answer> r) { answer.set_value(as_json(std::move(r))); }));
  EXPECT_EQ(answer.get_future().get().error(), "Command nothing_here not found");

  // Letters, digits, hyphen, slash, colon and underscore are accepted in a name; a space, a dot or
  // an empty name is refused.
  EXPECT_TRUE(shell.emit("ai-chunk", "x"));
  EXPECT_TRUE(shell.emit("a/b:c_d-1", nullptr, std::string_view("settings")));
  EXPECT_FALSE(shell.emit("bad name", nullptr));
  EXPECT_FALSE(shell.emit("", nullptr));
  EXPECT_FALSE(shell.emit("ai.chunk", nullptr));
  auto events = shell.events();
  // Five emits leave two events, because a refused name records nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].to, "settings");
  // This must come before the join, which would otherwise wait for a loop that never ends.
  shell.request_exit(3);
  loop.join();
}

// Copies share one answered state: the copy answers first, so the later answer through the
// original is dropped, and the original also reports itself answered.
TEST(Responder, AnswersOnce) {
  int calls = 0;
  Responder r([&](Result<Answer>) { ++calls; });
  Responder copy = r;
  copy.answer(json(1));
  r.answer(fail("late"));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(r.answered());
}

TEST_F(FakePlatform, WindowsByLabel) {
  Monitor hi;
  hi.name = "hi";
  hi.bounds = {0, 0, 2880, 1800};
  hi.work_area = hi.bounds;
  hi.scale_factor = 2.0;
  hi.primary = true;
  desktop.set_monitors({hi});
  WindowSpec spec;
  spec.label = "overlay";
  spec.size = {440, 152};
  ASSERT_TRUE(shell.create_window(spec));
  EXPECT_FALSE(shell.create_window(spec));  // labels are unique
  // The size in the spec is logical: at scale 2.0, 440 by 152 becomes 880 by 304 physical pixels.
  EXPECT_EQ(shell.window_size("overlay").value(), (PhysicalSize{880, 304}));
  ASSERT_TRUE(shell.set_window_position("overlay", {100, -5}));
  ASSERT_TRUE(shell.show_window("overlay"));
  EXPECT_TRUE(shell.window_visible("overlay").value());
  EXPECT_FALSE(shell.hide_window("nope"));
  // The window exists and is visible, so the error can only come from the failure set here for one
  // use.
  shell.failures().set("window.show", "gone", 1);
  EXPECT_EQ(shell.show_window("overlay").error(), "gone");
  ASSERT_TRUE(shell.close_window("overlay"));
  EXPECT_FALSE(shell.has_window("overlay"));
  std::vector<std::string> ops;
  for (const auto& e : log.entries()) ops.push_back(e["op"]);
  // Only the four operations that succeeded are logged. The duplicate create, the hide of an
  // unknown label and the failed show leave no entry, nor do the size and visibility queries.
  EXPECT_EQ(ops, (std::vector<std::string>{"window.create", "window.move", "window.show", "window.close"}));
}

}  // namespace
}  // namespace nimbrel
