#pragma once
// The one check of a tool call's arguments against the parameters its tool
// declares: a JSON Schema object {"type": "object", "properties": {...},
// "required": [...]}, as the tools are offered to the model. Every required
// parameter must be present; every parameter given (an optional one sent as
// null counts as left out) must be of its declared JSON type and, where the
// schema lists the allowed values (of the value, or of a list's items), one
// of them, so that a value the tool cannot use never silently becomes its
// default. Keys the schema does not name are the tool's own business.
//
// Types: "string", "integer" (a number written without fraction or exponent
// that fits a signed 64-bit integer), "number", "boolean", "array", "object".
// Arguments that are not an object hold no parameter.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbrel {

// Nothing when the call may go on; otherwise the sentence for the model that
// names the first faulty parameter, the required ones first in the declared
// order:
// "click_at needs an integer y", "scroll needs direction to be up, down, left
// or right".
std::optional<std::string> argument_fault(std::string_view tool, const nlohmann::json& parameters,
                                          const nlohmann::json& args);

}  // namespace nimbrel
