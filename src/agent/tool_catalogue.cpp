/*
 * Describes the tools to the model in two forms and supplies the parameter schemas that calls are
 * checked against. build_tool_catalogue gives JSON function definitions, while
 * build_text_tool_list appends a prompt that teaches the tagged call format; both walk
 * kCategoryOrder and keep the categories the caller offers. tool_parameters searches the same
 * definitions whatever is offered, plus a few that are never offered. The definitions and the
 * reference lines are separate hand-written tables, so a change to a tool has to be made in both.
 * PlatformFacts only changes wording, not names or parameters.
 */
#include "agent/tool_catalogue.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

namespace nimbrel {
namespace {

using nlohmann::json;

// The bare domain of the web-mail site used in the examples, and a domain
// reserved for documentation (RFC 2606).
constexpr std::string_view kExampleSite = "mail.google.com";
// Used in the reference line of open_url, while kExampleSite serves the worked example and the url
// description.
constexpr std::string_view kDocumentationDomain = "example.com";

// One row of the tables below. The rows are filled by position, so the order of these members must
// not change without rewriting every table. The text members are views: they only have to live
// until definition returns, because schema_of copies them into JSON.
struct Param {
  std::string_view name;
  std::string_view type;  // "string", "integer" or "array"
  // When it holds nothing, the schema has no description key at all, rather than an empty one.
  std::optional<std::string_view> description;
  // An empty list means that any value of the type will do, and no enum is written.
  std::vector<std::string_view> allowed;  // enum; for an array: of its items
  bool required = false;
};

// Turns one row into the JSON Schema of that parameter. Whether the parameter is required is not
// written here, since JSON Schema keeps that in a list on the enclosing object; definition builds
// that list.
json schema_of(const Param& p) {
  json schema = json::object();
  schema["type"] = p.type;
  if (p.description) schema["description"] = *p.description;
  // For an array the allowed values limit each item, not the array itself, so the enum goes inside
  // items. The modifiers of press_key become
  // {"type":"array","items":{"type":"string","enum":["ctrl","alt","shift","win"]}} plus the
  // description, while the args of run_command, with no allowed values, get items with only the
  // type. Items are always strings, so an array of numbers would need a change here.
  if (p.type == "array") {
    json items = json::object();
    items["type"] = "string";
    if (!p.allowed.empty()) items["enum"] = p.allowed;
    schema["items"] = std::move(items);
  } else if (!p.allowed.empty()) {
    schema["enum"] = p.allowed;
  }
  return schema;
}

// ---- the words that name the platform ----------------------------------

// How read_file's path is written.
std::string path_hint(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) return "Windows: C:\\...  or C:/...";
  // With os "Linux" and home "/home/me" this gives "Linux: /home/me/...", which
  // file_read_definitions puts in brackets after "Absolute file path". The home folder is joined
  // with a slash here, so it should come without one at its end.
  return f.os + ": " + f.home + "/...";
}

// The example folder of open_path's parameter.
std::string folder_example(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) return "C:\\Users\\Name\\Documents";
  return f.documents;
}

// The applications that show folders, in open_path's description.
std::string folder_apps(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) return "File Explorer/Finder";
  return f.file_manager;
}

// The same in the tagged reference line.
std::string folder_app_short(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) return "Explorer";
  return f.file_manager;
}

// The example folder as the JSON string of a tagged call.
std::string folder_example_json(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) return "\"C:\\Users\\YourName\\Documents\"";
  // dump adds the surrounding quotes and escapes what JSON requires, so the result goes into the
  // example call as it is; the caller must not add quotes of its own.
  return json(f.documents).dump();
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through unchanged and the
// result does not depend on the locale.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The drive-letter text is fixed and reads no other fact; the other one is filled with the
// machine's own system name, documents folder and home folder. Both end with a single newline, and
// block_after_reference adds the one that makes the blank line after it. The four backslashes in
// the source reach the model as two, which is the escaped form it is told to write.
std::string path_format_paragraph(const PlatformFacts& f) {
  if (f.paths == PathStyle::drive_letter) {
    return "IMPORTANT \u2014 PATH FORMAT: This machine runs Windows. File paths MUST use Windows format with a drive "
           "letter, e.g. C:\\Users\\YourName\\Documents or C:\\Program Files\\App. NEVER use Unix-style paths like "
           "/home/user or /Users/... on Windows \u2014 they will always fail. Backslashes must be escaped as \\\\ in "
           "JSON strings, or use forward slashes: C:/Users/YourName/Documents.\n";
  }
  return "IMPORTANT \u2014 PATH FORMAT: This machine runs " + f.os +
         ". File paths MUST be absolute paths that start with /, e.g. " + f.documents +
         " or /usr/share/applications. The tools do not expand ~: write the home folder out as " + f.home +
         ". NEVER use drive letters or backslashes \u2014 they will always fail.\n";
}

