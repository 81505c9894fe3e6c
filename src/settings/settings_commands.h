#pragma once
// Bodies of the two settings commands. The command table reads the call,
// hands these the argument object and what they need from the application,
// and turns the result into the answer.
//
//   get_config        -> the compact record text (raw JSON, fields in field order)
//   save_config_cmd   -> null, or the error text
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "settings/app_config.h"
#include "settings/data_folder.h"

namespace nimbrel {

// Sends an event to every window; its failure is ignored by the callers here.
using EmitToAll = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Starts the detached task that stops the running coding-agent session and
// returns at once.
using StartAgentStop = std::function<void()>;

// A command's `config` argument, checked when the arguments are read and made
// into the record when the body runs (the missing `read_allowed_roots` value
// needs the user's folders). Members are taken in ascending key order, one per
// key, as a parsed argument object holds them.
struct AppConfigArg {
  AppConfig config;                  // `read_allowed_roots` still unset when missing
  bool read_allowed_roots_missing = false;

  AppConfig resolve(const FolderLookup& folders) const;
};
// Reader for the command table: `arg::record<AppConfigArg>("config")`.
Result<void> read_json(const JsonValue& value, AppConfigArg& out);

// The argument-error sentence of the command table.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause);

// Reads the member "config" of a command's argument object as an AppConfig
// (object or positional form); failures come in the argument-error form.
Result<AppConfig> app_config_from_value(const nlohmann::json& args, std::string_view command,
                                        const FolderLookup& folders);
// The answer when a call carried a raw byte payload instead of arguments.
std::string config_bytes_payload_error(std::string_view command);

// `get_config`: the stored record (or the default record) as compact JSON text.
std::string get_config(const DataFolder& data);

// `save_config_cmd`: reads `config`, saves it, stops the coding-agent session
// when one of its settings changed, and announces "config-updated".
Result<void> save_config_cmd(const nlohmann::json& args, const DataFolder& data, const EmitToAll& emit,
                             const StartAgentStop& stop_agent);
// The same after the command table has read the argument.
Result<void> save_config_cmd(const AppConfigArg& config, const DataFolder& data, const EmitToAll& emit,
                             const StartAgentStop& stop_agent);

}  // namespace nimbrel
