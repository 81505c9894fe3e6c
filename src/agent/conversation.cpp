/*
 * Builds the message list that is sent to the model and edits it in place as a run goes on;
 * nothing is kept here between calls, the caller's vector is the only state.
 * build_first_conversation creates the list, clean_up_after_reply thins it once a reply is in, and
 * record_call followed by record_outcome append the two halves of a tool call.
 * record_refused_repeat writes both halves itself. Whether a call has an id decides its form
 * throughout: with one, structured tool messages that refer to each other by that id; without one,
 * plain assistant and user text.
 */
#include "agent/conversation.h"

#include <array>

#include <fmt/format.h>

#include "agent/tagged_calls.h"
#include "agent/tool_catalogue.h"
#include "agent/tool_result_text.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> kSpeechMarkers = {"[END SPEECH]", "[END_SPEECH]", "[BLANK_AUDIO]"};
// Written by screen_context_block and searched for by strip_screen_context_block, so both must use
// these constants. The closing marker does not contain the opening one, so a search for an opening
// cannot land on a close.
constexpr std::string_view kScreenOpen = "[SCREEN CONTEXT]";
constexpr std::string_view kScreenClose = "[END SCREEN CONTEXT]";

// The suffix includes the separator, so cutting it leaves the bare page title, and a title that is
// just the browser's name does not match.
struct BrowserSuffix {
  std::string_view suffix;
  std::string_view browser;
};
// No entry is the ending of another, so at most one can match a title and the order is free.
// Browsers listed twice differ in the dash: a hyphen or an em dash.
constexpr std::array<BrowserSuffix, 10> kBrowserTitleSuffixes = {{
    {" - Google Chrome", "Google Chrome"},
    {" \u2014 Google Chrome", "Google Chrome"},
    {" - Mozilla Firefox", "Mozilla Firefox"},
    {" \u2014 Mozilla Firefox", "Mozilla Firefox"},
    {" - Microsoft Edge", "Microsoft Edge"},
    {" \u2014 Microsoft Edge", "Microsoft Edge"},
    {" - Brave", "Brave"},
    {" - Opera", "Opera"},
    {" - Arc", "Arc"},
    {" - Safari", "Safari"},
}};

// Ends with its own newline, so the closing marker that follows starts a new line.
constexpr std::string_view kScreenshotNote =
    "A screenshot of the user's screen is attached as background context. You can read it directly \u2014 no tools "
    "are needed to understand what is on screen. Only use tools when the user's task explicitly requires reading a "
    "file, listing a directory, running a command, etc. Never call list_dir or read_file merely to understand what "
    "is visible in the screenshot.\n";

std::string compact(const json& value) { return to_json_text(value); }

// Gives a copy, so a caller may overwrite the member while still holding its old text, as
// clean_up_after_reply does. A value that is not an object, a missing key and a member that is not
// a string all give nullopt.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// app_context takes precedence over window_title by being present, not by what it holds: an empty
// object still suppresses the title lines. Members that are absent or empty add no line, so the
// block can consist of the two markers alone.
std::string screen_context_block(const QuestionContext& context) {
  std::string out(kScreenOpen);
  out += '\n';
  if (context.app_context) {
    const json& app = *context.app_context;
    if (auto v = text_member(app, "app_name"); v && !v->empty()) out += fmt::format("Active application: {}\n", *v);
    if (auto v = text_member(app, "browser_url"); v && !v->empty()) {
      out += fmt::format("Current page URL: {}\n(This is the exact URL open in the browser \u2014 use it directly.)\n", *v);
    }
    if (auto v = text_member(app, "file_path"); v && !v->empty()) {
      out += fmt::format(
          "Current folder path: {}\nIMPORTANT: Use this EXACT path when calling list_dir or read_file. Do not guess, "
          "shorten, or substitute any part of this path.\n",
          *v);
    }
  } else if (context.window_title) {
    if (const auto browser = strip_browser_title_suffix(*context.window_title)) {
      out += fmt::format(
          "Active application: {}\nCurrent webpage title: \"{}\"\n(Check the URL bar in the screenshot for the exact "
          "URL.)\n",
          browser->first, browser->second);
    } else {
      out += fmt::format("Active window: {}\n(This is the application the user was working in.)\n",
                         *context.window_title);
    }
  }
  if (context.screenshot) out += kScreenshotNote;
  out += kScreenClose;
  out += "\n\n";
  return out;
}

// The bool is needed because a parsed JSON null is a success and would look the same as an
// untouched `out`. On failure `out` keeps its value.
bool parses_as_json(const std::string& text, json& out) {
  auto parsed = parse_json(text);
  if (!parsed) return false;
  out = to_nlohmann(*parsed);
  return true;
}

