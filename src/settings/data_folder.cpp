#include "settings/data_folder.h"

#include <cerrno>
#include <cstdio>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/log.h"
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

namespace {

bool pos_before(JsonPos a, JsonPos b) { return a.line < b.line || (a.line == b.line && a.column < b.column); }

// The top-level member of `tree` whose value holds the place that a reader's
// failure text names (" at line L column C" at its end), if any.
const JsonMember* member_at(const JsonValue& tree, std::string_view failure) {
  const auto at = failure.rfind(" at line ");
  if (at == std::string_view::npos) return nullptr;
  JsonPos pos;
  if (std::sscanf(std::string(failure.substr(at)).c_str(), " at line %u column %u", &pos.line, &pos.column) != 2) {
    return nullptr;
  }
  for (const JsonMember& member : tree.members) {
    if (!pos_before(pos, member.value.start) && !pos_before(member.value.end, pos)) return &member;
  }
  return nullptr;
}

}  // namespace

ConfigFileRead config_from_file_text(std::string_view text, const FolderLookup& folders) {
  ConfigFileRead out;
  auto tree = parse_json(text, app_config_shape());
  auto read = tree ? read_app_config(*tree, folders) : Result<AppConfig>(std::unexpected(tree.error()));
  if (read) {
    out.config = std::move(*read);
  } else {
    out.config = default_app_config(folders);
    const JsonMember* member = tree && tree->is_object() ? member_at(*tree, read.error()) : nullptr;
    out.problem = member ? fmt::format("field `{}`: {}", member->key, read.error()) : read.error();
  }
  // Files written before the coding agents existed have no "agent" member;
  // their provider goes back to the managed service.
  if (tree && !(tree->is_object() && tree->find("agent") != nullptr)) {
    if (read && out.config.provider != "managed") out.migrated_provider = out.config.provider;
    out.config.provider = "managed";
  }
  return out;
}

std::string api_key_for_provider(const AppConfig& config) {
  if (config.provider == "anthropic") return config.anthropic_api_key;
  if (config.provider == "openai") return config.openai_api_key;
  if (config.provider == "groq") return config.groq_api_key;
  return {};
}

AppConfig DataFolder::load_config() const {
  const std::filesystem::path path = config_path();
  auto bytes = read_file(path, kConfigFileLimit);
  std::string text;
  if (bytes && *bytes && utf8_valid(**bytes)) text = std::move(**bytes);
  ConfigFileRead read = config_from_file_text(text, folders_);
  // A file that is there but gives no record is said so, once a read: the
  // program then runs on the default record, which a user who edited the file
  // by hand would not otherwise notice.
  std::string problem;
  if (!bytes) {
    problem = bytes.error();
  } else if (*bytes && !utf8_valid(**bytes)) {
    problem = "its bytes are not UTF-8 text";
  } else if (*bytes) {
    problem = std::move(read.problem);
  }
  if (!problem.empty()) {
    log_line("settings", "{} cannot be read as a settings record ({}); the default settings are used",
             path.string(), problem);
  } else if (!read.migrated_provider.empty()) {
    log_line("settings", "{} has no \"agent\" field, so its provider \"{}\" is taken as \"managed\"",
             path.string(), read.migrated_provider);
  }
  return std::move(read.config);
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
  // The file holds a version text; anything longer is no version of ours.
  constexpr std::uintmax_t kVersionFileLimit = 4096;
  if (auto bytes = read_file(path, kVersionFileLimit); bytes && *bytes && utf8_valid(**bytes)) {
    if (trim(**bytes) == version) return false;
  }
  // A failed write only means the welcome is shown again at the next start.
  if (create_private_dir(folder)) (void)write_file_atomic(path, version);
  return true;
}

}  // namespace nimbrel
