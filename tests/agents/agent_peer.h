#pragma once
// What the agent-session tests share: real agents (the scripted SDK agent in
// peer/scripted.mjs under node, and small shell agents for exact wire
// shapes), the log of what an agent received, and a recorder of events.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/acp.h"
#include "agents/agent_table.h"
#include "agents/permissions.h"
#include "agents/session.h"
#include "platform/linux/linux_desktop.h"

namespace nimbrel {

inline void PrintTo(const AgentError& e, std::ostream* os) {
  *os << (e.kind == AgentError::Kind::rpc ? "rpc(" : "message(") << '"' << e.text << "\", " << e.code << ')';
}

}  // namespace nimbrel

namespace nimbrel::testing {

using nlohmann::json;

inline AgentSpawner real_spawner() {
  return AgentSpawner{[](const ChildSpec& spec) { return start_linux_child(spec); }, std::nullopt};
}

inline std::string node_path() {
  auto node = find_agent_executable("node", {});
  return node ? *node : std::string("/usr/bin/node");
}

inline bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Sets (or unsets) an environment variable for one test and restores it.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder of its own for one test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("agent_sessions_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole of `file` (empty when it cannot be read).
inline std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits up to 30 s for `file` to appear; fails the test when it does not.
inline void wait_for_file(const std::filesystem::path& file) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
}

// Every request and notification the scripted agent received, in order.
inline std::vector<json> read_agent_log(const std::filesystem::path& file) {
  std::vector<json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  return lines;
}

inline std::vector<std::string> methods_of(const std::vector<json>& log) {
  std::vector<std::string> methods;
  for (const auto& entry : log) methods.push_back(entry["method"].get<std::string>());
  return methods;
}

// The `params` of every `method` request in `log`, in order.
inline std::vector<json> params_of(const std::vector<json>& log, const std::string& method) {
  std::vector<json> out;
  for (const auto& entry : log) {
    if (entry["method"] == method) out.push_back(entry["params"]);
  }
  return out;
}

// The scripted SDK agent with `config` (its log goes to `log`).
inline AgentLaunch scripted_launch(const std::filesystem::path& log, json config = json::object(),
                                   std::vector<std::string> preferred_modes = {"default"}) {
  const std::string script = NIMBREL_SCRIPTED_PEER;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(script).parent_path() / "node_modules" /
                                      "@agentclientprotocol"))
      << "run scripts/setup (npm ci in tests/agents/peer)";
  config["log"] = log.string();
  AgentLaunch launch;
  launch.display_name = "Codex";
  launch.program = node_path();
  launch.args = {script, config.dump()};
  launch.preferred_modes = std::move(preferred_modes);
  launch.sign_in_hint = "Open Settings and choose Sign in.";
  return launch;
}

// A shell agent: `script` runs under /bin/sh -c.
inline AgentLaunch shell_launch(const std::string& script) {
  AgentLaunch launch;
  launch.display_name = "Codex";
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  launch.preferred_modes = {"default"};
  return launch;
}

// A prompt text that the scripted agent runs as its script.
inline std::string script(json steps) { return steps.dump(); }

// Steps of such a script: text, a session update about a tool call, and a
// permission request offering allow once and reject once.
inline const json kOnce = {{{"optionId", "yes"}, {"name", "Allow"}, {"kind", "allow_once"}},
                           {{"optionId", "no"}, {"name", "Deny"}, {"kind", "reject_once"}}};
inline json say(std::string text) { return {{"say", std::move(text)}}; }
inline json tool_call(std::string kind, std::string id, json members) {
  members["sessionUpdate"] = kind;
  members["toolCallId"] = id;
  return {{"update", members}};
}
inline json ask(json call) { return {{"ask", {{"toolCall", std::move(call)}, {"options", kOnce}}}}; }

// The events a turn sent, in order; tests can wait for one to arrive.
class EventLog {
 public:
  AgentEmitter emitter() {
    return [this](std::string_view event, const json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
      changed_.notify_all();
    };
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) out.push_back(name);
    return out;
  }
  // The payload of the `nth` (0-based) event called `name`; fails the test
  // when it does not come (a stuck test, not a timing check).
  json wait_for(const std::string& name, std::size_t nth = 0) const {
    std::unique_lock lock(mutex_);
    json found;
    const bool came = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::size_t seen = 0;
      for (const auto& [event, payload] : events_) {
        if (event == name && seen++ == nth) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(came) << "no " << name << " #" << nth;
    return found;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace nimbrel::testing
