#pragma once
// The one way into the desktop tool bodies: a tool name and the model's
// arguments in, a ToolOutcome out. The name is matched whole, byte for byte;
// the dispatcher applies no policy, emits nothing and never fails: a name that
// matches no tool and every failure of a body come back inside the outcome.
//
// The tools live in one table of {name, body} entries (tool_dispatcher.cpp);
// a new tool is one more line there.
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/tool_args.h"

namespace nimbrel {

// A tool body: reads its own arguments (tool_args.h) and answers an object or
// a failure text.
using ToolBody = ToolAnswer (*)(ToolEnv& env, const nlohmann::json& args);

struct ToolEntry {
  std::string_view name;
  ToolBody body;
};

// Every tool the agent loop can run, in catalogue order.
std::span<const ToolEntry> tool_table();

// Runs the named tool of `tools`. `duration_ms` is the whole milliseconds
// (fraction dropped) of env.clock's elapsed time from the start of the
// dispatch to the body's answer, its waits included. A name that matches no
// entry fails with "Unknown tool: {}".
ToolOutcome dispatch_tool(ToolEnv& env, std::span<const ToolEntry> tools, std::string_view name,
                          const nlohmann::json& args);

// dispatch_tool over tool_table().
ToolOutcome execute_tool(ToolEnv& env, std::string_view name, const nlohmann::json& args);

}  // namespace nimbrel
