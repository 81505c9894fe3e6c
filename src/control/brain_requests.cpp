/*
 * Sends one turn of the conversation over HTTP and turns the answer into text plus whole tool
 * calls. `request_brain_turn` builds the HTTP request once and hands it to `attempt`, which opens
 * the stream, reads the body within a limit and decodes it. A 2xx body goes on to
 * `parse_brain_reply`; another final status becomes an error sentence. The parser cuts the body
 * into JSON events, appends their content and feeds tool call pieces to a `CallMerger` that lives
 * for that one parse, so no state passes from one reply to the next.
 */
#include "control/brain_requests.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "core/user_texts.h"
#include "net/http_client.h"
#include "providers/provider_errors.h"
#include "providers/reply_ending.h"

namespace nimbrel {

namespace {

using json = nlohmann::json;

constexpr std::uint16_t kRateLimited = 429;
// Used as the status of an error object found inside a body, because `parse_brain_reply` is given
// no HTTP status to report.
constexpr std::uint16_t kBadGateway = 502;
constexpr std::string_view kDataPrefix = "data:";

// The member `key` of an object, or null for a missing key or a non-object.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The pointer leads into `value` and is valid only as long as that is. A member of another type,
// such as `"content": null`, counts as missing.
const std::string* string_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// The body's lines: split at LF, a CR before the LF not counted.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto lf = body.find('\n');
    // Without a further LF, `lf` is npos and `substr` takes the rest, so the last line is kept
    // even when empty: "a\r\nb" gives "a" and "b", and "a\n" gives "a" and "".
    std::string_view line = body.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) return lines;
    body.remove_prefix(lf + 1);
  }
}

// Bad JSON gives a discarded value instead of an exception, so each caller has to test
// `is_discarded()` before using the result.
json parse_or_discarded(std::string_view text) { return json::parse(text, nullptr, /*allow_exceptions=*/false); }

// Every "data:" line that holds JSON in event-stream form, or the whole body
// as one document; `streamed` tells which.
std::vector<json> reply_events(std::string_view body, bool& streamed) {
  const auto lines = body_lines(body);
  streamed = false;
  // One such line anywhere settles the form for the whole body. A JSON document cannot contain
  // one, since its strings hold no raw line breaks.
  for (const auto line : lines) {
    if (line.starts_with(kDataPrefix)) {
      streamed = true;
      break;
    }
  }
  std::vector<json> events;
  if (!streamed) {
    json whole = parse_or_discarded(body);
    if (!whole.is_discarded()) events.push_back(std::move(whole));
    return events;
  }
  for (const auto line : lines) {
    if (!line.starts_with(kDataPrefix)) continue;
    // Each line is parsed by itself. A closing `[DONE]` is not JSON, so it is dropped here without
    // a special case.
    json event = parse_or_discarded(trim(line.substr(kDataPrefix.size())));
    if (!event.is_discarded()) events.push_back(std::move(event));
  }
  return events;
}

// `index` when it is a non-negative integer written without fraction or
// exponent (the parser keeps such numbers unsigned).
std::optional<std::uint64_t> piece_index(const json& piece) {
  const json* index = member(piece, "index");
  if (index == nullptr || !index->is_number_unsigned()) return std::nullopt;
  return index->get<std::uint64_t>();
}

// Merges the streamed pieces of tool calls: each piece continues the newest
// call with its key unless it carries a different id.
class CallMerger {
 public:
  void add(const json& pieces) {
    // The fallback key for pieces without a usable index. It restarts at 0 with each event, so
    // lone pieces without an index in successive events all get key 0 and continue the same call.
    std::uint64_t position = 0;
    for (const auto& piece : pieces) add_piece(piece, position++);
  }

  // Empties the merger, hence the `&&`. Missing ids are filled in only now because, until the last
  // piece has arrived, a later one could still bring the real id.
  std::vector<BrainToolCall> finish() && {
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].id.empty()) calls_[i].id = fmt::format("call_{}_{}", uuid_v4_simple(), i);
    }
    return std::move(calls_);
  }

 private:
  // Pieces with index 0 carrying id "a" and `{"x"`, then no id and `:1}`, become one call with
  // arguments `{"x":1}`. A further piece with index 0 and id "b" opens a second call, and later
  // pieces under key 0 then go to that one.
  void add_piece(const json& piece, std::uint64_t position) {
    const std::string* id_member = string_member(piece, "id");
    const std::string id = id_member != nullptr ? *id_member : std::string();
    const std::uint64_t key = piece_index(piece).value_or(position);

    BrainToolCall* call = newest_with_key(key);
    // Only two ids that are both present and different split a call. A piece without an id
    // continues the call, and a call still without one takes over the id of the piece.
    if (call != nullptr && !id.empty() && !call->id.empty() && call->id != id) call = nullptr;
    if (call == nullptr) {
      calls_.emplace_back();
      keys_.push_back(key);
      call = &calls_.back();
    }
    if (!id.empty()) call->id = id;

    const json* function = member(piece, "function");
    if (function == nullptr) return;
    // The first non-empty name stays, while arguments arrive in fragments and are appended in
    // order of arrival.
    if (call->name.empty()) {
      if (const std::string* name = string_member(*function, "name")) call->name = *name;
    }
    if (const std::string* arguments = string_member(*function, "arguments")) call->arguments += *arguments;
  }

  BrainToolCall* newest_with_key(std::uint64_t key) {
    // Searches backwards because a key can occur more than once and the newest call must win. The
    // test comes before the decrement, so the unsigned index ends the loop at 0 without wrapping
    // into use.
    for (std::size_t i = keys_.size(); i-- > 0;) {
      if (keys_[i] == key) return &calls_[i];
    }
    return nullptr;
  }

  std::vector<BrainToolCall> calls_;
  std::vector<std::uint64_t> keys_;  // beside calls_: the key each call's pieces arrive under
};

