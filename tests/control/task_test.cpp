/*
 * Checks how a task is read from JSON and how the instruction text is built from it. The reading
 * tests feed JSON text or already parsed values to the readers, then compare the resulting task or
 * the exact error message. The later tests build up in steps: one earlier turn as a line, the
 * block of recent turns, then prompt, block and context joined. Wording, blank lines and order are
 * compared literally.
 */
#include "control/task.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

Result<Task> read_task(std::string_view text) { return read_json_text<Task>(text); }

// Leaves the other fields at their defaults, so comparing a whole task with this one also proves
// that absent keys changed nothing.
Task task_with_prompt(std::string prompt) {
  Task task;
  task.prompt = std::move(prompt);
  return task;
}

TEST(TaskReading, ObjectForms) {
  auto only_prompt = read_task(R"({"prompt":"Open mail"})");
  ASSERT_TRUE(only_prompt) << only_prompt.error();
  EXPECT_EQ(*only_prompt, task_with_prompt("Open mail"));

  // Unknown keys are skipped at both levels: "extra" inside a turn and "unknown" in the task
  // itself.
  auto full = read_task(R"({"prompt":"p","history":[{"role":"user","content":"hi","extra":1}],)"
                        R"("selectedText":"sel","windowTitle":"Inbox","appContext":{"app_name":"Mail"},)"
                        R"("contentType":"email","unknown":[1,2]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->history, (std::vector<Earlier>{{"user", "hi"}}));
  EXPECT_EQ(full->selected_text, "sel");
  EXPECT_EQ(full->window_title, "Inbox");
  EXPECT_EQ(full->app_context, nlohmann::json({{"app_name", "Mail"}}));
  EXPECT_EQ(full->content_type, "email");

  // For these four fields null reads the same as a missing key. History is stricter: the failure
  // table below refuses null there.
  auto nulls = read_task(R"({"prompt":"","selectedText":null,"windowTitle":null,"appContext":null,"contentType":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, Task{});

  auto odd_context = read_task(R"({"prompt":"p","appContext":"text"})");
  ASSERT_TRUE(odd_context);
  EXPECT_EQ(odd_context->app_context, nlohmann::json("text"));
}

TEST(TaskReading, Failures) {
  // Columns count from 1 and point at the last character read: the repeated "prompt" key spans
  // columns 15 to 22, so 22 is reported. The length in a short array's message need not be its
  // element count: ["p"] holds one element but reports 2, while five elements report 5.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `prompt` at line 1 column 2"},
      {R"({"prompt":"a","prompt":"b"})", "duplicate field `prompt` at line 1 column 22"},
      {R"({"prompt":"a","history":null})", "invalid type: null, expected a sequence at line 1 column 28"},
      {R"({"prompt":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"prompt":"a","selectedText":1})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"prompt":"a","history":[{"role":"user"}]})", "missing field `content` at line 1 column 40"},
      {R"({"prompt":"a","history":[{"role":"u","content":"c","role":"v"}]})",
       "duplicate field `role` at line 1 column 57"},
      {R"("prompt")", "invalid type: string \"prompt\", expected struct Task at line 1 column 8"},
      {R"(["p"])", "invalid length 2, expected struct Task with 6 elements at line 1 column 5"},
      {R"(["p",[],null,null,null])", "invalid length 5, expected struct Task with 6 elements at line 1 column 23"},
      {R"({"prompt":"a","history":[5]})", "invalid type: integer `5`, expected struct Earlier at line 1 column 26"},
      {R"({"prompt":"a","history":[["user"]]})",
       "invalid length 1, expected struct Earlier with 2 elements at line 1 column 33"},
  };
  for (const auto& [text, expected] : cases) {
    auto task = read_task(text);
    ASSERT_FALSE(task) << text;
    EXPECT_EQ(task.error(), expected) << text;
  }
  // Arguments arrive as parsed values: a longer array names the surplus.
  auto seven = read_as<Task>(from_nlohmann(nlohmann::json::parse(R"(["p",[],null,null,null,null,1])")));
  // These messages carry no line or column, because a parsed value no longer knows its place in
  // the text.
  ASSERT_FALSE(seven);
  EXPECT_EQ(seven.error(), "invalid length 7, expected fewer elements in array");
  auto three_turn = read_as<Task>(from_nlohmann(nlohmann::json::parse(R"({"prompt":"a","history":[["u","c","x"]]})")));
  ASSERT_FALSE(three_turn);
  EXPECT_EQ(three_turn.error(), "invalid length 3, expected fewer elements in array");
  auto one = read_as<Task>(from_nlohmann(nlohmann::json::parse(R"(["p"])")));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "invalid length 2, expected struct Task with 6 elements");
}

