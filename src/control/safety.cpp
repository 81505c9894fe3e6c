/*
 * Turns key text such as "Ctrl+Shift+T" into a KeyCombo and names the key presses and windows that
 * count as risky. Parsing folds case and aliases into single enum values, so `describe_risky_key`
 * needs one comparison for both "del" and "delete". The two describe functions keep no state and
 * stop nothing themselves: they return a phrase for the risk, or none when no rule here matches.
 */
#include "control/safety.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/window_classes.h"

namespace nimbrel {

namespace {

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through whole.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<KeyModifier> modifier_named(std::string_view name) {
  if (name == "ctrl" || name == "control") return KeyModifier::ctrl;
  if (name == "alt") return KeyModifier::alt;
  if (name == "shift") return KeyModifier::shift;
  if (name == "win" || name == "cmd" || name == "meta" || name == "super" || name == "windows")
    return KeyModifier::win;
  return std::nullopt;
}

std::optional<NamedKey> key_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, NamedKey>, 19> kNames{{
      {"enter", NamedKey::enter},         {"return", NamedKey::enter},      {"esc", NamedKey::escape},
      {"escape", NamedKey::escape},       {"tab", NamedKey::tab},           {"backspace", NamedKey::backspace},
      {"del", NamedKey::del},             {"delete", NamedKey::del},        {"space", NamedKey::space},
      {"up", NamedKey::up},               {"down", NamedKey::down},         {"left", NamedKey::left},
      {"right", NamedKey::right},         {"home", NamedKey::home},         {"end", NamedKey::end},
      {"pageup", NamedKey::page_up},      {"page_up", NamedKey::page_up},   {"pagedown", NamedKey::page_down},
      {"page_down", NamedKey::page_down},
  }};
  for (const auto& [n, key] : kNames)
    if (n == name) return key;
  return std::nullopt;
}

// The one Unicode scalar value of a part, when it has exactly one.
std::optional<char32_t> single_char(std::string_view part) {
  if (part.empty() || count_chars(part) != 1) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(part[0]);
  if (b0 < 0x80) return b0;
  char32_t c = 0;
  std::size_t extra = 0;
  // The lead byte gives the top bits and the number of bytes to follow, each adding six bits. For
  // "é", bytes C3 A9, 3 shifted by six is 192, plus 41 makes 233, which is U+00E9.
  if ((b0 & 0xE0) == 0xC0) c = b0 & 0x1F, extra = 1;
  else if ((b0 & 0xF0) == 0xE0) c = b0 & 0x0F, extra = 2;
  else c = b0 & 0x07, extra = 3;
  for (std::size_t i = 1; i <= extra && i < part.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(part[i]) & 0x3F);
  return c;
}

std::optional<FunctionKey> function_key(std::string_view name) {
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  auto digits = name.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Leading zeros are gone by now, so "f05" is F5. Refusing more than two digits here keeps the
  // sum below from overflowing; "f0" and "f13" fail the range check.
  if (digits.size() > 2) return std::nullopt;
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  if (number < 1 || number > 12) return std::nullopt;
  return FunctionKey{static_cast<std::uint8_t>(number)};
}

std::string unknown_key(std::string_view part) { return fmt::format("`{}` is not a key I know.", part); }

constexpr std::array<std::string_view, 3> kLauncherClasses{
    "com.raycast.macos", "com.apple.spotlight", "com.runningwithcrayons.Alfred"};

constexpr std::array<std::string_view, 16> kTerminalClasses{
    "ConsoleWindowClass",    "CASCADIA_HOSTING_WINDOW_CLASS", "VirtualConsoleClass",
    "mintty",                "PuTTY",                         "com.apple.Terminal",
    "com.googlecode.iterm2", "org.alacritty",                 "io.alacritty",
    "dev.warp.Warp-Stable",  "co.zeit.hyper",                 "org.tabby",
    // WezTerm (both forms), kitty and Ghostty identify their windows by
    // their developers' reverse-domain names.
    "org.wezfurlong.wezterm", "com.github.wez.wezterm",       "net.kovidgoyal.kitty",
    "com.mitchellh.ghostty"};

}  // namespace

bool KeyCombo::has(KeyModifier m) const {
  return std::find(modifiers.begin(), modifiers.end(), m) != modifiers.end();
}

Result<KeyCombo> parse_key_combo(std::string_view text) {
  std::vector<std::string_view> parts;
  // A lone "+" is the plus key itself. Elsewhere it separates, so "ctrl++" yields empty parts and
  // is refused, as is empty text.
  if (text == "+") {
    parts.push_back(text);
  } else {
    std::size_t start = 0;
    while (true) {
      const auto plus = text.find('+', start);
      parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }

  KeyCombo combo;
  for (const auto part : parts) {
    if (part.empty()) return fail(unknown_key(part));
    const auto lower = ascii_lower(part);
    if (const auto m = modifier_named(lower)) {
      // Repeats and aliases collapse: "ctrl+control+c" holds one ctrl.
      if (!combo.has(*m)) combo.modifiers.push_back(*m);
      continue;
    }
    KeyCombo::Key key;
    // The lowered text is used, so "A" becomes the key a without adding shift. A lone "f" is taken
    // as a letter, and longer names such as "f4" fall through to the function keys.
    if (const auto named = key_named(lower)) key = *named;
    else if (const auto c = single_char(lower)) key = *c;
    else if (const auto f = function_key(lower)) key = *f;
    else return fail(unknown_key(part));
    // "a+b" fails here, but modifiers may stand on either side of the key, and modifiers alone are
    // accepted.
    if (combo.has_key()) return fail("Press one key at a time, with any modifiers.");
    combo.key = key;
  }
  if (!combo.has_key() && combo.modifiers.empty()) return fail("No key was given.");
  return combo;
}

// The first match names the risk, so the logo key with Delete is reported as a logo-key shortcut.
// Extra modifiers do not hide one: Ctrl+Alt+F4 still counts as Alt+F4.
std::optional<std::string> describe_risky_key(const KeyCombo& combo, std::string_view logo_key) {
  if (combo.has(KeyModifier::win)) return fmt::format("Press a {}-key shortcut", logo_key);
  if (const auto* named = std::get_if<NamedKey>(&combo.key); named && *named == NamedKey::del)
    return "Press Delete";
  if (const auto* f = std::get_if<FunctionKey>(&combo.key); f && f->number == 4 && combo.has(KeyModifier::alt))
    return "Close a window with Alt+F4";
  return std::nullopt;
}

std::optional<std::string> describe_risky_window(std::string_view class_name, std::string_view title) {
  if (window_class_in(class_name, kLauncherClasses)) return "a search box that starts programs";
  if (window_class_in(class_name, kTerminalClasses) || window_class_in(class_name, X11_TERMINAL_WINDOW_CLASSES)) {
    return "a terminal";
  }
  // These two classes are shared by many other windows, so the title must match exactly as well;
  // for launchers and terminals the class alone decides.
  if (class_name == "Windows.UI.Core.CoreWindow" && (title == "Start" || title == "Search"))
    return "the Start menu search";
  if (class_name == "#32770" && title == "Run") return "the Run box";
  return std::nullopt;
}

}  // namespace nimbrel
