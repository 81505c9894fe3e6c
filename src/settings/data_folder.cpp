#include "settings/data_folder.h"

#include <cerrno>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "base/utf8.h"

namespace nimbrel {

std::filesystem::path config_dir(const FolderLookup& folders) {
  std::optional<std::string> roaming;
  if (folders) {
    // The system is asked a second time before falling back to the current folder.
    roaming = folders(KnownFolder::roaming_app_data);
    if (!roaming || roaming->empty()) roaming = folders(KnownFolder::roaming_app_data);
  }
  std::filesystem::path base = (roaming && !roaming->empty()) ? std::filesystem::path(*roaming)
                                                             : std::filesystem::path(".");
  return base / "nimbrel";
}

Result<void> save_config(const std::filesystem::path& path, const AppConfig& config) {
  if (path.has_parent_path()) {
    if (auto r = create_private_dir(path.parent_path()); !r) return r;
  }
  // A record past the read bound would not read back: it is not written.
  const std::string text = write_app_config_pretty(config);
  if (text.size() > kConfigFileLimit) return fail(os_error_text(EFBIG));
  return write_file_atomic(path, text);
}

AppConfig config_from_file_text(std::string_view text, const FolderLookup& folders) {
  auto tree = parse_json(text, app_config_shape());
  auto read = tree ? read_app_config(*tree, folders) : Result<AppConfig>(std::unexpected(std::string()));
  if (!read) return default_app_config(folders);  // its provider is "managed" already
  // Files written before the coding agents existed have no "agent" member;
  // their provider goes back to the managed service.
  if (!(tree->is_object() && tree->find("agent") != nullptr)) read->provider = "managed";
  return std::move(*read);
}

std::string api_key_for_provider(const AppConfig& config) {
  if (config.provider == "anthropic") return config.anthropic_api_key;
  if (config.provider == "openai") return config.openai_api_key;
  if (config.provider == "groq") return config.groq_api_key;
  return {};
}

AppConfig DataFolder::load_config() const {
  std::string text;
  if (auto bytes = read_file(config_path(), kConfigFileLimit); bytes && *bytes && utf8_valid(**bytes)) {
    text = std::move(**bytes);
  }
  return config_from_file_text(text, folders_);
}

Result<void> DataFolder::save_config_default(const AppConfig& config) const {
  const std::filesystem::path path = config_path();
  auto bytes = read_file(path, kConfigFileLimit);
  const bool readable =
      bytes && (!*bytes || (utf8_valid(**bytes) && deserialize_app_config(**bytes, folders_).has_value()));
  if (!readable) {
    if (auto aside = move_aside(path); !aside) return std::unexpected(std::move(aside.error()));
  }
  return save_config(path, config);
}

void DataFolder::tidy_at_start() const {
  const std::filesystem::path folder = dir();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(folder, ec);
  if (ec || !std::filesystem::is_directory(status)) return;
  if ((status.permissions() & std::filesystem::perms::mask) != std::filesystem::perms::owner_all) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".config.json.tmp-") || name.starts_with(".history.json.tmp-")) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

bool DataFolder::check_welcome_version(std::string_view version) const {
  const std::filesystem::path folder = dir();
  const std::filesystem::path path = folder / "welcome_version";
  if (auto bytes = read_file(path); bytes && *bytes && utf8_valid(**bytes)) {
    if (trim(**bytes) == version) return false;
  }
  // A failed write only means the welcome is shown again at the next start.
  if (create_private_dir(folder)) (void)write_file_atomic(path, version);
  return true;
}

}  // namespace nimbrel
