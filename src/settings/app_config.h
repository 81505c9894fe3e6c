#pragma once
// The settings record: 33 fields in a fixed order, their JSON form, the values
// that missing keys take, the default record, the strict readers and the two
// writers (compact for the settings window, pretty for config.json).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"
#include "settings/folders.h"
#include "settings/remote_hermes.h"

namespace nimbrel {

struct AppConfig {
  std::string provider = "managed";
  std::string ollama_base_url = "http://localhost:11434";
  std::string openai_api_key;
  std::string groq_api_key;
  std::string anthropic_api_key;
  std::string default_model = "llama3.2";
  std::string vision_model;
  std::string stt_model;
  std::string system_prompt = "You are a helpful AI assistant. Be concise and direct.";
  std::size_t reversal_threshold = 3;
  std::uint64_t window_ms = 600;
  std::int32_t min_displacement = 30;
  std::uint64_t cooldown_ms = 2000;
  std::uint32_t capture_radius = 350;
  std::uint32_t overlay_width = 440;
  std::uint32_t overlay_height = 520;
  bool enable_tools = true;
  std::vector<std::string> allowed_tool_categories;
  bool always_ask_before_ui_control = false;
  std::size_t max_tool_iterations = 10;
  bool auto_dismiss_short_responses = true;
  std::size_t auto_dismiss_word_threshold = 40;
  std::uint64_t auto_dismiss_delay_ms = 5000;
  bool quick_actions_enabled = true;
  std::size_t history_max_entries = 50;
  std::vector<std::string> read_allowed_roots;
  bool clean_responses = false;
  std::string managed_endpoint;
  std::string agent = "builtin";
  std::string agent_folder;
  bool hermes_remote = false;
  RemoteHermes remote;
  std::map<std::string, std::string> agent_models;

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The seven tool categories, in order.
std::vector<std::string> default_allowed_tool_categories();
// The user's profile (home) folder as the one readable root, or nothing.
std::vector<std::string> default_read_allowed_roots(const FolderLookup& folders);

// The record that replaces a missing or unreadable settings file.
AppConfig default_app_config(const FolderLookup& folders);

// Reads a parsed value: object form, or positional form for an array.
Result<AppConfig> read_app_config(const JsonValue& value, const FolderLookup& folders);
// What `read_app_config` can use of a value: parsing a text with it keeps no
// tree of what the record cannot hold.
JsonShape app_config_shape();
// Reads a text holding exactly one JSON value (blanks around it allowed).
Result<AppConfig> deserialize_app_config(std::string_view text, const FolderLookup& folders);

// The record as JSON with its fields in field order.
nlohmann::ordered_json app_config_to_json(const AppConfig& config);
// No white space anywhere: the answer of `get_config`.
std::string write_app_config_compact(const AppConfig& config);
// Two-space indented layout of config.json, no final line end.
std::string write_app_config_pretty(const AppConfig& config);

// True when the settings that shape the coding-agent session differ.
bool agent_settings_differ(const AppConfig& a, const AppConfig& b);

}  // namespace nimbrel
