#pragma once
// What the texts the models and the user read say about the system the
// program runs on: its name, how its file paths look, an example folder that
// exists for this user, the desktop's file manager and text editor, the name
// of the logo key, and a few sentences only the backend can word. Each
// backend answers with its own; the core builds its texts from them.
#include <string>
#include <string_view>

namespace nimbrel {

enum class PathStyle {
  drive_letter,  // C:\Users\... (backslashes or forward slashes)
  posix,         // absolute paths from /, `~` not expanded by the tools
};

struct PlatformFacts {
  std::string os;             // "Windows", "Linux"
  PathStyle paths = PathStyle::drive_letter;
  std::string home;           // the user's home folder, as a path the tools take
  std::string documents;      // the user's documents folder, ditto
  std::string file_manager;   // the application that shows folders
  std::string text_editor;    // a plain text editor, as its windows are titled
  std::string logo_key;       // the key with the system's logo: "Windows", "Super"
  std::string minimize_keys;  // the shortcut that minimizes the focused window
  // The sentence for a screen copy the system would not make.
  std::string capture_refused;
  // The sentence for a pointer move the system would not make.
  std::string pointer_refused;
  // The path, on the update site, of the page to download the program from.
  std::string download_path;

  bool operator==(const PlatformFacts&) const = default;
};

// The facts of the Windows program (the fake desktop's default).
PlatformFacts windows_platform_facts();

// The facts of a Linux desktop: `home` and `documents` as the backend found
// them, the file manager, editor and minimize shortcut of the desktop named
// by `current_desktop` ($XDG_CURRENT_DESKTOP, colon-separated names), or
// generic ones for a desktop not in the table.
PlatformFacts linux_platform_facts(std::string_view home, std::string_view documents,
                                   std::string_view current_desktop);

}  // namespace nimbrel
