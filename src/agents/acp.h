#pragma once
// The client end of the Agent Client Protocol link to one agent process:
// JSON-RPC 2.0, one compact JSON object per line, over the child's standard
// input and output. Two reader threads drain the child's output (into an
// unbounded queue of parsed values) and error output (the last 20 lines), so
// the agent never blocks on a full pipe.
//
// One owner uses a connection from one thread at a time: at most one request
// waits for its reply, and whatever else arrives meanwhile is handled on the
// spot (permission requests answered "cancelled", other requests answered
// "Method not found", notifications and stray replies dropped).
//
//   auto acp = spawn_acp_adapter(start, launch.program, launch.args, launch.env, home);
//   auto init = acp_request(*acp, "initialize", params, std::chrono::seconds(90));
//   kill_agent_process(std::move(*acp));
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/children.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

namespace nimbrel {

// The failure of every agent operation: a lower-case clause about the agent,
// or the agent's own JSON-RPC error.
struct AgentError {
  enum class Kind { message, rpc };
  Kind kind = Kind::message;
  std::string text;
  std::int64_t code = 0;  // rpc only

  static AgentError message(std::string text) { return {Kind::message, std::move(text), 0}; }
  static AgentError rpc(std::string text, std::int64_t code) { return {Kind::rpc, std::move(text), code}; }
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

template <class T>
using AgentResult = std::expected<T, AgentError>;

inline constexpr std::size_t kStderrTailLines = 20;
inline constexpr std::chrono::seconds kAgentStopGrace{2};

namespace detail {
struct AcpIncoming;
struct AcpStderrTail;
}  // namespace detail

class AcpConnection {
 public:
  AcpConnection(AcpConnection&&) noexcept;
  AcpConnection& operator=(AcpConnection&&) noexcept;
  AcpConnection(const AcpConnection&) = delete;
  AcpConnection& operator=(const AcpConnection&) = delete;
  // Dropping a connection without `kill_agent_process` ends the agent at once.
  ~AcpConnection();

  std::uint64_t last_id() const { return last_id_; }
  std::uint32_t pid() const;
  // Ends the agent's whole process tree at once when called, from any
  // thread, also after the connection is gone; does nothing without a process.
  std::function<void()> tree_end() const;
  // The error-output lines kept, oldest first.
  std::vector<std::string> stderr_tail() const;

 private:
  AcpConnection() = default;
  void release();

  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<detail::AcpIncoming> incoming_;
  std::shared_ptr<detail::AcpStderrTail> stderr_tail_;
  std::uint64_t last_id_ = 0;

  friend struct AcpAccess;  // the operations below
};

// Starts `program` with `args` (never through a shell), its three standard
// streams piped, `env` added to the inherited environment and then
// NoDefaultCurrentDirectoryInExePath=1, in `working_dir` when given (the
// user's home folder). Fails with "could not start it: {}" or "could not
// connect to its input and output".
AgentResult<AcpConnection> spawn_acp_adapter(const ChildStarter& start, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& env,
                                             std::optional<std::string> working_dir);

// One compact line with sorted keys; a failed write is `describe_agent_exit`.
AgentResult<void> acp_write_message(AcpConnection& connection, const nlohmann::json& message);
// Writes the request with the next id (1, 2, ...) and answers that id.
AgentResult<std::uint64_t> acp_send_request(AcpConnection& connection, std::string_view method,
                                            nlohmann::json params);
AgentResult<void> acp_send_response(AcpConnection& connection, const nlohmann::json& id, nlohmann::json result);
// Sends a request and waits for its reply at most `limit` after the write:
// the reply's `result` (null when absent), its error as `rpc_error_text`, or
// "it did not answer `{method}` within {seconds} seconds".
AgentResult<nlohmann::json> acp_request(AcpConnection& connection, std::string_view method, nlohmann::json params,
                                        std::chrono::duration<double> limit);
// The wait inside `acp_request`, up to `deadline` (time_point::max(): none).
// A passed deadline fails with an empty message text; acp_request words it.
AgentResult<nlohmann::json> await_acp_reply(AcpConnection& connection, std::uint64_t id,
                                            std::chrono::steady_clock::time_point deadline);

// What a prompt turn waits for; the sources not set are not watched.
struct AgentEventSources {
  OneshotReceiver<bool>* permission = nullptr;  // the outstanding permission answer
  WatchReceiver<bool>* cancel = nullptr;        // the turn's cancel signal
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct AgentEvent {
  enum class Kind { incoming_message, incoming_ended, permission_answer, cancel_requested, deadline_passed };
  Kind kind = Kind::incoming_ended;
  nlohmann::json message;  // incoming_message
  bool approved = false;   // permission_answer (a dropped answer is no)
};

// Waits for the first ready source; ready sources are tried from a random
// start, so none has a fixed priority. A source that did not win keeps its
// value.
AgentEvent next_agent_event(AcpConnection& connection, AgentEventSources& sources);

// "it stopped. Last message: {newest non-blank error line, 300 characters}"
// or "it stopped unexpectedly".
AgentError describe_agent_exit(const AcpConnection& connection);
// The error member of a reply as an Rpc error ("unknown error", "{}: {}").
AgentError rpc_error_text(const nlohmann::json& error);

// Closes the agent's input, gives it 2 s to end, then ends its whole process
// tree; returns when it is gone. Never fails.
void kill_agent_process(AcpConnection connection);

// The classification of an incoming message by its members.
bool acp_is_request(const nlohmann::json& message);
bool acp_is_notification(const nlohmann::json& message);
// True when `message` is a reply whose id is the non-negative integer `id`.
bool acp_reply_matches(const nlohmann::json& message, std::uint64_t id);

}  // namespace nimbrel