// Builds one function definition: a type of "function" around the name, the description and the
// parameters schema. The JSON object sorts its keys, so properties come out by name, while
// required keeps the order of the rows: click_at lists button, x, y as properties and ["x","y"] as
// required.
json definition(std::string_view name, std::string_view description, std::initializer_list<Param> params = {}) {
  // Both start as an explicit object and array, because a default json value is null. A tool
  // without parameters such as read_clipboard must still give {} and [], not null.
  json properties = json::object();
  json required = json::array();
  for (const Param& p : params) {
    properties[std::string(p.name)] = schema_of(p);
    if (p.required) required.push_back(p.name);
  }
  json parameters = json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  json function = json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  json def = json::object();
  def["type"] = "function";
  def["function"] = std::move(function);
  return def;
}

// None of these takes a parameter. The description of take_screenshot points the model to
// click_at, which belongs to another category, UIControl.
std::vector<json> screen_definitions() {
  return {
      definition("take_screenshot",
                 "Capture the current screen as an image so you can see what is visible and identify exact pixel "
                 "coordinates for clicking. After calling this the image is attached to the conversation \u2014 "
                 "examine it and call click_at with the coordinates of the element you need to interact with."),
      definition("get_active_window", "Get the title of the currently focused window"),
      definition("get_selected_text", "Get the text the user currently has selected on screen"),
  };
}

// These tools act on whatever has the focus, so the descriptions keep telling the model to call
// focus_window first; that order is asked for in words only and is not enforced here. Defaults
// such as the left button or 3 scroll steps are likewise only described: the schema marks the
// parameter as not required and carries no default value.
std::vector<json> ui_control_definitions() {
  return {
      definition("focus_window",
                 "Bring a window to the foreground. ALWAYS call this before press_key, type_text, or click_at so "
                 "keystrokes reach the correct application.",
                 {{"title", "string", "Partial window title (case-insensitive match)", {}, true}}),
      definition("press_key",
                 "Press a keyboard shortcut or single key. Call focus_window first. Common shortcuts: Ctrl+T=new "
                 "tab, Ctrl+W=close tab, Ctrl+N=new window, Ctrl+L=address bar, Ctrl+F=find, Ctrl+S=save, "
                 "Ctrl+C=copy, Ctrl+V=paste, Alt+Left=back.",
                 {{"key", "string",
                   "Key to press: enter, tab, escape, backspace, delete, space, or a single character like t, n, w, "
                   "l, f, s",
                   {}, true},
                  {"modifiers", "array", "Modifier keys to hold simultaneously", {"ctrl", "alt", "shift", "win"},
                   false}}),
      definition("type_text", "Type text into the currently focused application. Call focus_window first.",
                 {{"text", "string", "Text to type", {}, true}}),
      definition("click_at", "Click at specific screen pixel coordinates",
                 {{"x", "integer", "X coordinate in pixels", {}, true},
                  {"y", "integer", "Y coordinate in pixels", {}, true},
                  {"button", "string", "Mouse button (default: left)", {"left", "right", "middle"}, false}}),
      definition("scroll", "Scroll the screen in a direction",
                 {{"direction", "string", std::nullopt, {"up", "down", "left", "right"}, true},
                  {"amount", "integer", "Number of scroll steps (default 3)", {}, false}}),
      definition("insert_at_cursor", "Paste text at the current cursor position via clipboard",
                 {{"text", "string", "Text to insert at cursor", {}, true}}),
      definition("drag_mouse",
                 "Click and drag from one screen coordinate to another (use for drawing, selecting, resizing)",
                 {{"from_x", "integer", std::nullopt, {}, true},
                  {"from_y", "integer", std::nullopt, {}, true},
                  {"to_x", "integer", std::nullopt, {}, true},
                  {"to_y", "integer", std::nullopt, {}, true}}),
  };
}

std::vector<json> clipboard_definitions() {
  return {
      definition("read_clipboard", "Read the current clipboard contents"),
      definition("copy_to_clipboard", "Copy text to the clipboard", {{"text", "string", std::nullopt, {}, true}}),
  };
}

