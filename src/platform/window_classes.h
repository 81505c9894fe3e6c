#pragma once
// Window classes that more than one part of the program recognises, as the
// desktops name them, and the way they are compared.
#include <array>
#include <span>
#include <string_view>

#include "base/text.h"

namespace nimbrel {

// Terminal emulators as X11 names their windows (the class part of WM_CLASS).
inline constexpr std::array<std::string_view, 17> X11_TERMINAL_WINDOW_CLASSES{
    "XTerm",          "UXTerm",  "Gnome-terminal", "org.gnome.Console", "kgx",       "konsole",
    "Alacritty",      "kitty",   "URxvt",          "Xfce4-terminal",    "Tilix",     "Terminator",
    "Lxterminal",     "Mate-terminal", "foot",     "st-256color",       "Terminology"};

// The terminals among them of the xterm family: Control+V is a character for
// the program inside, and the key that pastes in all of them is Shift+Insert,
// from the primary selection. The others paste the clipboard with
// Control+Shift+V.
inline constexpr std::array<std::string_view, 4> X11_XTERM_FAMILY_CLASSES{"XTerm", "UXTerm", "URxvt",
                                                                          "st-256color"};

// Whether `class_name` equals one of `classes`, ignoring ASCII letter case.
inline bool window_class_in(std::string_view class_name, std::span<const std::string_view> classes) {
  for (const auto candidate : classes) {
    if (ascii_iequal(candidate, class_name)) return true;
  }
  return false;
}

}  // namespace nimbrel
