#pragma once
// One request against an agent (on the fake desktop) that writes `output`
// and ends. Whatever the bytes, the connection must answer a value or an
// AgentError, answer every call of the agent with one line, and not crash.
#include <string>

#include "agents/acp.h"
#include "platform/fake/fake_desktop.h"

namespace nimbrel::test {

inline AgentResult<nlohmann::json> probe_acp_framing(const std::string& output) {
  OpLog log;
  FakeDesktop desktop(log);
  desktop.script_child("agent", {output, "", 0, std::nullopt});
  auto acp = spawn_acp_adapter(child_starter_from(desktop), "agent", {}, {}, std::nullopt);
  if (!acp) return std::unexpected(acp.error());
  auto reply = acp_request(*acp, "initialize", nlohmann::json::object(), std::chrono::seconds(90));
  kill_agent_process(std::move(*acp));
  return reply;
}

}  // namespace nimbrel::test