// Only the wording of read_file's path depends on the platform. The local string may be handed
// over as a view because the definitions are built before it goes out of scope.
std::vector<json> file_read_definitions(const PlatformFacts& facts) {
  const std::string path_description = "Absolute file path (" + path_hint(facts) + ")";
  return {
      definition("read_file", "Read a text file and return its contents",
                 {{"path", "string", path_description, {}, true}}),
      definition("list_dir", "List files and folders in a directory",
                 {{"path", "string", "Directory path", {}, true},
                  {"pattern", "string", "Optional glob pattern filter", {}, false}}),
  };
}

// The mode is limited to two values but may be left out, and neither the schema nor a description
// says which one then applies.
std::vector<json> file_write_definitions() {
  return {
      definition("write_file", "Write or append content to a file",
                 {{"path", "string", std::nullopt, {}, true},
                  {"content", "string", std::nullopt, {}, true},
                  {"mode", "string", std::nullopt, {"overwrite", "append"}, false}}),
  };
}

std::vector<json> browser_definitions(const PlatformFacts& facts) {
  // Static because it is made from a constant alone. The two strings below depend on the facts and
  // must be rebuilt for each call: made static, they would keep the wording of the first caller's
  // platform.
  static const std::string url_description =
      std::string("Full web URL including https:// (e.g. https://") + std::string(kExampleSite) + ")";
  const std::string open_path_description =
      "Open a LOCAL file or folder on disk with the OS default app. Use for: folders in " + folder_apps(facts) +
      ", PDFs, images, .txt files, etc. Do NOT use for web URLs \u2014 use open_url for http/https links.";
  const std::string path_description = "Absolute local file system path (e.g. " + folder_example(facts) + ")";
  return {
      definition("open_url",
                 "Open an internet URL in the default web browser. This ALWAYS opens a new tab automatically \u2014 "
                 "do NOT press Ctrl+T before calling this. Use ONLY for web URLs starting with http:// or https://. "
                 "Do NOT use this for local file system paths \u2014 use open_path for those.",
                 {{"url", "string", url_description, {}, true}}),
      definition("open_path", open_path_description, {{"path", "string", path_description, {}, true}}),
  };
}

// The program and its arguments are separate parameters, so the model passes each argument as an
// item of its own instead of one command line. Only program is required.
std::vector<json> shell_definitions() {
  return {
      definition("run_command", "Run a shell command and return its output",
                 {{"program", "string", "Executable name or path", {}, true},
                  {"args", "array", "Command arguments", {}, false},
                  {"working_dir", "string", "Working directory", {}, false},
                  {"timeout_sec", "integer", "Max execution time in seconds", {}, false}}),
  };
}

// Tools the dispatcher runs that are not offered to the model; their
// parameters are declared all the same, so that a call the model makes up
// is checked like any other.
std::vector<json> unoffered_definitions() {
  // The descriptions are empty because these entries are read only by tool_parameters, which
  // returns the parameters and nothing else. Moving one into a category function would offer it to
  // the model, and it would then need a real description and a reference line.
  return {
      definition("get_cursor_position", ""),
      definition("create_dir", "", {{"path", "string", std::nullopt, {}, true}}),
  };
}

