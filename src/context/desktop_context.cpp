/*
 * Gathers what the user is working in and turns it into text. For a shake, gather_context_text
 * settles the selection, names the application from the window title, then filters the enumerated
 * windows through collect_window_proc and open_windows_list. It stores the resulting text in the
 * process-wide cell behind store_desktop_context. format_screen_context later reads that cell for
 * its window list, while its title, application and selection come from its arguments, so the list
 * belongs to the latest store and not necessarily to the same moment as the arguments.
 */
#include "context/desktop_context.h"

#include <unistd.h>

#include <set>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "context/desktop_text.h"

namespace nimbrel {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Accepts both separators, so "C:\Apps\Edit.exe" gives "Edit.exe" and "/usr/bin/edit" gives
// "edit". The result is a view into `path`, and a path ending in a separator gives an empty one.
std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Strips the suffix repeatedly and case-sensitively: "a.exe.exe" becomes "a", "A.EXE" stays as it
// is, and ".exe" alone becomes empty, which makes open_windows_list drop the window.
std::string_view without_exe_suffix(std::string_view app) {
  while (app.ends_with(".exe")) app.remove_suffix(4);
  return app;
}

// A member of another type, null included, counts as absent, so data sent back by a page cannot
// make the conversion throw.
std::optional<std::string> json_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::string> no_explorer_folder() { return std::nullopt; }

std::uint32_t own_process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool is_user_window(const WindowInfo& window, std::uint32_t own_pid) {
  if (!window.visible || window.minimized) return false;
  // A pid of 0 passes whatever `own_pid` is: a window without a known process is taken for the
  // user's.
  return window.pid == 0 || window.pid != own_pid;
}

std::optional<WindowId> user_foreground_window(Desktop& desktop, std::uint32_t own_pid) {
  const auto front = desktop.foreground_window();
  if (!front) return std::nullopt;
  // A window whose details cannot be read falls through to the search below, just like one of our
  // own.
  if (auto info = desktop.window_info(*front); info && is_user_window(*info, own_pid)) return front;
  // Relies on the enumeration running front to back: the first window that passes is the answer.
  // Tool windows and cloaked ones are skipped here, though the foreground window itself is not
  // tested for either.
  for (const auto& window : desktop.windows()) {
    if (!is_user_window(window, own_pid) || window.tool_window || window.cloaked) continue;
    return window.id;
  }
  return std::nullopt;
}

std::optional<std::string> active_window_title(Desktop& desktop) {
  return active_window_title(desktop, user_foreground_window(desktop));
}

std::optional<std::string> active_window_title(Desktop& desktop, std::optional<WindowId> front) {
  if (!front) return std::nullopt;
  auto info = desktop.window_info(*front);
  if (!info) return std::nullopt;
  auto title = trim(info->title);
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

// The tests run from specific to general: File Explorer, then the known browsers, then whatever
// follows the last " - ". The dash rule must come last, because it accepts any title that is not
// blank.
std::optional<AppContext> app_context_for_title(std::string_view window_title,
                                                const ExplorerFolderQuery& explorer_folder) {
  const auto title = trim(window_title);
  if (title.empty()) return std::nullopt;
  AppContext context;
  if (title.ends_with("File Explorer")) {
    context.app_name = "File Explorer";
    if (explorer_folder) {
      if (auto output = explorer_folder()) {
        auto folder = std::string(trim(utf8_lossy(*output)));
        // Blank output, which the script prints when no window is found, leaves file_path absent
        // instead of storing an empty path.
        if (!folder.empty()) context.file_path = std::move(folder);
      }
    }
    return context;
  }
  // A browser name also counts in mid-title when a dash precedes it: "Inbox - Google Chrome -
  // Work" gives "Google Chrome", where the dash rule below would give "Work". The first match in
  // BROWSER_NAMES order wins.
  for (auto browser : BROWSER_NAMES) {
    const std::string dashed = std::string(" - ") + std::string(browser);
    const std::string em_dashed = std::string(" \u2014 ") + std::string(browser);
    if (title.ends_with(browser) || contains(title, dashed) || contains(title, em_dashed)) {
      context.app_name = std::string(browser);
      return context;
    }
  }
  // "a.txt - notes - Editor" gives "Editor", and a title without " - " becomes the name as a
  // whole. Since the title is already trimmed, some text follows the last separator, so the name
  // is not empty.
  const auto cut = title.rfind(" - ");
  context.app_name = std::string(cut == std::string_view::npos ? title : trim(title.substr(cut + 3)));
  return context;
}

// The process image is asked for after the cheap flag tests, so rejected windows cost no lookup.
// Minimized windows are kept and carry their flag along.
void collect_window_proc(Desktop& desktop, const WindowInfo& window, std::vector<CollectedWindow>& out) {
  if (!window.visible || window.tool_window || window.has_owner || window.cloaked) return;
  if (window.title.empty()) return;
  CollectedWindow collected;
  if (window.pid != 0) {
    if (auto image = desktop.process_image(window.pid)) collected.exe_name = std::string(last_path_component(*image));
  }
  collected.title = window.title;
  collected.minimized = window.minimized;
  out.push_back(std::move(collected));
}

std::vector<OpenWindowEntry> open_windows_list(const std::vector<CollectedWindow>& windows) {
  std::vector<OpenWindowEntry> list;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& window : windows) {
    // The limit counts accepted entries, not input windows, so skipped and repeated windows do not
    // use up places.
    if (list.size() >= kMaxOpenWindows) break;
    const auto title = trim(window.title);
    const auto app = without_exe_suffix(trim(window.exe_name));
    if (title.empty() || app.empty()) continue;
    bool skipped = false;
    for (auto name : SKIPPED_WINDOW_TITLES) skipped = skipped || title == name;
    if (skipped || ascii_iequal(app, kOwnExeName)) continue;
    // The key is the lower-cased app with the full title, so "Code" and "code" showing the same
    // title are listed once, and the front-most one supplies the minimized flag. Titles are cut to
    // 120 characters only afterwards, so two that differ beyond that point both stay.
    if (!seen.emplace(to_lower(app), std::string(title)).second) continue;
    list.push_back(OpenWindowEntry{std::string(app), std::string(take_chars(title, kMaxListedTitleChars)),
                                   window.minimized});
  }
  return list;
}

std::string desktop_text(const std::optional<std::string>& window_title,
                         const std::vector<OpenWindowEntry>& windows) {
  std::string text;
  if (window_title) {
    if (auto title = trim(*window_title); !title.empty()) text += fmt::format("Active window: {}\n", title);
  }
  if (!windows.empty()) {
    // format_screen_context searches the stored text for this exact heading, line feed included.
    // Change both together, or the window list disappears from the prompt.
    text += "Open windows, front first:\n";
    for (const auto& entry : windows)
      text += fmt::format("- {}: {}{}\n", entry.app, entry.title, entry.minimized ? " (minimized)" : "");
  }
  return text;
}

nlohmann::ordered_json serialize_app_context(const AppContext& context) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["app_name"] = text_or_null(context.app_name);
  out["browser_url"] = text_or_null(context.browser_url);
  out["file_path"] = text_or_null(context.file_path);
  return out;
}

