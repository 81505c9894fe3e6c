#pragma once
// HTTP client over libcurl. Every request has its own easy handle (nothing is
// shared or pooled between requests), its own connect and whole-request time
// limits, redirects off and TLS verification always on (a CA file can be added
// for tests; verification cannot be switched off). A transfer in flight ends
// promptly when its stop token fires.
//
// Failure texts, as people see them:
//   "error sending request for url (<address>)"  no response head arrived
//                                                 (refused, unreachable, TLS,
//                                                 either time limit, cut early)
//   "error decoding response body"               the body broke off, ran out of
//                                                 time, or is not what was asked
//   "builder error"                              the request cannot be built
//
// A body is read whole only up to a limit the caller names: a reply past it
// fails with body_too_large_text(limit) and the rest is never read, and the
// body of a failure is read only as far as its head kept for the error text
// (kFailureHeadBytes), however long or endless the rest is.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/line_reader.h"

namespace nimbrel {

inline constexpr std::string_view kDecodeErrorText = "error decoding response body";
inline constexpr std::string_view kBuilderErrorText = "builder error";
inline constexpr std::string_view kCancelledText = "The request was cancelled.";
// "error sending request for url (<address>)"
std::string send_error_text(std::string_view url);

// How much of a failure's body is kept for its error text.
inline constexpr std::size_t kFailureHeadBytes = 64 * 1024;
// "The reply is larger than <limit>, so reading stopped."
std::string body_too_large_text(std::size_t limit);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct JsonBody {
  std::string text;  // serialised JSON
};
struct FormBody {  // application/x-www-form-urlencoded
  std::vector<std::pair<std::string, std::string>> fields;
};
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;  // must be a valid media type
};
struct MultipartBody {
  std::vector<MultipartPart> parts;
};
struct RawBody {
  std::string bytes;
  std::string content_type;  // empty: no Content-Type header
};
using HttpBody = std::variant<std::monostate, JsonBody, FormBody, MultipartBody, RawBody>;

// Compact JSON; invalid UTF-8 in strings is replaced, never thrown on.
JsonBody json_body(const nlohmann::json& value);
JsonBody json_body(const nlohmann::ordered_json& value);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  HttpBody body;
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  std::optional<std::chrono::milliseconds> total_timeout;    // none: no limit
  std::optional<std::filesystem::path> ca_file;              // extra trust anchor (tests)
};

// The status shown as "<code> <standard reason phrase>".
struct HttpHead {
  std::uint16_t status = 0;
  HttpHeaders headers;  // of the final response head, in order

  bool success() const { return status >= 200 && status <= 299; }
  std::string status_text() const;
  // The last header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse : HttpHead {
  std::string body;

  // The body as text in the charset its Content-Type names (UTF-8 when none or
  // unknown; a byte-order mark wins), undecodable bytes as U+FFFD.
  std::string text() const;
  // The body parsed as JSON, or "error decoding response body".
  Result<nlohmann::json> json() const;
};

// Decodes a body by the charset of a Content-Type value (see HttpResponse::text).
std::string decode_body_text(std::string_view body, std::string_view content_type);

struct Transfer;  // the libcurl handles of one request

// A response whose body is read as it arrives.
// One read of a body with a time limit.
struct BodyRead {
  enum class Kind { data, end, idle };  // idle: nothing arrived within the limit
  Kind kind = Kind::end;
  std::string bytes;
};

class HttpStream {
 public:
  // Sends the request and waits for the response head. `stop` also governs
  // the later reads of the body.
  static Result<HttpStream> open(const HttpRequest& request, std::stop_token stop = {});

  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  const HttpHead& head() const;
  std::uint16_t status() const { return head().status; }
  std::string status_text() const { return head().status_text(); }
  bool success() const { return head().success(); }

  // The next piece of the body as the network delivered it; nullopt at the
  // end. A broken transfer gives "error decoding response body".
  Result<std::optional<std::string>> next_chunk();
  // As next_chunk, waiting at most `limit` for the next piece.
  Result<BodyRead> read_within(std::chrono::milliseconds limit);
  // The rest of the body, at most `limit` bytes: once more arrives, reading
  // stops and the read fails with body_too_large_text(limit).
  Result<std::string> read_all(std::size_t limit);
  // The first `keep` bytes of the rest of the body (all of a shorter one),
  // for an error text; reading stops there.
  Result<std::string> read_head(std::size_t keep = kFailureHeadBytes);

 private:
  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  // Every whole-body read: at most `limit` bytes kept; `over` tells that more
  // arrived, and nothing after it is read.
  struct Bounded {
    std::string bytes;
    bool over = false;
  };
  Result<Bounded> read_bounded(std::size_t limit);
  std::unique_ptr<Transfer> transfer_;
};

// Sends the request and reads the whole body, of at most `body_limit` bytes
// (see HttpStream::read_all).
Result<HttpResponse> send(const HttpRequest& request, std::size_t body_limit, std::stop_token stop = {});

// Reads the body of `stream` line by line (see LineReader): `on_line` gets each
// complete decoded line (a view that lives until it returns) and returns false
// to stop reading. The unterminated tail at the end of the body is dropped.
// A line longer than `max_line` fails the read with kLineTooLongText.
Result<void> for_each_line(HttpStream& stream, const std::function<bool(std::string_view)>& on_line,
                           std::size_t max_line = kMaxLineBytes);

// application/x-www-form-urlencoded: alphanumerics and "*-._" stay, a space
// becomes "+", every other byte "%XX".


// type "/" subtype with optional ";name=value" parameters (RFC 9110 tokens).
bool valid_media_type(std::string_view text);

// `base` without its trailing "/" characters, followed by `path`.
inline std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace nimbrel