// Gives the lines of one category for the text prompt, each with a sample call in the tagged
// format. Neighbouring literals without a comma are joined into one entry, so a lost comma would
// silently merge two tools into one line. The lines carry no newline at the end;
// build_text_tool_list puts one between them.
std::vector<std::string> reference_lines(std::string_view category, const PlatformFacts& facts) {
  if (category == "Screen") {
    return {
        "- take_screenshot  \u2014 {\"tool\":\"take_screenshot\",\"args\":{}} \u2192 capture the current screen; the "
        "image will be shown to you so you can identify pixel coordinates for click_at",
        "- get_active_window \u2014 {\"tool\":\"get_active_window\",\"args\":{}} \u2192 returns the title of the "
        "focused window",
        "- get_selected_text \u2014 {\"tool\":\"get_selected_text\",\"args\":{}} \u2192 returns the currently "
        "selected text",
    };
  }
  if (category == "UIControl") {
    return {
        "- focus_window    \u2014 {\"tool\":\"focus_window\",\"args\":{\"title\":\"<partial window title>\"}} \u2192 "
        "bring a window to the foreground; ALWAYS call this before press_key/type_text to ensure keystrokes reach "
        "the right app",
        "- click_at        \u2014 {\"tool\":\"click_at\",\"args\":{\"x\":<px>,\"y\":<px>,\"button\":\"left\"}} "
        "\u2192 move mouse and click at screen coordinates",
        "- drag_mouse      \u2014 "
        "{\"tool\":\"drag_mouse\",\"args\":{\"from_x\":<px>,\"from_y\":<px>,\"to_x\":<px>,\"to_y\":<px>}} \u2192 "
        "click-and-drag (use for drawing, selecting, resizing)",
        "- type_text       \u2014 {\"tool\":\"type_text\",\"args\":{\"text\":\"<text>\"}} \u2192 type text into the "
        "focused field (call focus_window first)",
        "- press_key       \u2014 {\"tool\":\"press_key\",\"args\":{\"key\":\"<key>\",\"modifiers\":[\"ctrl\"]}} "
        "\u2192 press a key: enter, tab, escape, up/down/left/right, backspace, delete, space, or any single "
        "character; call focus_window first",
        "- scroll          \u2014 {\"tool\":\"scroll\",\"args\":{\"direction\":\"down\",\"amount\":3}} \u2192 scroll "
        "up/down/left/right",
        "- insert_at_cursor \u2014 {\"tool\":\"insert_at_cursor\",\"args\":{\"text\":\"<text>\"}} \u2192 paste text "
        "via clipboard at cursor position",
    };
  }
  if (category == "Clipboard") {
    return {
        "- read_clipboard  \u2014 {\"tool\":\"read_clipboard\",\"args\":{}}",
        "- copy_to_clipboard \u2014 {\"tool\":\"copy_to_clipboard\",\"args\":{\"text\":\"<text>\"}}",
    };
  }
  if (category == "FileRead") {
    return {
        "- read_file       \u2014 {\"tool\":\"read_file\",\"args\":{\"path\":\"<absolute path>\"}}",
        "- list_dir        \u2014 {\"tool\":\"list_dir\",\"args\":{\"path\":\"<directory>\"}}",
    };
  }
  if (category == "FileWrite") {
    return {
        "- write_file      \u2014 "
        "{\"tool\":\"write_file\",\"args\":{\"path\":\"<path>\",\"content\":\"<content>\",\"mode\":\"overwrite\"}}",
    };
  }
  if (category == "Browser") {
    // A string_view cannot be added to a string with +, and two literals cannot be added to each
    // other, which is why the pieces are wrapped in std::string here.
    return {
        std::string("- open_url        \u2014 {\"tool\":\"open_url\",\"args\":{\"url\":\"https://") +
            std::string(kDocumentationDomain) +
            "\"}} \u2014 open a web URL (http/https ONLY) in the default browser. open_url ALWAYS opens a new tab by "
            "itself \u2014 NEVER press Ctrl+T before calling open_url. NEVER use this for local file paths.",
        "- open_path       \u2014 {\"tool\":\"open_path\",\"args\":{\"path\":\"<absolute local path>\"}} \u2014 open a "
        "LOCAL file or folder with the OS default app (" +
            folder_app_short(facts) +
            ", PDF viewer, etc.). Do NOT use for web URLs \u2014 "
            "use open_url for http/https.",
    };
  }
  if (category == "Shell") {
    return {"- run_command     \u2014 {\"tool\":\"run_command\",\"args\":{\"program\":\"<prog>\",\"args\":[\"<arg>\"]}}"};
  }
  // An unknown category adds nothing, just as in definitions_of.
  return {};
}

// Fixes the order of the output, whatever order the caller lists the categories in, and a repeated
// entry has no effect: {"Shell","Screen","Shell"} gives the three screen tools and then
// run_command once. A new category needs an entry here as well as a branch in definitions_of and
// in reference_lines; without the entry neither branch is reached.
constexpr std::array<std::string_view, 7> kCategoryOrder = {"Screen",   "UIControl", "Clipboard", "FileRead",
                                                            "FileWrite", "Browser",   "Shell"};

// The comparison is exact, including case: "shell" does not offer the Shell tools, and no error is
// raised for it.
bool offered(const std::vector<std::string>& categories, std::string_view category) {
  return std::ranges::any_of(categories, [&](const std::string& entry) { return entry == category; });
}

