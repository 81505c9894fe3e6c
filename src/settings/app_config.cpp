/*
 * Builds default settings and converts them to and from JSON. Reading parses the text against a
 * shape, then fills a record field by field with a default for each optional key; writing builds
 * an ordered JSON object and renders it compact or indented. The field list is repeated in the
 * reader, the shape and the writer, so a new setting has to be added to all three or it will not
 * survive a save and reload.
 */
#include "settings/app_config.h"

#include "base/json_writer.h"
#include "settings/service_address.h"

namespace nimbrel {

// Serves both a fresh config and a stored record that lacks the key, so a change here also alters
// what such records load as.
std::vector<std::string> default_allowed_tool_categories() {
  return {"Screen", "Clipboard", "FileRead", "FileWrite", "Browser", "Shell", "UIControl"};
}

// Yields one root, the profile folder, or an empty list when there is no lookup function, the
// lookup finds nothing, or the path is empty. No other folder is substituted.
std::vector<std::string> default_read_allowed_roots(const FolderLookup& folders) {
  if (!folders) return {};
  auto profile = folders(KnownFolder::profile);
  if (!profile || profile->empty()) return {};
  return {std::move(*profile)};
}

// Sets just the values that are computed by functions; everything else keeps the member
// initializers of AppConfig. The reader uses the same functions for missing keys, so a fresh
// config and a sparse stored one agree on these four fields.
AppConfig default_app_config(const FolderLookup& folders) {
  AppConfig config;
  config.allowed_tool_categories = default_allowed_tool_categories();
  config.read_allowed_roots = default_read_allowed_roots(folders);
  config.managed_endpoint = std::string(builtin_fallback_api_base());
  config.remote = default_remote_hermes();
  return config;
}

Result<AppConfig> read_app_config(const JsonValue& value, const FolderLookup& folders) {
  // Missing-key values come from a fresh default record; the required fields
  // are declared without one.
  const AppConfig missing;
  // Filled in place and returned only on success, so a caller never sees a half-read record.
  AppConfig c;
  RecordReader r("AppConfig");
  // Ten fields have no default and must be present: the default and vision models, the system
  // prompt, and the seven numbers from reversal_threshold to overlay_height. For the rest, a
  // default taken from `missing` follows the member initializers, while a literal such as true for
  // enable_tools is fixed here and does not change with them. The lambda for read_allowed_roots
  // holds `folders` by reference, which stays valid because the reader is local and runs before
  // this function returns.
  r.field("provider", c.provider, missing.provider)
      .field("ollama_base_url", c.ollama_base_url, missing.ollama_base_url)
      .field("openai_api_key", c.openai_api_key, std::string())
      .field("groq_api_key", c.groq_api_key, std::string())
      .field("anthropic_api_key", c.anthropic_api_key, std::string())
      .field("default_model", c.default_model)
      .field("vision_model", c.vision_model)
      .field("stt_model", c.stt_model, std::string())
      .field("system_prompt", c.system_prompt)
      .field("reversal_threshold", c.reversal_threshold)
      .field("window_ms", c.window_ms)
      .field("min_displacement", c.min_displacement)
      .field("cooldown_ms", c.cooldown_ms)
      .field("capture_radius", c.capture_radius)
      .field("overlay_width", c.overlay_width)
      .field("overlay_height", c.overlay_height)
      .field("enable_tools", c.enable_tools, true)
      .field("allowed_tool_categories", c.allowed_tool_categories, [] { return default_allowed_tool_categories(); })
      .field("always_ask_before_ui_control", c.always_ask_before_ui_control, false)
      .field("max_tool_iterations", c.max_tool_iterations, missing.max_tool_iterations)
      .field("auto_dismiss_short_responses", c.auto_dismiss_short_responses, true)
      .field("auto_dismiss_word_threshold", c.auto_dismiss_word_threshold, missing.auto_dismiss_word_threshold)
      .field("auto_dismiss_delay_ms", c.auto_dismiss_delay_ms, missing.auto_dismiss_delay_ms)
      .field("quick_actions_enabled", c.quick_actions_enabled, true)
      .field("history_max_entries", c.history_max_entries, missing.history_max_entries)
      .field("read_allowed_roots", c.read_allowed_roots, [&folders] { return default_read_allowed_roots(folders); })
      .field("clean_responses", c.clean_responses, false)
      .field("managed_endpoint", c.managed_endpoint, [] { return std::string(builtin_fallback_api_base()); })
      .field("agent", c.agent, missing.agent)
      .field("agent_folder", c.agent_folder, std::string())
      .field("hermes_remote", c.hermes_remote, false)
      .field("remote", c.remote, [] { return default_remote_hermes(); })
      .field("agent_models", c.agent_models, std::map<std::string, std::string>());
  if (auto ok = r.read(value); !ok) return std::unexpected(std::move(ok.error()));
  return c;
}

// Describes the expected JSON so that parsing can use it before any field is read. The trailing
// true marks a required key, and those marks must match the fields that read_app_config declares
// without a default: if a default is added there, the mark has to go here.
JsonShape app_config_shape() {
  using K = JsonShape::Kind;
  const JsonShape text = JsonShape::of(K::text);
  const JsonShape integer = JsonShape::of(K::integer);
  const JsonShape boolean = JsonShape::of(K::boolean);
  // No key of the nested record is marked required, unlike several at the top level.
  const JsonShape remote = JsonShape::record({{"host", text},
                                              {"port", integer},
                                              {"user", text},
                                              {"key_path", text},
                                              {"command", text},
                                              {"folder", text}});
  // Field order and required fields as read_app_config declares them.
  return JsonShape::record({{"provider", text},
                            {"ollama_base_url", text},
                            {"openai_api_key", text},
                            {"groq_api_key", text},
                            {"anthropic_api_key", text},
                            {"default_model", text, true},
                            {"vision_model", text, true},
                            {"stt_model", text},
                            {"system_prompt", text, true},
                            {"reversal_threshold", integer, true},
                            {"window_ms", integer, true},
                            {"min_displacement", integer, true},
                            {"cooldown_ms", integer, true},
                            {"capture_radius", integer, true},
                            {"overlay_width", integer, true},
                            {"overlay_height", integer, true},
                            {"enable_tools", boolean},
                            {"allowed_tool_categories", JsonShape::list(text)},
                            {"always_ask_before_ui_control", boolean},
                            {"max_tool_iterations", integer},
                            {"auto_dismiss_short_responses", boolean},
                            {"auto_dismiss_word_threshold", integer},
                            {"auto_dismiss_delay_ms", integer},
                            {"quick_actions_enabled", boolean},
                            {"history_max_entries", integer},
                            {"read_allowed_roots", JsonShape::list(text)},
                            {"clean_responses", boolean},
                            {"managed_endpoint", text},
                            {"agent", text},
                            {"agent_folder", text},
                            {"hermes_remote", boolean},
                            {"remote", remote},
                            {"agent_models", JsonShape::map(text)}});
}

// Two stages can fail, the parse and the field reading, and the first error is passed on
// unchanged. The folder lookup matters only for a record without read_allowed_roots.
Result<AppConfig> deserialize_app_config(std::string_view text, const FolderLookup& folders) {
  auto tree = parse_json(text, app_config_shape());
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_app_config(*tree, folders);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output. Every field is written, even when it equals its default, so later changes to
// defaults do not affect a config that was saved in full.
nlohmann::ordered_json app_config_to_json(const AppConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = c.provider;
  j["ollama_base_url"] = c.ollama_base_url;
  j["openai_api_key"] = c.openai_api_key;
  j["groq_api_key"] = c.groq_api_key;
  j["anthropic_api_key"] = c.anthropic_api_key;
  j["default_model"] = c.default_model;
  j["vision_model"] = c.vision_model;
  j["stt_model"] = c.stt_model;
  j["system_prompt"] = c.system_prompt;
  // This cast and the similar ones below give the number a fixed 64-bit unsigned type, whatever
  // the width of the member.
  j["reversal_threshold"] = static_cast<std::uint64_t>(c.reversal_threshold);
  j["window_ms"] = c.window_ms;
  j["min_displacement"] = c.min_displacement;
  j["cooldown_ms"] = c.cooldown_ms;
  j["capture_radius"] = c.capture_radius;
  j["overlay_width"] = c.overlay_width;
  j["overlay_height"] = c.overlay_height;
  j["enable_tools"] = c.enable_tools;
  // The array is created before the loop so that an empty list is written as []. Without it the
  // key would be absent, and the next read would replace the empty list with all seven default
  // categories.
  j["allowed_tool_categories"] = nlohmann::ordered_json::array();
  for (const auto& s : c.allowed_tool_categories) j["allowed_tool_categories"].push_back(s);
  j["always_ask_before_ui_control"] = c.always_ask_before_ui_control;
  j["max_tool_iterations"] = static_cast<std::uint64_t>(c.max_tool_iterations);
  j["auto_dismiss_short_responses"] = c.auto_dismiss_short_responses;
  j["auto_dismiss_word_threshold"] = static_cast<std::uint64_t>(c.auto_dismiss_word_threshold);
  j["auto_dismiss_delay_ms"] = c.auto_dismiss_delay_ms;
  j["quick_actions_enabled"] = c.quick_actions_enabled;
  j["history_max_entries"] = static_cast<std::uint64_t>(c.history_max_entries);
  // Created first for the same reason: a missing key would come back as the profile folder,
  // granting a root that the saved list did not contain.
  j["read_allowed_roots"] = nlohmann::ordered_json::array();
  for (const auto& s : c.read_allowed_roots) j["read_allowed_roots"].push_back(s);
  j["clean_responses"] = c.clean_responses;
  j["managed_endpoint"] = c.managed_endpoint;
  j["agent"] = c.agent;
  j["agent_folder"] = c.agent_folder;
  j["hermes_remote"] = c.hermes_remote;
  j["remote"] = remote_hermes_to_json(c.remote);
  // std::map already iterates in ascending byte order of the keys.
  j["agent_models"] = nlohmann::ordered_json::object();
  // With no entries the loop does nothing and the key stays an empty object, which reads back as
  // an empty map.
  for (const auto& [agent, model] : c.agent_models) j["agent_models"][agent] = model;
  return j;
}

std::string write_app_config_compact(const AppConfig& config) {
  return to_json_text(app_config_to_json(config), false);
}

std::string write_app_config_pretty(const AppConfig& config) {
  return to_json_text(app_config_to_json(config), true);
}

// Compares just the five agent-related fields. A change of agent_folder gives true, while a change
// of provider or default_model alone gives false. A new agent setting has to be added here, or
// changing it will go unnoticed by callers.
bool agent_settings_differ(const AppConfig& a, const AppConfig& b) {
  return a.agent != b.agent || a.agent_folder != b.agent_folder || a.hermes_remote != b.hermes_remote ||
         a.remote != b.remote || a.agent_models != b.agent_models;
}

}  // namespace nimbrel