// Missing, negative, fractional and non-numeric members all read as 0: 1920 gives 1920, -5 and
// 12.5 give 0.
std::uint64_t size_member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  // Tested before the signed case because is_number_integer is true for unsigned values too, and
  // one above the int64 range would turn negative there and read as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// With an id the arguments travel as a string holding JSON, not as a nested object, and the call's
// preamble is not carried over. Without an id the call becomes readable text after any preamble,
// for instance [Called tool: read_file with args: {"path":"/a"}].
json assistant_call_record(const ToolCall& call) {
  const std::string arguments = compact(call.args);
  if (call.id) {
    json function{{"name", call.name}, {"arguments", arguments}};
    json entry{{"id", *call.id}, {"type", "function"}, {"function", std::move(function)}};
    return json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({std::move(entry)})}};
  }
  const std::string content = call.preamble.empty()
                                  ? fmt::format("[Called tool: {} with args: {}]", call.name, arguments)
                                  : fmt::format("{}\n[Called tool: {} with args: {}]", call.preamble, call.name, arguments);
  return json{{"role", "assistant"}, {"content", content}};
}

// The native mode's one line on how file paths are written.
std::string path_rule(const PlatformFacts& facts) {
  if (facts.paths == PathStyle::drive_letter) return "File paths use Windows format: C:\\Users\\Name\\... or C:/Users/Name/...";
  return fmt::format("File paths use {} format: absolute, from /, e.g. {}/... (~ is not expanded)", facts.os,
                     facts.home);
}

}  // namespace

std::string clean_request(std::string_view prompt) {
  // The inner loop removes repeats of a marker, so "Hi [END SPEECH][END SPEECH]" ends up as "Hi".
  // Trimming comes last because it takes the space that stood before the markers.
  for (std::string_view marker : kSpeechMarkers) {
    while (prompt.ends_with(marker)) prompt.remove_suffix(marker.size());
  }
  return std::string(trim_lenient(prompt));
}

// In text mode the whole text comes from build_text_tool_list and nothing below is added. The
// native text does not use allowed_tool_categories, and falls back to a stock opening sentence
// when the system prompt is empty.
std::string agent_system_text(ToolMode mode, std::string_view system_prompt,
                              const std::vector<std::string>& allowed_tool_categories, const PlatformFacts& facts) {
  if (mode == ToolMode::text) return build_text_tool_list(system_prompt, allowed_tool_categories, facts);
  std::string text = system_prompt.empty() ? std::string("You are a helpful AI assistant.") : std::string(system_prompt);
  text +=
      "\n\nYou are a desktop AI agent with direct computer control. When the user asks you to DO something, call the "
      "appropriate tool immediately. Do not describe what you will do. Do not output prose. Call the tool.\n\n"
      "After a setup tool (focus_window) succeeds, immediately call the action tool (press_key, type_text, etc.).\n"
      "After an action tool completes, give the user a brief one-line confirmation.\n\n";
  text += path_rule(facts);
  return text;
}

std::vector<json> build_first_conversation(ToolMode mode, std::string_view system_prompt,
                                           const std::vector<std::string>& allowed_tool_categories,
                                           std::string_view request_text, const QuestionContext& context,
                                           const std::vector<json>& earlier_messages, const PlatformFacts& facts) {
  std::vector<json> messages;
  messages.push_back(
      json{{"role", "system"}, {"content", agent_system_text(mode, system_prompt, allowed_tool_categories, facts)}});
  for (const auto& m : earlier_messages) messages.push_back(m);
  // A follow-up carries the request text alone: with earlier messages present, the screen block,
  // the selected text and the screenshot in `context` are not used.
  if (!earlier_messages.empty()) {
    messages.push_back(json{{"role", "user"}, {"content", request_text}});
    return messages;
  }
  std::string content;
  // Presence is enough here, so an empty window title still produces a block, whereas selected
  // text must also be non-empty to get its section.
  if (context.screenshot || context.window_title || context.app_context) content += screen_context_block(context);
  if (context.selected_text && !context.selected_text->empty()) {
    content += fmt::format("[SELECTED TEXT]:\n{}\n\n", *context.selected_text);
  }
  content += request_text;
  json user{{"role", "user"}, {"content", std::move(content)}};
  // The image sits in its own member beside the text, which lets remove_images drop it and leave
  // the wording intact.
  if (context.screenshot) user["images"] = json::array({*context.screenshot});
  messages.push_back(std::move(user));
  return messages;
}

bool conversation_has_images(const std::vector<json>& messages) {
  for (const auto& m : messages) {
    if (m.is_object() && m.contains("images")) return true;
  }
  return false;
}

