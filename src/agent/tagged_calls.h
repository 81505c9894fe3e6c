#pragma once
// Reading a tool call that a model wrote as text: a JSON object with `tool`
// and `args`, normally between "<tool_call>" and "</tool_call>", possibly in a
// code fence, possibly without tags, with lone backslashes (Windows paths) or
// cut off before its closing brackets.
//
// These functions read untrusted model text: any byte sequence is accepted,
// nothing throws, and finding nothing is an ordinary answer.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_call.h"

namespace nimbrel {

// The first tagged block of the reply; falls back to `parse_tool_call` when
// the tags are missing or their content is no call object.
std::optional<ToolCall> extract_tool_call_blocks(std::string_view reply);

// The first bare JSON object anywhere in the reply whose `tool` member is a
// non-empty text.
std::optional<ToolCall> parse_tool_call(std::string_view reply);

// The text without a surrounding Markdown code fence, trimmed; a view into `text`.
std::string_view strip_code_fence(std::string_view text);

// Strict parse, then lone-backslash repair, then closing of brackets left open.
std::optional<nlohmann::json> extract_json_object(std::string_view text);

// White_Space trimming that tolerates ill-formed UTF-8 (such bytes are never
// white space and are never read past the end of the text).
std::string_view trim_lenient(std::string_view text);

}  // namespace nimbrel