// With the replace handler, invalid UTF-8 becomes replacement characters; the default handler
// would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpRequest http_request(const BrainRequest& request, const BrainTurnLimits& limits) {
  HttpRequest http;
  http.method = "POST";
  http.url = request.endpoint;
  http.headers.emplace_back("Authorization", "Bearer " + request.token);
  http.body = json_body(request.body);
  http.connect_timeout = limits.connect_timeout;
  http.total_timeout = limits.total_timeout;
  http.ca_file = limits.ca_file;
  return http;
}

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // decoded text
};

// The whole body, read piece by piece so that a reply past `max_bytes`
// stops being read (with kReplyTooLargeText) instead of taking any amount of
// memory.
Result<std::string> bounded_body(HttpStream& stream, std::size_t max_bytes) {
  const auto next = body_pieces(stream);
  std::string raw;
  for (;;) {
    auto piece = next();
    if (!piece) return fail(std::move(piece.error()));
    if (piece->kind != BodyRead::Kind::data) return raw;
    // `raw` never grows past `max_bytes`, so this subtraction cannot wrap, whereas adding the
    // sizes could. With a limit of 10 and 7 bytes held, a piece of 3 is accepted and one of 4
    // fails.
    if (piece->bytes.size() > max_bytes - raw.size()) return fail(std::string(kReplyTooLargeText));
    raw += piece->bytes;
  }
}

// One attempt: the status and the whole body as text.
Result<Answer> attempt(const HttpRequest& http, const std::stop_token& stop, std::size_t max_bytes) {
  auto stream = HttpStream::open(http, stop);
  if (!stream) {
    // These two texts pass through unchanged, so the caller can still tell a cancellation apart;
    // other failures to open share one sentence.
    if (stream.error() == kCancelledText || stream.error() == kBuilderErrorText) return fail(stream.error());
    return fail(std::string(kServiceUnreachableText));
  }
  const std::string content_type(stream->head().header("content-type").value_or(""));
  // A failure keeps only the head of its body for the error text.
  auto raw = stream->success() ? bounded_body(*stream, max_bytes) : stream->read_head();
  if (!raw) {
    if (raw.error() == kCancelledText || raw.error() == kReplyTooLargeText) return fail(raw.error());
    return fail(std::string(kReplyCutOffText));
  }
  return Answer{stream->status(), decode_body_text(*raw, content_type)};
}

}  // namespace

// An empty conversation still gives a `messages` array. The body asks for one tool call at a time,
// yet the parser accepts several.
BrainRequest build_brain_request(const BuiltInDriver& credential, const std::vector<json>& conversation,
                                 const json& tools) {
  json body = json::object();
  body["messages"] = json(conversation);
  body["tools"] = tools;
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = false;
  body["stream"] = true;
  return BrainRequest{credential.endpoint, credential.token, std::move(body)};
}

Result<BrainReply> request_brain_turn(const BrainRequest& request, Clock& clock, const BrainTurnLimits& limits,
                                      std::stop_token stop) {
  const HttpRequest http = http_request(request, limits);
  // Runs at most twice, since `continue` is reached only on the first attempt. A second 429 falls
  // through to the service error below, and a transport failure returns at once without a retry.
  for (int attempt_number = 1;; ++attempt_number) {
    auto answer = attempt(http, stop, limits.max_reply_bytes);
    if (!answer) return fail(std::move(answer.error()));
    if (answer->status == kRateLimited && attempt_number == 1) {
      // A false result means the wait was cut short by `stop`, so no second request is sent.
      if (!clock.sleep_for(limits.retry_delay, stop)) return fail(std::string(kCancelledText));
      continue;
    }
    if (answer->status >= 200 && answer->status <= 299) return parse_brain_reply(answer->body);
    return fail(service_error_message(answer->status, answer->body));
  }
}

Result<BrainReply> parse_brain_reply(std::string_view body) {
  bool streamed = false;
  const std::vector<json> events = reply_events(body, streamed);
  // Fails only if nothing in the body was readable JSON. Readable events without any content give
  // an empty reply, which is a success.
  if (events.empty()) return fail(std::string(kBrainUnreadable));

  BrainReply reply;
  CallMerger calls;
  for (const auto& event : events) {
    const json* error = member(event, "error");
    // An error in a later event also discards the text and calls gathered so far. A null `error`
    // counts as none.
    if (error != nullptr && !error->is_null()) return fail(service_error_message(kBadGateway, compact(event)));

    const json* choices = member(event, "choices");
    // Events without a choice, such as a closing one that only reports usage, are skipped rather
    // than treated as errors.
    if (choices == nullptr || !choices->is_array() || choices->empty()) continue;
    // Streamed events carry increments in `delta`, a whole document carries `message`. Both have
    // the same members, so one loop serves both forms; only the first choice is read.
    const json* part = member(choices->front(), streamed ? "delta" : "message");
    if (part == nullptr) continue;
    if (const std::string* content = string_member(*part, "content")) reply.text += *content;
    const json* pieces = member(*part, "tool_calls");
    if (pieces != nullptr && pieces->is_array()) calls.add(*pieces);
  }
  reply.tool_calls = std::move(calls).finish();
  return reply;
}

}  // namespace nimbrel
