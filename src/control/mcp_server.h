#pragma once
// The screen-tools MCP server's protocol layer: one JSON-RPC 2.0 message in,
// the reply to send (or none) out. It knows no transport and keeps no state
// between messages; the relayed line connection and the HTTP endpoint parse
// the incoming text, call `handle_mcp_request` and write what it returns.
// Every tool call whose required arguments are present and of their declared
// types is carried out by the run's action engine, whose answer goes back
// unchanged as the tool result; any other is answered with the error that
// names the faulty argument. Objects are generic JSON values, so a
// reply is written with its keys in ascending byte order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "control/outcome.h"

namespace nimbrel {

// Carries out one screen-tool call of the run: the action engine bound to the
// run's desktop and `EngineContext`. It may block for minutes (pauses,
// questions to the user); unknown names and values out of range are its
// business.
using ScreenToolEngine = std::function<ActionOutcome(std::string_view name, const nlohmann::json& arguments)>;

// Answered to `initialize` when the client names no version of its own.
inline constexpr std::string_view kDefaultMcpProtocolVersion = "2025-06-18";

// What a JSON-RPC message is, "jsonrpc":"2.0" and params (when present) an
// object or an array being required of each: a request (an object with a
// string `method` and a usable `id`), a notification (a string `method`, no
// `id` member), a response (no `method`; an `id` and a `result` or an
// `error`), or none of these. A request whose id is null, a fraction, beyond
// 64 bits or no string or number is invalid.
enum class McpMessageKind { request, notification, response, invalid };
McpMessageKind mcp_message_kind(const nlohmann::json& message);

// Whether `id` can be answered under: a string or an integer, as MCP has them.
bool mcp_usable_id(const nlohmann::json& id);

// Answers `ping`, `initialize`, `tools/list` and `tools/call`; any other
// method gets the error -32601 "Method not found", and one of these four
// with params that are no object -32602 "Invalid params". An invalid message
// that carries a usable `id` gets the error -32600 "Invalid Request" with that
// id, so that its sender is not left waiting. Notifications, responses and
// invalid messages without such an id get no reply (the transports answer the
// last with `mcp_unaddressed_error`), and nothing of them is carried out. Blocks only inside the engine during
// `tools/call`.
std::optional<nlohmann::json> handle_mcp_request(const ScreenToolEngine& engine, const nlohmann::json& message);

// The error reply {"error":{"code":code,"message":text},"id":id,"jsonrpc":"2.0"}.
nlohmann::json mcp_error_reply(const nlohmann::json& id, int code, std::string_view text);
inline constexpr int kMcpParseError = -32700;
inline constexpr int kMcpInvalidRequest = -32600;
inline constexpr int kMcpInvalidParams = -32602;
inline constexpr std::string_view kMcpParseErrorText = "Parse error";
inline constexpr std::string_view kMcpInvalidRequestText = "Invalid Request";
inline constexpr std::string_view kMcpInvalidParamsText = "Invalid params";

inline constexpr std::string_view kBatchRefusedText = "Batches are not supported.";

// The error, with id null, for a message that cannot be answered under an id
// of its own: a text that is no JSON value (`message` none, -32700), a batch
// (-32600 "Batches are not supported."), or an invalid message without a
// usable `id` (-32600), as one whose id is null or of another type. None for a message `handle_mcp_request` takes.
std::optional<nlohmann::json> mcp_unaddressed_error(const std::optional<nlohmann::json>& message);

// The one JSON value of a message text, white space around it allowed; none
// for anything else (a blank text, broken JSON, two values, invalid UTF-8,
// nesting deeper than 127 levels). An object naming a member twice is read as
// the empty object.
std::optional<nlohmann::json> parse_mcp_message(std::string_view text);

// A reply as compact JSON text: no white space between tokens.
std::string mcp_reply_text(const nlohmann::json& reply);

// Whether a presented run access token is exactly the run's: same length,
// same bytes. The time taken does not depend on where the bytes differ.
bool run_token_matches(std::string_view presented, std::string_view token);

}  // namespace nimbrel
