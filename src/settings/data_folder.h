#pragma once
// The per-user data folder and the settings file in it.
//
// The folder is `nimbrel` inside the roaming application-data folder
// ($XDG_CONFIG_HOME or ~/.config on Linux), or inside the current folder when
// the system cannot name one. It is created 0700, and every file in it 0600,
// by the first writer that needs it. Settings are never cached: every user
// calls `load_config` when it needs a setting.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "settings/app_config.h"
#include "settings/folders.h"

namespace nimbrel {

// The read bound of config.json (a real record is about 1 KB): a larger file
// does not read, and `save_config` refuses a record whose text would pass it.
inline constexpr std::size_t kConfigFileLimit = std::size_t{1} << 20;

// The data folder's path; computed afresh on every call, creates nothing.
std::filesystem::path config_dir(const FolderLookup& folders);

// Writes the record's pretty form to `path` atomically (temporary file, sync,
// rename), creating the parent folders first. Errors are the system's text
// ("File too large (os error 27)" past the read bound).
Result<void> save_config(const std::filesystem::path& path, const AppConfig& config);

// The settings record of `text` read as config.json is read: the default
// record when it does not read, and the provider migration of old files.
struct ConfigFileRead {
  AppConfig config;
  // Why a text gave no record (the reader's failure, with the top-level field
  // it lies in when the failure names a place); empty when it gave one.
  std::string problem;
  // The provider a record without "agent" named before it became "managed";
  // empty when nothing was changed.
  std::string migrated_provider;
};
ConfigFileRead config_from_file_text(std::string_view text, const FolderLookup& folders);

// The API key that belongs to the record's provider, or an empty text.
std::string api_key_for_provider(const AppConfig& config);

// The data folder of the current user, with the operations on its files.
class DataFolder {
 public:
  explicit DataFolder(FolderLookup folders) : folders_(std::move(folders)) {}

  const FolderLookup& folders() const { return folders_; }
  std::filesystem::path dir() const { return config_dir(folders_); }
  std::filesystem::path config_path() const { return dir() / "config.json"; }

  // The stored record, or the default record; never fails. A file that is
  // there but gives no record, or whose provider the migration of old files
  // changes, is reported in one log line naming the file and why.
  AppConfig load_config() const;
  // `save_config` on config.json in the data folder. A config.json that is
  // there but does not read as a record is first moved aside to
  // config.json.bad (or config.json.bad.1, … when that name is taken; an
  // earlier one is never replaced), so that what was written by hand is kept;
  // when that fails, nothing is written.
  Result<void> save_config_default(const AppConfig& config) const;
  // At start: an existing data folder open to others is made 0700, and the
  // temporary files that interrupted rewrites of config.json and
  // history.json left behind are removed. Failures are ignored.
  void tidy_at_start() const;
  // True when the welcome of `version` has not been shown yet; records it.
  bool check_welcome_version(std::string_view version) const;

 private:
  FolderLookup folders_;
};

}  // namespace nimbrel
