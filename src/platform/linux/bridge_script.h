#pragma once
// The portable half of the page bridge: the program's own address scheme,
// the script injected into every page at document start, the script that
// delivers an event, and the reading of a page's command message. Whatever
// the core sends into a page goes through `script_json`, so it is always
// data and can never run as script. No GTK or WebKit here.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nimbrel::bridge {

using nlohmann::json;

inline constexpr std::string_view kScheme = "nimbrel";
inline constexpr std::string_view kOrigin = "nimbrel://localhost";
// Name of the page's message handler (window.webkit.messageHandlers.nimbrel).
inline constexpr std::string_view kHandlerName = "nimbrel";

// "nimbrel://localhost/<page>" for a page of the embedded interface.
std::string page_url(std::string_view page);
// True for an address on the program's own origin, exactly: the scheme and
// host above (any letter case in the scheme), no user, no port.
bool is_app_url(std::string_view uri);
// The request path of an address on the program's origin ("/index.html").
std::optional<std::string> app_path(std::string_view uri);

// What a page asks the web view to allow.
enum class PermissionKind {
  user_media,  // getUserMedia: the microphone, the camera or the screen
  other,       // geolocation, notifications, device list, clipboard, ...
};
struct PermissionAsk {
  PermissionKind kind = PermissionKind::other;
  bool audio = false;    // a microphone
  bool video = false;    // a camera
  bool display = false;  // the screen
  std::string page_uri;  // the address of the page that asks
};
// Only the program's own pages may use the microphone (for dictation), and
// nothing else: every other kind, device and page is refused.
bool permission_allowed(const PermissionAsk& ask);

// JSON text that is safe anywhere inside a script: every non-ASCII character
// (U+2028 and U+2029 among them) and '<', '>', '&' are written as \u escapes,
// and invalid UTF-8 becomes U+FFFD.
std::string script_json(const json& value);

// The script injected at document start into the top frame of each page:
// the window's label (fixed, read-only), whether the window shows what lies
// under its clear pixels or paints them black (`opaque`: no compositor, so
// the page fills its window), and an event entry point that holds events
// until the page's bridge takes over, then hands them on.
std::string init_script(std::string_view label, bool opaque = false);
// One event as an entry of `events_script`: the JSON text of
// [name, payload, target].
std::string event_entry(std::string_view event, const json& payload, std::optional<std::string_view> target);
// Delivers events in order, in one script: window.__nimbrel_event(name,
// payload, target) for each entry. The entries reach the page as one JSON
// string, so they stay data.
std::string events_script(const std::vector<std::string>& entries);
// Delivers one event.
std::string event_script(std::string_view event, const json& payload, std::optional<std::string_view> target);

// A page's command message {cmd, args}; `args` absent or null reads as {}.
struct Message {
  std::string cmd;
  json args;
};
Result<Message> parse_message(std::string_view json_text);

// The shell's answer to a command a page may not call.
std::string refusal(std::string_view cmd);

// Addresses the shell's open command hands to the default application:
// "mailto:", "tel:", "http://" or "https://" followed by a word character.
bool openable_address(std::string_view uri);

}  // namespace nimbrel::bridge
