#pragma once
// What the model is told about the desktop tools of the enabled categories:
// native function definitions, or the text block that teaches tagged calls.
// Both are pure and build their result afresh on every call.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform_facts.h"

namespace nimbrel {

// One function definition per offered tool (at most eighteen), categories in
// the fixed order Screen, UIControl, Clipboard, FileRead, FileWrite, Browser,
// Shell. Unknown, repeated or differently cased entries are ignored. Paths,
// folders and applications in the descriptions are those of `facts`.
std::vector<nlohmann::json> build_tool_catalogue(const std::vector<std::string>& categories,
                                                 const PlatformFacts& facts);

// The parameters schema the named tool declares ({type, properties,
// required}), for each of the twenty tools, the two that are never offered
// (get_cursor_position, create_dir) included; null for any other name.
nlohmann::json tool_parameters(std::string_view tool);

// `base` followed by the tagged-call instructions, examples and the reference
// lines of the offered tools; a copy of `base` when no category is offered.
// The examples, the path rules and the shortcuts are worded for `facts`.
std::string build_text_tool_list(std::string_view base, const std::vector<std::string>& categories,
                                 const PlatformFacts& facts);

}  // namespace nimbrel
