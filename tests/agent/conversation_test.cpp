/*
 * Pins the exact text and JSON that the conversation functions build during one agent turn: the
 * cleaned request, the system text, the opening messages, the records of tool calls and their
 * outcomes, and the clean-up after a reply. Most checks compare whole strings, so a change of
 * wording in the tested code needs the same change here. The recording functions append to a
 * vector the caller owns, so the tests start from an empty vector and check what was added by
 * index.
 */
#include "agent/conversation.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

using nlohmann::json;

// Shared by the system text and first conversation tests; the path format sentence expected at the
// end of the native text depends on it.
const PlatformFacts kWindows = windows_platform_facts();

TEST(CleanRequest, SpeechMarkersThenWhiteSpace) {
  // Markers are removed only at the very end of the text, and trimming comes afterwards. In the
  // second row the trailing space hides the marker, so only the space goes. In the third, [END
  // SPEECH] is tried while [BLANK_AUDIO] is still last, so it stays; the fourth has them the other
  // way round and loses both. Repeats of one marker go in a single pass. The ideographic space
  // U+3000 counts as white space.
  const std::pair<std::string, std::string> rows[] = {
      {"open notes [END SPEECH]", "open notes"},
      {"open notes [END SPEECH] ", "open notes [END SPEECH]"},
      {"x[END SPEECH][BLANK_AUDIO]", "x[END SPEECH]"},
      {"x[BLANK_AUDIO][END SPEECH]", "x"},
      {"x[END SPEECH][END SPEECH]", "x"},
      {"x[END SPEECH][END_SPEECH]", "x[END SPEECH]"},  // one pass per marker, in order
      {"\u3000hi\n", "hi"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(clean_request(in), out) << in;
}

TEST(SystemText, NativeAndTextModes) {
  // An empty base prompt is replaced by a default sentence in native mode, while text mode leaves
  // it empty and starts straight at the separator.
  const std::string native = agent_system_text(ToolMode::native, "", {"Screen"}, kWindows);
  EXPECT_TRUE(native.starts_with("You are a helpful AI assistant.\n\nYou are a desktop AI agent"));
  EXPECT_TRUE(native.ends_with("\n\nFile paths use Windows format: C:\\Users\\Name\\... or C:/Users/Name/..."));
  EXPECT_TRUE(agent_system_text(ToolMode::native, "Be brief.", {}, kWindows).starts_with("Be brief.\n\nYou are"));
  EXPECT_TRUE(agent_system_text(ToolMode::text, "", {"Shell"}, kWindows).starts_with("\n\n===== AGENT MODE"));
  // With no tools, text mode adds no agent section and returns the base prompt unchanged; native
  // mode still adds one, as the "Be brief." case shows.
  EXPECT_EQ(agent_system_text(ToolMode::text, "Base", {}, kWindows), "Base");
}

// The pair holds the browser name first and the page title second. A suffix with no title before
// it, or in different letter case, gives nullopt, just as a title without a browser does.
TEST(BrowserTitle, KnownSuffixes) {
  EXPECT_EQ(strip_browser_title_suffix("Inbox - Google Chrome"), (std::pair<std::string, std::string>{"Google Chrome", "Inbox"}));
  EXPECT_EQ(strip_browser_title_suffix("Docs \u2014 Mozilla Firefox"),
            (std::pair<std::string, std::string>{"Mozilla Firefox", "Docs"}));
  EXPECT_EQ(strip_browser_title_suffix(" - Brave"), std::nullopt);
  EXPECT_EQ(strip_browser_title_suffix("Page - brave"), std::nullopt);
  EXPECT_EQ(strip_browser_title_suffix("Notepad"), std::nullopt);
}

TEST(FirstConversation, ScreenContextBlock) {
  QuestionContext ctx;
  ctx.window_title = "Inbox - Google Chrome";
  ctx.screenshot = "IMG";
  // A single space is not empty, so the selected text block still appears in the expected content;
  // the empty string set on with_app below leaves it out.
  ctx.selected_text = " ";
  const auto messages = build_first_conversation(ToolMode::native, "", {}, "what is this?", ctx, {}, kWindows);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "system");
  const json& user = messages[1];
  EXPECT_EQ(user["images"], json::array({"IMG"}));
  const std::string content = user["content"];
  EXPECT_TRUE(content.starts_with(
      "[SCREEN CONTEXT]\nActive application: Google Chrome\nCurrent webpage title: \"Inbox\"\n(Check the URL bar in "
      "the screenshot for the exact URL.)\nA screenshot of the user's screen is attached"));
  EXPECT_TRUE(content.ends_with("[END SCREEN CONTEXT]\n\n[SELECTED TEXT]:\n \n\nwhat is this?"));

  QuestionContext with_app;
  with_app.window_title = "ignored";
  // App context takes the place of the window title, so "ignored" must not show up. The empty
  // app_name and the numeric browser_url add no line, which leaves only the folder path.
  with_app.app_context = json{{"app_name", ""}, {"browser_url", 5}, {"file_path", "/home/me"}};
  with_app.selected_text = "";
  const auto m2 = build_first_conversation(ToolMode::native, "", {}, "q", with_app, {}, kWindows);
  EXPECT_EQ(m2[1]["content"],
            "[SCREEN CONTEXT]\nCurrent folder path: /home/me\nIMPORTANT: Use this EXACT path when calling list_dir or "
            "read_file. Do not guess, shorten, or substitute any part of this path.\n[END SCREEN CONTEXT]\n\nq");
  EXPECT_FALSE(m2[1].contains("images"));

  // A title that is set but empty still produces a screen context block, with nothing after
  // "Active window: ".
  QuestionContext empty_title;
  empty_title.window_title = "";
  EXPECT_EQ(build_first_conversation(ToolMode::native, "", {}, "q", empty_title, {}, kWindows)[1]["content"],
            "[SCREEN CONTEXT]\nActive window: \n(This is the application the user was working in.)\n[END SCREEN "
            "CONTEXT]\n\nq");

  // With earlier messages, the new question goes in bare: the same ctx is passed, yet its screen
  // context, selection and screenshot are all left out. The four messages are the system text, the
  // two earlier ones and the question.
  const std::vector<json> earlier = {json{{"role", "user"}, {"content", "hi"}}, json{{"role", "assistant"}, {"content", "yo"}}};
  const auto follow = build_first_conversation(ToolMode::native, "", {}, "again", ctx, earlier, kWindows);
  ASSERT_EQ(follow.size(), 4u);
  EXPECT_EQ(follow[1], earlier[0]);
  EXPECT_EQ(follow[3], (json{{"role", "user"}, {"content", "again"}}));
}

TEST(CleanUp, ScreenContextAndImagesGoAfterTheFirstReply) {
  // Only one newline after the end marker is removed with the block, so two newlines before "q"
  // become one.
  EXPECT_EQ(strip_screen_context_block("[SCREEN CONTEXT]\na\n[END SCREEN CONTEXT]\n\nq"), "\nq");
  EXPECT_EQ(strip_screen_context_block("x[SCREEN CONTEXT]a[END SCREEN CONTEXT]y[SCREEN CONTEXT]b[END SCREEN CONTEXT]\nz"),
            "xyz");
  // A start marker without its end marker leaves the text as it was.
  EXPECT_EQ(strip_screen_context_block("a [SCREEN CONTEXT] open"), "a [SCREEN CONTEXT] open");
  // The system message holds the same markers to show that clean-up leaves it alone, and the plain
  // string shows that an entry that is not an object is tolerated.
  std::vector<json> messages = {
      json{{"role", "system"}, {"content", "[SCREEN CONTEXT]x[END SCREEN CONTEXT]"}},
      json{{"role", "user"}, {"content", "[SCREEN CONTEXT]x[END SCREEN CONTEXT]\n\nq"}, {"images", {"I"}}},
      json("not an object"),
  };
  EXPECT_TRUE(conversation_has_images(messages));
  clean_up_after_reply(messages);
  EXPECT_FALSE(conversation_has_images(messages));
  EXPECT_EQ(messages[0]["content"], "[SCREEN CONTEXT]x[END SCREEN CONTEXT]");
  // The images key must be gone altogether, since an empty array would fail this comparison.
  EXPECT_EQ(messages[1], (json{{"role", "user"}, {"content", "\nq"}}));
}

TEST(RecordCall, TaggedAndNativeForms) {
  // The optional id picks the form: without one the call becomes plain assistant text, with one it
  // becomes a tool_calls entry.
  std::vector<json> m;
  record_call(m, ToolCall{"list_dir", "Looking.", std::nullopt, json{{"path", "C:\\x"}}});
  record_call(m, ToolCall{"scroll", "", std::nullopt, json::object()});
  record_call(m, ToolCall{"click_at", "", "call_1", json{{"y", 2}, {"x", 1}}});
  // Text the model wrote before the call is kept on its own line; when it is empty, as in the
  // scroll call, no leading newline appears. The arguments are dumped as JSON, so the single
  // backslash in the path is doubled.
  EXPECT_EQ(m[0], (json{{"role", "assistant"}, {"content", "Looking.\n[Called tool: list_dir with args: {\"path\":\"C:\\\\x\"}]"}}));
  EXPECT_EQ(m[1]["content"], "[Called tool: scroll with args: {}]");
  // Arguments are a string of JSON, not a nested object. Keys come out as x then y although given
  // as y then x, because nlohmann::json sorts object keys.
  EXPECT_EQ(m[2], (json{{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls", {{{"id", "call_1"}, {"type", "function"},
                                         {"function", {{"name", "click_at"}, {"arguments", "{\"x\":1,\"y\":2}"}}}}}}}));
}