// The selection comes first and may wait for the copied text, so the windows are enumerated after
// that wait. The title, by contrast, was read by the caller and is used as given; without one
// there is no application context.
ScreenContext gather_context_text(Desktop& desktop, Clock& clock, std::optional<std::string> window_title,
                                  std::optional<std::string> screenshot_b64, ClipboardSnapshot snapshot,
                                  const ExplorerFolderQuery& explorer_folder) {
  ScreenContext context;
  context.selected_text = take_selection(desktop, clock, std::move(snapshot));
  context.app_context = app_context_for_title(window_title.value_or(""), explorer_folder);

  std::vector<CollectedWindow> collected;
  const auto own_pid = own_process_id();
  for (const auto& window : desktop.windows()) {
    // Windows with pid 0 get past this test, but they end up without an exe name and
    // open_windows_list leaves them out.
    if (window.pid != 0 && window.pid == own_pid) continue;
    collect_window_proc(desktop, window, collected);
  }
  context.windows = open_windows_list(collected);

  store_desktop_context(desktop_text(window_title, context.windows));
  log_line("shake", "context: screenshot {}, {} open windows, active window {}", screenshot_b64 ? "OK" : "NONE",
           context.windows.size(), window_title ? *window_title : std::string("unknown"));

  // Moved only here, because the desktop text and the log line above still read both values.
  context.screenshot_b64 = std::move(screenshot_b64);
  context.window_title = std::move(window_title);
  return context;
}

// Collects one part per known fact and puts the intro in front only if at least one exists. An
// `app_context` that is not a JSON object is treated as absent.
std::optional<std::string> format_screen_context(const std::optional<std::string>& window_title,
                                                 const std::optional<nlohmann::json>& app_context,
                                                 const std::optional<std::string>& selected_text) {
  std::optional<std::string> app_name, browser_url, file_path;
  if (app_context && app_context->is_object()) {
    app_name = json_text(*app_context, "app_name");
    browser_url = json_text(*app_context, "browser_url");
    file_path = json_text(*app_context, "file_path");
  }
  std::vector<std::string> parts;
  auto add_line = [&parts](std::string_view label, const std::optional<std::string>& value) {
    if (value && !value->empty()) parts.push_back(fmt::format("{}: {}", label, *value));
  };
  add_line("Application", app_name);
  add_line("Window title", window_title);
  add_line("Web address", browser_url);
  add_line("Folder shown", file_path);
  // Trimming serves only the blank test; the selection goes into the prompt with its own
  // whitespace, so indentation survives.
  if (selected_text && !trim(*selected_text).empty())
    parts.push_back(fmt::format("Selected text:\n<selection>\n{}\n</selection>", *selected_text));

  const std::string desktop = cached_desktop_context();
  constexpr std::string_view kHeading = "Open windows, front first:\n";
  // Everything before the heading is dropped, since the title was already added from the argument.
  // A stored "Active window: A\nOpen windows, front first:\n- edit: A\n" contributes just "- edit:
  // A" under a new heading.
  if (auto at = desktop.find(kHeading); at != std::string::npos) {
    auto rest = std::string_view(desktop).substr(at + kHeading.size());
    rest = trim_end(rest);
    if (!rest.empty()) parts.push_back(fmt::format("Open windows, front first:\n{}", rest));
  }
  if (parts.empty()) return std::nullopt;
  std::string out(kScreenContextIntro);
  for (const auto& part : parts) {
    out += '\n';
    out += part;
  }
  return out;
}

}  // namespace nimbrel
