#pragma once
// Window classes that more than one part of the program recognises, as the
// desktops name them, and the way they are compared.
#include <array>
#include <span>
#include <string_view>

namespace nimbrel {

// Terminal emulators as X11 names their windows (the class part of WM_CLASS).
inline constexpr std::array<std::string_view, 17> X11_TERMINAL_WINDOW_CLASSES{
    "XTerm",          "UXTerm",  "Gnome-terminal", "org.gnome.Console", "kgx",       "konsole",
    "Alacritty",      "kitty",   "URxvt",          "Xfce4-terminal",    "Tilix",     "Terminator",
    "Lxterminal",     "Mate-terminal", "foot",     "st-256color",       "Terminology"};

// Whether `class_name` equals one of `classes`, ignoring ASCII letter case
// (same length, A-Z folded to a-z byte by byte).
inline bool window_class_in(std::string_view class_name, std::span<const std::string_view> classes) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto candidate : classes) {
    if (candidate.size() != class_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; same && i < candidate.size(); ++i) same = fold(candidate[i]) == fold(class_name[i]);
    if (same) return true;
  }
  return false;
}

}  // namespace nimbrel
