/*
 * Builds the record of system-dependent names and sentences for Windows or Linux. The Windows
 * record is made of constants alone, while the Linux one combines the caller's folders with the
 * row that apps_of picks from a fixed table. The strings are copied into the record, so it
 * outlives the arguments.
 */
#include "platform/platform_facts.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nimbrel {

namespace {

struct DesktopApps {
  std::string_view name;  // as in $XDG_CURRENT_DESKTOP, lower case
  std::string_view file_manager;
  std::string_view text_editor;
  std::string_view minimize_keys;
};

// The applications each desktop installs by default, and its own shortcut
// for minimizing a window.
constexpr std::array kDesktopApps{
    DesktopApps{"gnome", "Files", "Text Editor", "Super+H"},
    DesktopApps{"unity", "Files", "Text Editor", "Super+H"},
    DesktopApps{"budgie", "Files", "Text Editor", "Super+H"},
    DesktopApps{"kde", "Dolphin", "Kate", "Super+PgDown"},
    DesktopApps{"xfce", "Thunar", "Mousepad", "Alt+F9"},
    DesktopApps{"mate", "Caja", "Pluma", "Alt+F9"},
    DesktopApps{"x-cinnamon", "Nemo", "Text Editor", "Super+Down"},
    DesktopApps{"cinnamon", "Nemo", "Text Editor", "Super+Down"},
    DesktopApps{"lxqt", "PCManFM-Qt", "FeatherPad", "Super+Down"},
};
// Its empty name is never compared, since this row stands outside the table.
constexpr DesktopApps kOtherDesktop{"", "the file manager", "Text Editor", "Super+Down"};

// The parameter is unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The reference points at a constant with static lifetime, so callers may keep it.
const DesktopApps& apps_of(std::string_view current_desktop) {
  // The first name the table knows wins ("ubuntu:GNOME" is GNOME).
  while (!current_desktop.empty()) {
    // For "Foo::KDE" the names tried are "foo", then an empty one that matches no row, then "kde".
    // Without a colon, substr takes all that is left.
    const auto colon = current_desktop.find(':');
    const std::string name = lower(current_desktop.substr(0, colon));
    for (const auto& apps : kDesktopApps) {
      // Whole names are compared, so "GNOME-Classic" alone does not match "gnome" and gets the
      // generic row.
      if (apps.name == name) return apps;
    }
    // The last name has been tried. Going on would add 1 to npos, which wraps to 0, so nothing
    // would be removed and the loop would never end.
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  // Also reached when the variable is empty or ends in a colon after unknown names.
  return kOtherDesktop;
}

}  // namespace

PlatformFacts windows_platform_facts() {
  PlatformFacts f;
  f.os = "Windows";
  f.paths = PathStyle::drive_letter;
  f.home = "C:\\Users\\YourName";
  f.documents = "C:\\Users\\YourName\\Documents";
  f.file_manager = "File Explorer";
  f.text_editor = "Notepad";
  f.logo_key = "Windows";
  f.minimize_keys = "Win+Down";
  f.capture_refused = "Windows refused the copy (the screen may be locked)";
  f.pointer_refused = "The pointer could not be moved. An administrator window may be in front.";
  f.download_path = "/downloads/nimbrel-setup.exe";
  return f;
}

PlatformFacts linux_platform_facts(std::string_view home, std::string_view documents,
                                   std::string_view current_desktop) {
  const DesktopApps& apps = apps_of(current_desktop);
  PlatformFacts f;
  f.os = "Linux";
  f.paths = PathStyle::posix;
  // Both folders are taken as given, without a check, so an empty one stays empty in the record.
  f.home = std::string(home);
  f.documents = std::string(documents);
  f.file_manager = std::string(apps.file_manager);
  f.text_editor = std::string(apps.text_editor);
  f.logo_key = "Super";
  f.minimize_keys = std::string(apps.minimize_keys);
  f.capture_refused = "The X server refused to copy the screen (the display may be locked or gone)";
  f.pointer_refused = "The pointer could not be moved. The X server refused the move (the display may be gone).";
  f.download_path = "/downloads/linux";
  return f;
}

}  // namespace nimbrel