void remove_images(std::vector<json>& messages) {
  for (auto& m : messages) {
    // erase by key throws on a value that is not an object, and earlier messages are copied in
    // unchecked, hence the test. A missing key is no error.
    if (m.is_object()) m.erase("images");
  }
}

// Belongs between a reply and the recording of its call. Run after record_outcome, it would delete
// the screenshot just attached before the model had been sent it. Running it twice changes nothing
// more for messages without screen markers.
void clean_up_after_reply(std::vector<json>& messages) {
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    m.erase("images");
    const auto role = text_member(m, "role");
    const auto content = text_member(m, "content");
    // Limited to the user role, so an assistant or tool text that quotes the marker stays as it
    // is.
    if (role == "user" && content && content->find(kScreenOpen) != std::string::npos) {
      m["content"] = strip_screen_context_block(*content);
    }
  }
}

// To be followed by record_outcome for the same call: with an id, the tool message written there
// refers back to the entry added here.
void record_call(std::vector<json>& messages, const ToolCall& call) { messages.push_back(assistant_call_record(call)); }

// Not to be combined with record_call, since the assistant half is appended here as well. Both
// forms add an assistant message and then an answer to it, so the model sees the repeat as
// settled.
void record_refused_repeat(std::vector<json>& messages, const ToolCall& call) {
  if (call.id) {
    messages.push_back(assistant_call_record(call));
    messages.push_back(json{{"role", "tool"},
                            {"tool_call_id", *call.id},
                            {"content", fmt::format("'{}' was already called. Action is complete. Give the user a "
                                                    "brief confirmation.",
                                                    call.name)}});
    return;
  }
  messages.push_back(json{
      {"role", "assistant"},
      {"content", fmt::format("[Attempted to call '{}' again \u2014 already executed this turn]", call.name)}});
  messages.push_back(json{{"role", "user"},
                          {"content", fmt::format("'{}' was already called with the same arguments this session. The "
                                                  "action is complete. Do NOT call it again. Give your final response "
                                                  "to the user now.",
                                                  call.name)}});
}

// Turns a call's result into the message the model reads next, choosing the closing instruction by
// the first case that fits. Failures to run come first, then the kind of tool, then `last`, which
// therefore affects only tools that are neither setup nor acting: read_file with `last` set gets
// its result plus the order to write the final answer, while click_at gets the same text either
// way.
void record_outcome(std::vector<json>& messages, const ToolCall& call, const CallOutcome& result, bool last) {
  const std::string& name = call.name;
  std::string seen;
  json parsed;
  const bool is_json = result && parses_as_json(*result, parsed);
  // A result that does not parse as JSON is passed on word for word.
  if (result) seen = is_json ? render_tool_result(name, parsed) : *result;
  const bool setup = is_setup_tool(name);
  // Judged on the rendered text, so a change to what render_tool_result writes for errors also
  // changes which setup calls count as failed.
  const bool setup_failed = setup && (seen.starts_with("Error:") || seen.find("\"error\"") != std::string::npos);

  std::string content;
  // Splits the calls that did not run in two: an error with an arguments text invites another try
  // with better arguments, one without it is reported as blocked or rejected.
  const std::optional<std::string> faulty = result ? std::nullopt : result.error().arguments;
  if (call.id) {
    if (faulty) {
      content = fmt::format("Not run: {}. Call it again with the arguments it needs.", *faulty);
    } else if (!result) {
      content = fmt::format("Blocked: {}", fmt::format("Tool '{}' was blocked or rejected.", name));
    } else if (setup_failed) {
      content = fmt::format("FAILED: {}. Window not found. Tell the user.", seen);
    } else if (setup) {
      content = seen;
    } else if (is_acting_tool(name)) {
      content = fmt::format("{}\n\nDone. Give the user a brief confirmation now.", seen);
    } else if (last) {
      content = fmt::format("{}\n\nThis was the last tool call. Now write your final answer.", seen);
    } else {
      content = seen;
    }
    messages.push_back(json{{"role", "tool"}, {"tool_call_id", *call.id}, {"content", std::move(content)}});
  } else {
    // Acting is tested before the setup cases here and after them above. The outcome is the same,
    // because no tool is in both lists.
    if (faulty) {
      content = fmt::format(
          "Tool '{}' was not run: {}. Call it again with the arguments it needs, or answer the user with what you "
          "already know.",
          name, *faulty);
    } else if (!result) {
      content = fmt::format(
          "Tool '{}' was blocked or rejected. Try a different approach or answer the user with what you already know.",
          name);
    } else if (is_acting_tool(name)) {
      content = fmt::format(
          "Action '{}' completed: {}\n\nIMPORTANT: The action has been performed. Do NOT call '{}' or any other tool "
          "again. Give your final response to the user now confirming what was done.",
          name, seen, name);
    } else if (setup_failed) {
      content = fmt::format(
          "Setup '{}' FAILED: {}\n\nDo NOT call press_key, type_text, or click_at \u2014 the target window was not "
          "found or could not be focused. Tell the user what went wrong and ask them to clarify the app name.",
          name, seen);
    } else if (setup) {
      content = fmt::format(
          "Setup '{}' succeeded: {}\n\nNow immediately perform the actual user action using the appropriate tool "
          "(press_key, click_at, type_text, drag_mouse, etc.).",
          name, seen);
    } else if (last) {
      content = fmt::format(
          "Tool result for {}:\n{}\n\n[STOP CALLING TOOLS. You have used the maximum number of tool calls. You MUST "
          "now write your final answer to the user using the information you have gathered. Do not output a "
          "<tool_call> tag.]",
          name, seen);
    } else {
      content = fmt::format(
          "Tool result for {}:\n{}\n\nIf you now have enough information to answer the user, respond directly. Only "
          "call another tool if you genuinely need more data.",
          name, seen);
    }
    // Without an id there is no call entry to refer to, so the outcome is given in the user's
    // role.
    messages.push_back(json{{"role", "user"}, {"content", std::move(content)}});
  }

  // The picture goes in an extra user message after the outcome, and needs a JSON object with a
  // text image_b64. It stays in the list until remove_images or clean_up_after_reply takes it out.
  if (name == "take_screenshot" && is_json && parsed.is_object()) {
    if (const auto image = text_member(parsed, "image_b64")) {
      messages.push_back(json{
          {"role", "user"},
          {"content", fmt::format("The screenshot ({}\u00D7{} pixels) is attached. Examine the image carefully and "
                                  "identify the exact pixel coordinates of the UI element the user wants to interact "
                                  "with. Then call click_at with those x and y coordinates. Do not describe what you "
                                  "see \u2014 call click_at immediately.",
                                  size_member(parsed, "width"), size_member(parsed, "height"))},
          {"images", json::array({*image})}});
    }
  }
}

