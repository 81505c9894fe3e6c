#pragma once
// One tool call recognised in a model reply, whichever protocol carried it.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel {

struct ToolCall {
  std::string name;               // the tool's name, exactly as the model wrote it
  std::string preamble;           // text before a tagged call, trimmed; empty for native calls
  std::optional<std::string> id;  // only for native function calls
  nlohmann::json args;            // any JSON value, passed on unchanged

  bool operator==(const ToolCall&) const = default;
};

// Why a call did not run. `arguments` is the sentence that names the required
// argument the call lacks or has of the wrong type; nothing when the policy
// blocked the call or the user did not approve it.
struct CallRefused {
  std::optional<std::string> arguments;
  bool operator==(const CallRefused&) const = default;
};

// What became of a call: the tool's result text when it ran.
using CallOutcome = std::expected<std::string, CallRefused>;

}  // namespace nimbrel
