/*
 * Turns a command's JSON arguments into a settings record, and loads or saves that record through
 * the data folder. Reading has two stages: `read_json` checks the value without the user's folders
 * and notes whether the readable roots were missing, then `resolve` fills them in. Saving compares
 * the new record with the stored one to decide whether the agent session must stop, then announces
 * the change.
 */
#include "settings/settings_commands.h"

#include <fmt/format.h>

#include "base/json_reader.h"

namespace nimbrel {

namespace {
constexpr std::string_view kConfigKey = "config";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

AppConfig AppConfigArg::resolve(const FolderLookup& folders) const {
  AppConfig resolved = config;
  if (read_allowed_roots_missing) resolved.read_allowed_roots = default_read_allowed_roots(folders);
  return resolved;
}

Result<void> read_json(const JsonValue& value, AppConfigArg& out) {
  // A parsed argument object keeps one member per key, in key order.
  const JsonValue sorted = from_nlohmann(to_nlohmann(value));
  // No folder lookup exists at this stage, so missing roots are only flagged below and left to
  // `resolve`.
  auto config = read_app_config(sorted, nullptr);
  if (!config) return std::unexpected(std::move(config.error()));
  out.config = std::move(*config);
  // Zero-based place of `read_allowed_roots` in AppConfig's field order; it must move with the
  // field. An array of 25 items ends at index 24 and lacks the roots, one of 26 has them.
  constexpr size_t kRootsPosition = 25;
  out.read_allowed_roots_missing = sorted.is_object() ? sorted.find("read_allowed_roots") == nullptr
                                                      : sorted.items.size() <= kRootsPosition;
  return {};
}

Result<AppConfig> app_config_from_value(const nlohmann::json& args, std::string_view command,
                                        const FolderLookup& folders) {
  const auto member = args.is_object() ? args.find(kConfigKey) : args.end();
  // Arguments that are no object get the same answer as an object without the key.
  if (!args.is_object() || member == args.end()) {
    return fail(invalid_args_text(kConfigKey, command,
                                  fmt::format("command {} missing required key {}", command, kConfigKey)));
  }
  AppConfigArg arg;
  if (auto read = read_json(from_nlohmann(*member), arg); !read) {
    return fail(invalid_args_text(kConfigKey, command, read.error()));
  }
  return arg.resolve(folders);
}

std::string config_bytes_payload_error(std::string_view command) {
  return invalid_args_text(
      kConfigKey, command,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                  kConfigKey));
}

std::string get_config(const DataFolder& data) { return write_app_config_compact(data.load_config()); }

Result<void> save_config_cmd(const nlohmann::json& args, const DataFolder& data, const EmitToAll& emit,
                             const StartAgentStop& stop_agent) {
  auto config = app_config_from_value(args, "save_config_cmd", data.folders());
  if (!config) return std::unexpected(std::move(config.error()));
  // The roots are already resolved here; a true flag would replace them with the default.
  return save_config_cmd(AppConfigArg{std::move(*config), false}, data, emit, stop_agent);
}

Result<void> save_config_cmd(const AppConfigArg& arg, const DataFolder& data, const EmitToAll& emit,
                             const StartAgentStop& stop_agent) {
  const AppConfig config = arg.resolve(data.folders());
  // Must be loaded before the save, or the comparison below would see the new record twice. A
  // failed save returns before the agent is stopped or the event sent.
  const AppConfig old = data.load_config();
  if (auto saved = data.save_config_default(config); !saved) return saved;
  if (agent_settings_differ(old, config) && stop_agent) stop_agent();
  if (emit) emit("config-updated", nlohmann::json{{"default_model", config.default_model}});
  return {};
}

}  // namespace nimbrel
