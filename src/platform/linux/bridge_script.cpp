/*
 * Turns values into script text for a page and checks what comes back from it, keeping no state
 * between calls. Outgoing events are serialised one by one, joined into a JSON array and embedded
 * as a quoted string that the page parses; until the page assigns its handler, the injected start
 * script queues them. Incoming messages are parsed without exceptions into a command and an
 * argument object. Address checks rest on one origin match, which the microphone permission also
 * uses.
 */
#include "platform/linux/bridge_script.h"

#include <array>

#include <fmt/core.h>

namespace nimbrel::bridge {

namespace {

// Only the text is folded to lower case, so the prefix must already be lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string page_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return fmt::format("{}/{}", kOrigin, page);
}

std::optional<std::string> app_path(std::string_view uri) {
  if (!starts_with_nocase(uri, kOrigin)) return std::nullopt;
  auto rest = uri.substr(kOrigin.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;  // a port, a user part or a longer host
  const auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

bool is_app_url(std::string_view uri) { return app_path(uri).has_value(); }

std::string script_json(const json& value) {
  // The replace handler matters: by default dump throws on invalid UTF-8.
  const std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  // With ASCII output these three occur only inside string literals.
  for (char c : text) {
    // Inside a string literal the escape reads back as the same character, so the value is
    // unchanged while "</script>" can no longer appear in the text.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string init_script(std::string_view label, bool opaque) {
  // Doubled braces are literal ones for fmt; the two single pairs take the label and the opaque
  // flag. The queue holds 256 events and drops later ones until a function is assigned. Held
  // events are replayed from a timeout, after the assigning code has finished.
  return fmt::format(R"JS((function () {{
  'use strict';
  if (window.top !== window || location.protocol !== 'nimbrel:') return;
  Object.defineProperty(window, '__NIMBREL_LABEL__', {{ value: {}, writable: false, configurable: false, enumerable: true }});
  Object.defineProperty(window, '__NIMBREL_OPAQUE__', {{ value: {}, writable: false, configurable: false, enumerable: true }});
  var queue = [];
  var handler = null;
  function hold(name, payload, target) {{
    if (queue.length < 256) queue.push([name, payload, target]);
  }}
  Object.defineProperty(window, '__nimbrel_event', {{
    configurable: false,
    enumerable: true,
    get: function () {{ return handler || hold; }},
    set: function (fn) {{
      if (typeof fn !== 'function') return;
      handler = fn;
      var held = queue;
      queue = [];
      if (held.length === 0) return;
      setTimeout(function () {{
        for (var i = 0; i < held.length; i++) {{
          try {{ handler.apply(null, held[i]); }} catch (e) {{ console.error('[Bridge] held event failed:', e); }}
        }}
      }}, 0);
    }}
  }});
}})();
)JS",
                     script_json(json(std::string(label))), opaque ? "true" : "false");
}

std::string event_entry(std::string_view event, const json& payload, std::optional<std::string_view> target) {
  json entry = json::array({std::string(event), payload, target ? json(std::string(*target)) : json(nullptr)});
  return entry.dump(-1, ' ', true, json::error_handler_t::replace);
}

// Entries are joined without being parsed, so each must be complete JSON text, as event_entry
// makes it. The joined list is then encoded again as one string, which JSON.parse undoes in the
// page. No entries gives "[]", and the loop does nothing.
std::string events_script(const std::vector<std::string>& entries) {
  std::string list = "[";
  for (const auto& entry : entries) {
    if (list.size() > 1) list += ',';
    list += entry;
  }
  list += ']';
  // A handler that throws does not keep the later events from the page.
  return fmt::format(
      "(function (list) {{ for (var i = 0; i < list.length; i++) {{ var deliver = window.__nimbrel_event; "
      "if (!deliver) return; try {{ deliver(list[i][0], list[i][1], list[i][2]); }} "
      "catch (e) {{ console.error('[Bridge] event failed:', e); }} }} }})(JSON.parse({}));",
      script_json(json(list)));
}

std::string event_script(std::string_view event, const json& payload, std::optional<std::string_view> target) {
  return events_script({event_entry(event, payload, target)});
}

Result<Message> parse_message(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an ordinary failure.
  auto value = json::parse(json_text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail("The command message is not an object.");
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return fail("The command message has no command name.");
  }
  Message out{cmd->get<std::string>(), json::object()};
  auto args = value.find("args");
  if (args != value.end() && !args->is_null()) {
    if (!args->is_object()) return fail("The arguments of a command must be an object.");
    out.args = *args;
  }
  return out;
}

// A request is judged as a whole: microphone and camera together are refused, not reduced to the
// microphone.
bool permission_allowed(const PermissionAsk& ask) {
  return ask.kind == PermissionKind::user_media && ask.audio && !ask.video && !ask.display &&
         is_app_url(ask.page_uri);
}

std::string refusal(std::string_view cmd) { return fmt::format("Command {} is not allowed from this page.", cmd); }

bool openable_address(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  for (auto prefix : kPrefixes) {
    if (uri.starts_with(prefix)) return uri.size() > prefix.size() && word_char(uri[prefix.size()]);
  }
  return false;
}

}  // namespace nimbrel::bridge