// Maps a category name to its definitions. The names must match kCategoryOrder letter for letter,
// since a misspelt one falls through to the empty list and its tools vanish from the catalogue and
// from tool_parameters alike.
std::vector<json> definitions_of(std::string_view category, const PlatformFacts& facts) {
  if (category == "Screen") return screen_definitions();
  if (category == "UIControl") return ui_control_definitions();
  if (category == "Clipboard") return clipboard_definitions();
  if (category == "FileRead") return file_read_definitions(facts);
  if (category == "FileWrite") return file_write_definitions();
  if (category == "Browser") return browser_definitions(facts);
  if (category == "Shell") return shell_definitions();
  return {};
}

// The part of the prompt from the call format down to the heading of the tool reference. The tags
// and the tool and args keys shown here are what extract_tool_call_blocks in
// agent/tagged_calls.cpp looks for, so the two must change together. It starts with two newlines
// to stand apart from the base text, and ends with a blank line so that the first reference line
// starts on its own.
std::string block_before_reference(const PlatformFacts& facts) {
  // The site fills both the user's request and the URL of the first example. The closing reply of
  // that example names the service in fixed text, so a different site would need that line changed
  // too.
  const std::string site(kExampleSite);
  const std::string folder = folder_example_json(facts);
  // Used in three forms: in lower case in the user's request, as a quoted JSON string for the
  // window title, and as it is in the closing reply. An editor called "Kate" gives kate, "Kate" in
  // quotes, and Kate.
  const std::string editor = facts.text_editor;
  return std::string(
             "\n"
             "\n"
             "===== AGENT MODE: TOOL USE REQUIRED =====\n"
             "\n"
             "You are a desktop AI agent with DIRECT control over the user's computer.\n"
             "When the user asks you to DO anything, you MUST call a tool. Not describe it. Not explain it. CALL IT.\n"
             "\n"
             "HOW TO CALL A TOOL -- output ONLY this block, nothing before or after:\n"
             "\n"
             "<tool_call>\n"
             "{\"tool\": \"tool_name\", \"args\": {\"key\": \"value\"}}\n"
             "</tool_call>\n"
             "\n"
             "After the tool runs, its result is shown to you. Then call the next tool or give a short reply.\n"
             "DO NOT write any text before the <tool_call> tag. The tag must be the very first thing you output when "
             "taking an action.\n"
             "\n"
             "===== EXAMPLES =====\n"
             "\n"
             "User: open ") +
         site +
         " in a new tab\n"
         "<tool_call>\n"
         "{\"tool\": \"open_url\", \"args\": {\"url\": \"https://" +
         site +
         "\"}}\n"
         "</tool_call>\n"
         "[result: done]\n"
         "Opened Gmail.\n"
         "\n"
         "User: open a new tab in Chrome (without navigating anywhere)\n"
         "<tool_call>\n"
         "{\"tool\": \"focus_window\", \"args\": {\"title\": \"Chrome\"}}\n"
         "</tool_call>\n"
         "[result: focused]\n"
         "<tool_call>\n"
         "{\"tool\": \"press_key\", \"args\": {\"key\": \"t\", \"modifiers\": [\"ctrl\"]}}\n"
         "</tool_call>\n"
         "[result: done]\n"
         "Done, new tab opened.\n"
         "\n"
         "User: open the Documents folder\n"
         "<tool_call>\n"
         "{\"tool\": \"open_path\", \"args\": {\"path\": " +
         folder +
         "}}\n"
         "</tool_call>\n"
         "[result: done]\n"
         "Opened Documents in " +
         facts.file_manager +
         ".\n"
         "\n"
         "User: type hello in " +
         lower_ascii(editor) +
         "\n"
         "<tool_call>\n"
         "{\"tool\": \"focus_window\", \"args\": {\"title\": " +
         json(editor).dump() +
         "}}\n"
         "</tool_call>\n"
         "[result: focused]\n"
         "<tool_call>\n"
         "{\"tool\": \"type_text\", \"args\": {\"text\": \"hello\"}}\n"
         "</tool_call>\n"
         "[result: done]\n"
         "Typed \"hello\" in " +
         editor +
         ".\n"
         "\n"
         "User: what files are in this folder?\n"
         "<tool_call>\n"
         "{\"tool\": \"list_dir\", \"args\": {\"path\": " +
         folder +
         "}}\n"
         "</tool_call>\n"
         "[result: ...list of files...]\n"
         "Here are the files: ...\n"
         "\n"
         "===== TOOL REFERENCE =====\n"
         "\n";
}

