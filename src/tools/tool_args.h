#pragma once
// What every desktop tool body shares: the answer type, the dispatcher's
// outcome, the environment the bodies run in, and the lenient readers that
// take arguments out of the JSON value the model wrote.
//
// Reading rules: a value that is not an object has no keys; a key of the wrong
// JSON kind counts as absent (a required text then fails with its own text,
// everything else takes its default).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "runtime/clock.h"

namespace nimbrel {

class Runtime;
class RunningCommands;

// A body's answer: a JSON object on success, a failure text otherwise.
using ToolAnswer = std::expected<nlohmann::json, std::string>;

// The dispatcher's answer for one tool. `result` is always an object; on
// failure it is {"error": text}.
struct ToolOutcome {
  bool success = false;
  nlohmann::json result = nlohmann::json::object();
  std::uint64_t duration_ms = 0;
};

// Where the bodies do their work. `runtime` may be null: blocking work then
// runs on the calling thread. `commands`, when given, holds the shell
// commands still running, for the program's exit to end.
struct ToolEnv {
  Desktop& desktop;
  Clock& clock;
  Runtime* runtime = nullptr;
  RunningCommands* commands = nullptr;
};

// Required text: the string's text, or `missing` (e.g. "missing path").
std::expected<std::string, std::string> required_text_arg(const nlohmann::json& args, std::string_view key,
                                                          std::string_view missing);
// Text with a default.
std::string text_arg(const nlohmann::json& args, std::string_view key, std::string_view fallback);
// Optional text.
std::optional<std::string> optional_text_arg(const nlohmann::json& args, std::string_view key);
// Integer: a JSON integer that fits signed 64 bits; anything else (a string,
// a number with a fraction or exponent such as 512.0 or 1e3, a value above
// INT64_MAX) gives `fallback`.
std::int64_t integer_arg(const nlohmann::json& args, std::string_view key, std::int64_t fallback);
// A coordinate: the integer narrowed to its low 32 bits.
std::int32_t coordinate_arg(const nlohmann::json& args, std::string_view key);
// List of texts: the string elements of an array, in order; others skipped.
std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key);

}  // namespace nimbrel
