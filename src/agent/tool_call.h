#pragma once
// One tool call recognised in a model reply, whichever protocol carried it.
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

}  // namespace nimbrel