// Closes the prompt, so it has no newline at its end. Rules 3, 4 and 7 repeat what the
// descriptions of open_path, press_key and open_url say, and have to stay in step with them.
constexpr std::string_view kRules =
    "===== ABSOLUTE RULES =====\n"
    "\n"
    "1. NEVER describe what you will do. Output the <tool_call> block immediately.\n"
    "2. NEVER say \"I cannot\" or \"I don't have access\" -- use the tool.\n"
    "3. \"Open a folder or file\" = open_path with the absolute path. NOT a text answer. NOT run_command.\n"
    "4. \"Open a tab\" or any browser action = focus_window then press_key with the shortcut.\n"
    "5. click_at coordinates come directly from screenshot pixels -- no scaling needed.\n"
    "6. Do not wrap tool call JSON in backticks or markdown.\n"
    "7. \"open X in a new tab\" = call open_url ONLY. open_url already opens a new tab. NEVER press Ctrl+T before "
    "open_url.";

// Begins with two newlines because the last reference line has none: the first ends that line, the
// second leaves a blank one. Of the shortcuts only the one for minimizing comes from the facts;
// the others are the same on each platform.
std::string block_after_reference(const PlatformFacts& facts) {
  return "\n"
         "\n"
         "===== PATH FORMAT =====\n"
         "\n" +
         path_format_paragraph(facts) +
         "\n"
         "===== KEYBOARD SHORTCUTS (use focus_window then press_key) =====\n"
         "\n"
         "Ctrl+T = new browser tab | Ctrl+W = close tab | Ctrl+N = new window\n"
         "Ctrl+L = address bar | Ctrl+F = find | Ctrl+R = reload\n"
         "Ctrl+S = save | Ctrl+C = copy | Ctrl+V = paste | Ctrl+Z = undo | Ctrl+A = select all\n"
         "Alt+Left = browser back | " +
         facts.minimize_keys +
         " = minimize\n"
         "\n" + std::string(kRules);
}


}  // namespace

// The definitions for the offered categories, in the order of kCategoryOrder. If no category
// matches, the result is an empty list, not an error.
std::vector<json> build_tool_catalogue(const std::vector<std::string>& categories, const PlatformFacts& facts) {
  std::vector<json> out;
  for (std::string_view category : kCategoryOrder) {
    if (!offered(categories, category)) continue;
    for (auto& def : definitions_of(category, facts)) out.push_back(std::move(def));
  }
  return out;
}

// Looks a tool up by its exact name and returns its parameters schema. What is offered to the
// model plays no part, so a call to a tool from a category that is switched off still gets its
// arguments checked. The whole list is built again on each call and searched from the front, which
// is cheap enough for a single tool call but not meant for a tight loop.
json tool_parameters(std::string_view tool) {
  // The parameters do not depend on the platform; only the descriptions do.
  const PlatformFacts schema_facts = windows_platform_facts();
  std::vector<json> all = unoffered_definitions();
  for (std::string_view category : kCategoryOrder) {
    for (auto& def : definitions_of(category, schema_facts)) all.push_back(std::move(def));
  }
  for (const json& def : all) {
    const json& function = def.at("function");
    // The result has to be a copy, because the list it is found in ends with this function. The at
    // lookups cannot fail, since definition sets these keys for each entry.
    if (function.at("name").get_ref<const std::string&>() == tool) return function.at("parameters");
  }
  // Becomes a JSON null, which tells an unknown tool from a known one without parameters: that one
  // gets an object with empty properties.
  return nullptr;
}

// Appends the tool prompt to base in this order: call format and examples, one reference line per
// tool, then path format, shortcuts and rules. The reference lines are gathered first, because
// whether anything is appended at all depends on them.
std::string build_text_tool_list(std::string_view base, const std::vector<std::string>& categories,
                                 const PlatformFacts& facts) {
  std::vector<std::string> lines;
  for (std::string_view category : kCategoryOrder) {
    if (!offered(categories, category)) continue;
    for (auto& line : reference_lines(category, facts)) lines.push_back(std::move(line));
  }
  // With no tool to offer, base comes back unchanged; otherwise the model would be ordered to call
  // tools without being given a list of them.
  if (lines.empty()) return std::string(base);
  std::string block(base);
  block += block_before_reference(facts);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes only between lines, so three lines get two; the blocks before and after
    // bring their own.
    if (i > 0) block += '\n';
    block += lines[i];
  }
  block += block_after_reference(facts);
  return block;
}

}  // namespace nimbrel