TEST(RecordRefusedRepeat, NativeRecordsTheCallFirst) {
  std::vector<json> m;
  // The tool reply refers to a call by id, so the refused call is recorded first to give "c9"
  // something to match. Without an id, a text note from the assistant and a user message do the
  // same job.
  record_refused_repeat(m, ToolCall{"scroll", "", "c9", json::object()});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["tool_calls"][0]["id"], "c9");
  EXPECT_EQ(m[1], (json{{"role", "tool"}, {"tool_call_id", "c9"},
                        {"content", "'scroll' was already called. Action is complete. Give the user a brief confirmation."}}));
  m.clear();
  record_refused_repeat(m, ToolCall{"scroll", "", std::nullopt, json::object()});
  EXPECT_EQ(m[0]["content"], "[Attempted to call 'scroll' again \u2014 already executed this turn]");
  EXPECT_EQ(m[1]["role"], "user");
}

TEST(RecordOutcome, FollowUpTexts) {
  struct Row {
    ToolCall call;
    // No value means the call was refused; faulty then selects between the blocked wording and the
    // one that names the bad argument.
    std::optional<std::string> result;
    bool last;
    std::string content;
    std::optional<std::string> faulty = std::nullopt;  // a call refused for its arguments
  };
  // The wording varies by kind of tool: scroll and type_text are actions, focus_window is a setup
  // step and read_file gathers information. The id decides between the tagged and native wording.
  const ToolCall tagged_scroll{"scroll", "", std::nullopt, json::object()};
  const ToolCall tagged_focus{"focus_window", "", std::nullopt, json::object()};
  const ToolCall tagged_read{"read_file", "", std::nullopt, json::object()};
  const ToolCall native_focus{"focus_window", "", "n1", json::object()};
  const ToolCall native_type{"type_text", "", "n2", json::object()};
  const ToolCall native_read{"read_file", "", "n3", json::object()};
  // Results are unpacked where possible: {"content":"abc"} becomes abc and {"typed":3} becomes
  // "Inserted 3 characters.", while "not json" passes through as it is. The last flag adds a
  // closing instruction to read_file results, but the native focus_window success stays bare even
  // when it is set.
  const Row rows[] = {
      {tagged_scroll, std::nullopt, false,
       "Tool 'scroll' was blocked or rejected. Try a different approach or answer the user with what you already know."},
      {tagged_scroll, "{\"scrolled\":true}", true,
       "Action 'scroll' completed: {\"scrolled\":true}\n\nIMPORTANT: The action has been performed. Do NOT call "
       "'scroll' or any other tool again. Give your final response to the user now confirming what was done."},
      {tagged_focus, "{\"error\":\"No window matching 'x'\"}", false,
       "Setup 'focus_window' FAILED: Error: No window matching 'x'\n\nDo NOT call press_key, type_text, or click_at "
       "\u2014 the target window was not found or could not be focused. Tell the user what went wrong and ask them to "
       "clarify the app name."},
      {tagged_focus, "{\"focused\":\"Notepad\"}", false,
       "Setup 'focus_window' succeeded: {\"focused\":\"Notepad\"}\n\nNow immediately perform the actual user action "
       "using the appropriate tool (press_key, click_at, type_text, drag_mouse, etc.)."},
      {tagged_read, "{\"content\":\"abc\"}", true,
       "Tool result for read_file:\nabc\n\n[STOP CALLING TOOLS. You have used the maximum number of tool calls. You "
       "MUST now write your final answer to the user using the information you have gathered. Do not output a "
       "<tool_call> tag.]"},
      {tagged_read, "not json", false,
       "Tool result for read_file:\nnot json\n\nIf you now have enough information to answer the user, respond "
       "directly. Only call another tool if you genuinely need more data."},
      {native_focus, std::nullopt, false, "Blocked: Tool 'focus_window' was blocked or rejected."},
      {native_focus, std::nullopt, false,
       "Not run: focus_window needs a string title. Call it again with the arguments it needs.",
       "focus_window needs a string title"},
      {tagged_scroll, std::nullopt, true,
       "Tool 'scroll' was not run: scroll needs a string direction. Call it again with the arguments it needs, or "
       "answer the user with what you already know.",
       "scroll needs a string direction"},
      {native_focus, "{\"error\":\"gone\"}", false, "FAILED: Error: gone. Window not found. Tell the user."},
      {native_focus, "{\"focused\":\"A\"}", true, "{\"focused\":\"A\"}"},
      {native_type, "{\"typed\":3}", true, "Inserted 3 characters.\n\nDone. Give the user a brief confirmation now."},
      {native_read, "{\"content\":\"abc\"}", true, "abc\n\nThis was the last tool call. Now write your final answer."},
      {native_read, "{\"content\":\"abc\"}", false, "abc"},
  };
  for (const auto& row : rows) {
    std::vector<json> m;
    // A refusal travels as the error side of the outcome, a result as its value, even when that
    // result is JSON describing an error.
    const CallOutcome outcome =
        row.result ? CallOutcome(*row.result) : CallOutcome(std::unexpected(CallRefused{row.faulty}));
    record_outcome(m, row.call, outcome, row.last);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0]["content"], row.content) << row.call.name;
    EXPECT_EQ(m[0]["role"], row.call.id ? "tool" : "user");
    // Dereferencing an empty id would be undefined, and only native replies carry tool_call_id.
    if (row.call.id) {
      EXPECT_EQ(m[0]["tool_call_id"], *row.call.id);
    }
  }
}

TEST(RecordOutcome, ScreenshotMessageCarriesTheImage) {
  std::vector<json> m;
  // The image goes in a second message of its own. The result has a height but no width, so the
  // size reads 0×1440.
  record_outcome(m, ToolCall{"take_screenshot", "", std::nullopt, json::object()},
                 "{\"height\":1440,\"image_b64\":\"QUJD\"}", false);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1]["images"], json::array({"QUJD"}));
  EXPECT_TRUE(m[1]["content"].get<std::string>().starts_with("The screenshot (0\u00d71440 pixels) is attached."));
}

}  // namespace
}  // namespace nimbrel
