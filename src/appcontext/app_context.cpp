/*
 * Fills one ApplicationContext with fixed values and answers lookups against it.
 * generate_app_context copies both icons out of the asset table but keeps only a pointer to the
 * table itself, so the table must outlive the context and any copy of it. Permission checks read
 * command_permissions, which pairs the part-by-part command list with capability_windows. File
 * requests go through the table's find, then asset_content, and HTML then gets its policy
 * attached. The lookups are const and change no state.
 */
#include "appcontext/app_context.h"

#include <algorithm>
#include <array>

namespace nimbrel {

namespace {

// All windows load the same page and start hidden, fixed in size and undecorated; the caller
// chooses only the rest. The five trailing flags are plain bools matched by position, so two
// swapped arguments still compile.
WindowSpec static_window(std::string label, std::string title, double width, double height, bool transparent,
                         bool always_on_top, bool skip_taskbar, bool shadow, bool center) {
  WindowSpec w;
  w.label = std::move(label);
  w.url = "index.html";
  w.title = std::move(title);
  w.size = LogicalSize{width, height};
  w.visible = false;
  w.resizable = false;
  w.decorations = false;
  w.transparent = transparent;
  w.always_on_top = always_on_top;
  w.skip_taskbar = skip_taskbar;
  w.shadow = shadow;
  w.focused = true;
  w.center = center;
  return w;
}

// The views point at string literals, which live as long as the program, so the lists can be
// returned by value.
struct PartCommands {
  std::string_view part;
  std::vector<std::string_view> commands;
};

// The shell commands the pages may invoke, part by part.
std::vector<PartCommands> granted_commands() {
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "center", "current_monitor", "cursor_position", "get_all_windows",
        "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_always_on_top", "set_focus",
        "set_position", "set_size", "show", "start_dragging", "theme", "title"}},
  };
}

// The policy with the global script hashes added to its script sources.
std::string policy_with_hashes(std::string policy, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return policy;
  constexpr std::string_view kScriptSrc = "script-src 'self'";
  // Only the first exact match is extended. A policy without this text comes back unchanged, and
  // the hashes are then not applied.
  const auto at = policy.find(kScriptSrc);
  if (at == std::string::npos) return policy;
  std::string extra;
  // Quotes and the leading space are added here, so hashes are passed bare: "sha256-abc" turns
  // "script-src 'self';" into "script-src 'self' 'sha256-abc';".
  for (const auto& h : hashes) extra += " '" + h + "'";
  policy.insert(at + kScriptSrc.size(), extra);
  return policy;
}

}  // namespace

bool ApplicationContext::known_window(std::string_view label) const {
  return std::ranges::find(capability_windows, label) != capability_windows.end();
}

bool ApplicationContext::shell_command_allowed(std::string_view key, std::string_view label, bool local) const {
  // The map's transparent comparator lets a string_view be looked up without building a string. A
  // key with no entry is refused.
  auto it = command_permissions.find(key);
  if (it == command_permissions.end()) return false;
  // A single grant must meet both conditions. The grants built below are all local_only, so with
  // them a call with local false is refused whatever its label.
  return std::ranges::any_of(it->second, [&](const CommandGrant& grant) {
    return (local || !grant.local_only) && std::ranges::find(grant.windows, label) != grant.windows.end();
  });
}

std::optional<Asset> ApplicationContext::asset(std::string_view path) const {
  // No table, an unknown path and content that fails to unpack all give the same empty result; the
  // error text from asset_content is not passed on.
  if (assets == nullptr) return std::nullopt;
  const auto* entry = assets->find(path);
  if (entry == nullptr) return std::nullopt;
  auto content = asset_content(*entry);
  if (!content) return std::nullopt;
  Asset out;
  out.mime_type = entry->mime_type;
  out.bytes = std::move(*content);
  // The type is compared exactly, so an entry with a charset parameter after "text/html" would
  // carry no policy.
  if (out.mime_type == "text/html") out.content_security_policy = policy_with_hashes(csp, global_script_hashes);
  return out;
}

Result<ApplicationContext> generate_app_context(const EmbeddedAssetTable& assets) {
  ApplicationContext c;
  c.product_name = "Nimbrel";
  c.version = "2.0.0";
  c.identifier = "com.nimbrel.app";
  c.windows.push_back(static_window("main", "Nimbrel", 1, 1, false, false, true, true, false));
  c.windows.push_back(static_window("overlay", "Nimbrel", 440, 152, true, true, true, false, false));
  c.windows.push_back(static_window("welcome", "Welcome to Nimbrel", 820, 540, true, false, false, false, true));
  // The escaped bytes are the UTF-8 form of an em dash.
  c.windows.push_back(
      static_window("settings", "Nimbrel \xE2\x80\x94 Settings", 700, 600, true, false, false, false, true));
  c.csp = std::string(kProductionCsp);
  c.dev_csp = std::string(kDevelopmentCsp);
  c.dev_url = "http://localhost:5173/";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico", "icons/icon.icns"};
  c.package = PackageInfo{"Nimbrel", SemanticVersion{2, 0, 0}, {},
                          "A shake of the pointer brings up a floating AI overlay powered by Ollama.", "nimbrel"};
  // Four bytes per pixel make 4096 bytes. Any other size, including an empty icon, fails the whole
  // build of the context; the PNG form is not checked.
  if (assets.icon_rgba.size() != 32u * 32u * 4u) return fail("The embedded window icon is not 32 x 32 RGBA.");
  c.default_icon_rgba.assign(assets.icon_rgba.begin(), assets.icon_rgba.end());
  c.default_icon_png.assign(assets.icon_png.begin(), assets.icon_png.end());
  c.assets = &assets;
  // The bridge script is a user script of the webview, which the page's
  // policy does not govern, so no global script hash is needed.
  c.page_hashes.emplace("/index.html", std::vector<std::string>{});
  // Must be filled before the loop below, because each grant takes its own copy of the list; a
  // label added later would pass known_window but gain no commands.
  c.capability_windows = {"controlbar", "hud", "main", "overlay", "settings", "toast", "welcome"};
  for (const auto& part : granted_commands()) {
    for (auto command : part.commands) {
      // Part "window" and command "show" give "plugin:window|show", the exact spelling
      // shell_command_allowed looks up. A pair listed twice would merely add a second equal grant.
      std::string key = "plugin:" + std::string(part.part) + "|" + std::string(command);
      c.command_permissions[key].push_back(CommandGrant{true, c.capability_windows});
    }
  }
  return c;
}

}  // namespace nimbrel
