// Known folders: the XDG base and user directories, with the home folder from
// $HOME or the password database.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/files.h"
#include "platform/linux/linux_desktop.h"

namespace nimbrel {

namespace {

std::optional<std::string> home_folder() {
  // A relative or empty HOME is ignored and the password database is asked instead.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // A user without an entry gives 0 with found left null, so both are tested. The entry's strings
  // live in buffer, so pw_dir is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::string> config_home() {
  // The home folder is looked up only when this variable gives no absolute path.
  if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') return std::string(dir);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/.config";
}

// XDG_<NAME>_DIR from user-dirs.dirs ("$HOME/..." or an absolute path),
// otherwise ~/<fallback>.
std::optional<std::string> user_dir(const char* name, const char* fallback) {
  // Needed for both "$HOME" and the fallback, so without a home folder even an absolute entry in
  // the file is not looked for.
  auto home = home_folder();
  if (!home) return std::nullopt;
  if (auto config = config_home()) {
    // A short text of a few lines: what lies past the bound is not looked at.
    constexpr std::uintmax_t kUserDirsLimit = 64 * 1024;
    // A file that cannot be read counts as empty text, which leads to the fallback.
    auto text = read_file(*config + "/user-dirs.dirs", kUserDirsLimit);
    const std::string key = std::string("XDG_") + name + "_DIR=";
    std::istringstream file(text && *text ? **text : std::string());
    std::string line;
    while (std::getline(file, line)) {
      if (!line.starts_with(key)) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // 5 is the length of "$HOME": with home /home/a, "$HOME/dl" becomes "/home/a/dl". The first
      // line that yields an absolute path wins; others are passed over.
      if (value.starts_with("$HOME")) value = *home + value.substr(5);
      if (!value.empty() && value.front() == '/') return value;
    }
  }
  return *home + "/" + fallback;
}

}  // namespace

std::optional<std::string> linux_known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::roaming_app_data:
      return config_home();
    case KnownFolder::profile:
      return home_folder();
    case KnownFolder::desktop:
      return user_dir("DESKTOP", "Desktop");
    case KnownFolder::documents:
      return user_dir("DOCUMENTS", "Documents");
    case KnownFolder::downloads:
      return user_dir("DOWNLOAD", "Downloads");
    case KnownFolder::temp:
      // Needs no home folder, so this case always has an answer.
      if (const char* dir = std::getenv("TMPDIR"); dir != nullptr && dir[0] == '/') return std::string(dir);
      return std::string("/tmp");
  }
  return std::nullopt;
}

}  // namespace nimbrel