// Copies what lies outside the blocks, any number of them: "a[SCREEN CONTEXT]x[END SCREEN
// CONTEXT]\nb" gives "ab". Each round moves `rest` past a closing marker, so the loop ends.
std::string strip_screen_context_block(std::string_view text) {
  std::string result;
  std::string_view rest = text;
  for (;;) {
    const std::size_t open = rest.find(kScreenOpen);
    if (open == std::string_view::npos) {
      result += rest;
      return result;
    }
    result += rest.substr(0, open);
    const std::size_t close = rest.find(kScreenClose, open + kScreenOpen.size());
    if (close == std::string_view::npos) {
      // An opening without a close is kept with everything after it, since there is no telling
      // where the user's own words begin.
      result += rest.substr(open);
      return result;
    }
    rest = rest.substr(close + kScreenClose.size());
    // One newline goes with the block. screen_context_block writes two, so a question cleaned this
    // way begins with the other.
    if (rest.starts_with('\n')) rest.remove_prefix(1);
  }
}

// Cuts one suffix from the end: "News - Mail - Brave" gives ("Brave", "News - Mail"). When nothing
// but white space is left the answer is nullopt, and screen_context_block then shows the full
// title.
std::optional<std::pair<std::string, std::string>> strip_browser_title_suffix(std::string_view title) {
  for (const auto& [suffix, browser] : kBrowserTitleSuffixes) {
    if (!title.ends_with(suffix)) continue;
    const std::string_view page = trim_lenient(title.substr(0, title.size() - suffix.size()));
    if (page.empty()) continue;
    return std::pair{std::string(browser), std::string(page)};
  }
  return std::nullopt;
}

// Names match exactly, including case. Adding one here makes record_outcome tell the model to stop
// and confirm after that tool, so a tool whose result the model must still work with does not
// belong in the list.
bool is_acting_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 11> kActing = {
      "scroll",   "open_url",    "click_at",   "press_key",        "type_text",        "drag_mouse",
      "write_file", "create_dir", "run_command", "insert_at_cursor", "copy_to_clipboard"};
  for (auto name : kActing) {
    if (name == tool) return true;
  }
  return false;
}

// Keep this list apart from the acting one: record_outcome tests the two in different orders for
// calls with and without an id, and a shared name would get opposite instructions.
bool is_setup_tool(std::string_view tool) {
  return tool == "get_active_window" || tool == "get_selected_text" || tool == "take_screenshot" ||
         tool == "focus_window";
}

}  // namespace nimbrel