TEST(TaskReading, ArrayFormReadsLikeTheObject) {
  // Elements are matched by position: prompt, history, selected text, window title, app context,
  // content type. The values differ from one another, so two swapped positions would fail the
  // comparison.
  auto array = read_task(R"(["p",[["user","hi"]],"sel","title",{"app_name":"A"},"text"])");
  auto object = read_task(R"({"prompt":"p","history":[{"role":"user","content":"hi"}],"selectedText":"sel",)"
                          R"("windowTitle":"title","appContext":{"app_name":"A"},"contentType":"text"})");
  ASSERT_TRUE(array) << array.error();
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*array, *object);
}

// "ü" takes two bytes in UTF-8, so the 600 kept characters are 1200 bytes; a limit counted in
// bytes would stop at 300 characters. Nothing marks the cut, and the role prefix doesn't count
// toward the limit.
TEST(EarlierTurns, FormatCutsContentAt600Characters) {
  std::string content;
  for (int i = 0; i < 601; ++i) content += "ü";
  std::string cut;
  for (int i = 0; i < 600; ++i) cut += "ü";
  EXPECT_EQ(format_earlier_turn({"user", content}), "user: " + cut);
  EXPECT_EQ(format_earlier_turn({"system", "be brief"}), "system: be brief");
  EXPECT_EQ(format_earlier_turn({"assistant", ""}), "assistant: ");
}

TEST(EarlierTurns, BlockShowsTheLastSixOldestFirst) {
  EXPECT_EQ(earlier_block({}), "");
  EXPECT_EQ(earlier_block({{"user", "a"}}), "\n\nEarlier in this chat, for reference only:\nuser: a");
  std::vector<Earlier> ten;
  // Even numbers come from the user. Of turns 0 to 9 the last six are 4 to 9, so the block has to
  // open with "user: 4".
  for (int i = 0; i < 10; ++i) ten.push_back({i % 2 ? "assistant" : "user", std::to_string(i)});
  EXPECT_EQ(earlier_block(ten),
            "\n\nEarlier in this chat, for reference only:\n"
            "user: 4\nassistant: 5\nuser: 6\nassistant: 7\nuser: 8\nassistant: 9");
}

TEST(ControlInstruction, PromptEarlierBlockThenContext) {
  std::optional<std::string> seen_title;
  std::optional<nlohmann::json> seen_context;
  std::optional<std::string> seen_selection;
  // Records its arguments, so the test can tell that the title, app context and selection each
  // reach the right parameter.
  auto context = [&](const std::optional<std::string>& title, const std::optional<nlohmann::json>& app,
                     const std::optional<std::string>& selection) -> std::optional<std::string> {
    seen_title = title;
    seen_context = app;
    seen_selection = selection;
    return "CONTEXT";
  };
  // Without a context the blank line before it goes too, so the prompt stands alone.
  auto none = [](const auto&, const auto&, const auto&) -> std::optional<std::string> { return std::nullopt; };

  Task task = task_with_prompt("Rename the file");
  task.selected_text = "s";
  task.window_title = "w";
  task.app_context = nlohmann::json(1);
  EXPECT_EQ(compose_control_instruction(task, none), "Rename the file");
  EXPECT_EQ(compose_control_instruction(task, context), "Rename the file\n\nCONTEXT");
  EXPECT_EQ(seen_title, "w");
  EXPECT_EQ(seen_context, nlohmann::json(1));
  EXPECT_EQ(seen_selection, "s");

  task.history = {{"user", "q"}, {"assistant", "a"}};
  EXPECT_EQ(compose_control_instruction(task, context),
            "Rename the file\n\nEarlier in this chat, for reference only:\nuser: q\nassistant: a\n\nCONTEXT");

  // An empty prompt gets no special treatment: the separator stays, and the result starts with a
  // blank line.
  Task empty_prompt;
  empty_prompt.history = {{"user", "q"}};
  EXPECT_EQ(compose_control_instruction(empty_prompt, none),
            "\n\nEarlier in this chat, for reference only:\nuser: q");
  EXPECT_EQ(compose_control_instruction(Task{}, context), "\n\nCONTEXT");
}

}  // namespace
}  // namespace nimbrel
