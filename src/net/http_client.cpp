/*
 * Runs HTTP requests over libcurl, with one Transfer behind each stream. build_transfer checks a
 * request and copies it into libcurl handles, HttpStream::open drives it until the final response
 * head is in, and the read methods drive it further for the body. Data moves only while one of
 * these calls is inside pump_until: libcurl's callbacks fill head and pending there, and the
 * readers empty pending. The stop token given to open is watched during every later read too, and
 * its callback wakes a waiting poll from another thread. send and for_each_line are built on these
 * stream reads.
 */
#include "net/http_client.h"

#include "base/text.h"
#include "base/url.h"

#include <curl/curl.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <fmt/format.h>

#include "base/utf8.h"
#include "net/line_reader.h"
#include "net/status.h"

namespace nimbrel {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }


// The loop runs on after a match, so the last of several equal names wins. The view points into
// headers and dies with them.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) found = value;
  }
  return found;
}

bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// Header values must not carry line breaks (they would start new headers).
bool safe_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

void ensure_curl_initialised() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

// The address as people see it: parsed and normalised ("http://h" -> "http://h/").
std::optional<std::string> normalised_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* full = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        (std::string_view(scheme) == "http" || std::string_view(scheme) == "https") &&
        curl_url_get(handle, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
    }
    curl_free(scheme);
    curl_free(full);
  }
  curl_url_cleanup(handle);
  return out;
}

}  // namespace

std::string send_error_text(std::string_view url) { return fmt::format("error sending request for url ({})", url); }

std::string body_too_large_text(std::size_t limit) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  // The largest unit that divides the limit exactly is used, so nothing is rounded: 2097152 gives
  // "2 MiB", 65536 gives "64 KiB" and 1536 gives "1536 bytes".
  const std::string size = limit % kMiB == 0   ? fmt::format("{} MiB", limit / kMiB)
                           : limit % kKiB == 0 ? fmt::format("{} KiB", limit / kKiB)
                                               : fmt::format("{} bytes", limit);
  return fmt::format("The reply is larger than {}, so reading stopped.", size);
}

JsonBody json_body(const nlohmann::json& value) {
  return JsonBody{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// ordered_json keeps keys in the order they were inserted, where the overload above writes them
// sorted.
JsonBody json_body(const nlohmann::ordered_json& value) {
  return JsonBody{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

// Consumes the text from left to right: the essence first, then one parameter per turn of the
// loop. A blank before the first semicolon is refused, since it would belong to the subtype, and
// so is a trailing semicolon with no parameter after it.
bool valid_media_type(std::string_view text) {
  const std::size_t semicolon = text.find(';');
  const std::string_view essence = text.substr(0, semicolon);
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return false;
  }
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      // Looks for the closing quote, stepping over the character after each backslash. In the six
      // characters "a\"b" the escaped quote at index 3 is skipped and the scan ends at index 5.
      // Running past the end means the quote was never closed.
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\') ++i;
      }
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else {
      const std::size_t end = rest.find(';');
      if (!is_token(rest.substr(0, end))) return false;
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';') return false;
  }
  return true;
}

std::string HttpHead::status_text() const { return nimbrel::status_text(status); }

std::optional<std::string_view> HttpHead::header(std::string_view name) const { return find_header(headers, name); }

// Picks the encoding in a fixed order: byte-order mark, charset parameter, then UTF-8. A charset
// the converter library does not know and a failed conversion both fall back to UTF-8 as well.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  auto utf16 = [](std::string_view bytes, bool little) {
    std::u16string units;
    units.reserve(bytes.size() / 2 + 1);
    // Pairs bytes into units: 41 00 gives 0x0041 when little is set and 0x4100 otherwise. An odd
    // last byte is left over and becomes one replacement character below.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(bytes[i]);
      const auto b = static_cast<unsigned char>(bytes[i + 1]);
      units.push_back(static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b)));
    }
    std::string out = utf16_to_utf8_lossy(units);
    if (bytes.size() % 2 != 0) out += "\xEF\xBF\xBD";
    return out;
  };
  if (body.starts_with("\xFF\xFE")) return utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return utf16(body.substr(2), false);

  // charset parameter of the media type
  std::string charset;
  std::string_view rest = content_type;
  for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest.remove_prefix(semi + 1);
    std::string_view param = rest.substr(0, rest.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !ascii_iequal(param.substr(0, eq), "charset")) continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (char c : value) charset += ascii_lower(c);
    break;
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8") {
    return utf8_lossy(body);
  }
  if (charset == "utf-16le" || charset == "utf-16") return utf16(body, true);
  if (charset == "utf-16be") return utf16(body, false);
  // The web's labels for Latin-1 and ASCII all mean windows-1252.
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii" ||
      charset == "l1" || charset == "iso_8859-1" || charset == "cp1252") {
    charset = "windows-1252";
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(charset.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return utf8_lossy(body);
  // Room for two UTF-16 units per input byte plus 16. Should a converter need more, ICU reports an
  // overflow and the body is decoded as UTF-8 instead.
  std::u16string units(body.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), body.data(),
                                       static_cast<int32_t>(body.size()), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return utf8_lossy(body);
  units.resize(static_cast<std::size_t>(length));
  return utf16_to_utf8_lossy(units);
}

std::string HttpResponse::text() const { return decode_body_text(body, header("content-type").value_or("")); }

Result<nlohmann::json> HttpResponse::json() const {
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The raw
  // bytes are parsed, not text(), so the charset in Content-Type plays no part.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return fail(std::string(kDecodeErrorText));
  return value;
}

// ---------------------------------------------------------------------------
// One transfer: a private multi handle drives one easy handle, so the calling
// thread can wait in curl_multi_poll and be woken by a stop request at once.

struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string url;
  // libcurl keeps a pointer to these bytes instead of a copy, so they have to live as long as
  // easy.
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};

  HttpHead head;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string pending;  // body bytes received, not yet handed out

  std::stop_token stop;
  std::unique_ptr<std::stop_callback<std::function<void()>>> wake;

  // The order matters: destroying wake waits for a callback that is running on another thread,
  // easy leaves multi before either is cleaned up, and the form and header list go last because
  // easy refers to them.
  ~Transfer() {
    wake.reset();  // no wake-up may reach the multi handle from now on
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      self->head.headers.clear();  // a new head (after 1xx) replaces the old one
    } else if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim heads such as 100 or 103 do not end the wait; 101 does, since no further HTTP head
      // follows it.
      if (code >= 200 || code == 101) {
        self->head.status = static_cast<std::uint16_t>(code);
        self->head_done = true;
      }
    } else if (line.front() != ' ' && line.front() != '\t') {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->pending.append(data, size * count);
    return size * count;
  }

  // A nonzero result makes libcurl abort, which lets a stop take effect within a single
  // curl_multi_perform call.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // Drives the transfer until `ready()` holds, the transfer ends, or a stop.
  // Returns false on a stop.
  template <class Ready>
  bool pump(Ready ready) {
    return pump_until(ready, std::nullopt) != Pumped::stopped;
  }

  enum class Pumped { ready, stopped, timed_out };

  // As pump, and gives up at `deadline` when one is given.
  template <class Ready>
  Pumped pump_until(Ready ready, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Each round tests for a stop, then readiness, then the deadline, before touching the network.
    // A stop therefore wins over buffered bytes, and buffered bytes are handed out even with the
    // deadline already past. Pumped::ready also comes back when the transfer has finished, so
    // callers check what they really got.
    for (;;) {
      if (stop.stop_requested()) return Pumped::stopped;
      if (ready() || finished) return Pumped::ready;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Pumped::timed_out;
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (stop.stop_requested()) return Pumped::stopped;
      if (ready() || finished) return Pumped::ready;
      int wait_ms = 1000;
      if (deadline) {
        // Rounding up matters near the end: 0.4 ms left becomes 1 ms, where rounding down would
        // give 0 and spin without waiting. The clamp caps 2500 ms at 1000 and turns an expired
        // deadline into 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
      }
      // A wake-up sent just before this call is remembered by libcurl and makes it return at once,
      // so a stop arriving after the test above is not slept through.
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

namespace {

// Copies what it needs, so the caller's request need not outlive this call. Once the Transfer
// exists, each early return frees what was made so far through its destructor.
Result<std::unique_ptr<Transfer>> build_transfer(const HttpRequest& request) {
  ensure_curl_initialised();
  auto url = normalised_url(request.url);
  if (!url || !is_token(request.method)) return fail(std::string(kBuilderErrorText));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !safe_header_value(value)) return fail(std::string(kBuilderErrorText));
  }

  auto t = std::make_unique<Transfer>();
  t->url = *url;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) return fail(std::string(kBuilderErrorText));
  CURL* easy = t->easy;

  // A Content-Type supplied by the caller suppresses the default for JSON, form and raw bodies.
  // Multipart adds none here, because libcurl writes that header itself with the boundary it
  // picks.
  bool has_content_type = find_header(request.headers, "content-type").has_value();
  auto add_header = [&t](const std::string& line) { t->header_list = curl_slist_append(t->header_list, line.c_str()); };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  add_header("Expect:");  // no 100-continue round trip

  bool has_body = true;
  if (const auto* json = std::get_if<JsonBody>(&request.body)) {
    t->request_body = json->text;
    if (!has_content_type) add_header("Content-Type: application/json");
  } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
    t->request_body = form_urlencode(form->fields);
    if (!has_content_type) add_header("Content-Type: application/x-www-form-urlencoded");
  } else if (const auto* raw = std::get_if<RawBody>(&request.body)) {
    t->request_body = raw->bytes;
    if (!has_content_type && !raw->content_type.empty()) {
      if (!safe_header_value(raw->content_type)) return fail(std::string(kBuilderErrorText));
      add_header("Content-Type: " + raw->content_type);
    }
  } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
    t->mime = curl_mime_init(easy);
    for (const auto& part : multipart->parts) {
      if (part.content_type && !valid_media_type(*part.content_type)) return fail(std::string(kBuilderErrorText));
      curl_mimepart* piece = curl_mime_addpart(t->mime);
      curl_mime_name(piece, part.name.c_str());
      curl_mime_data(piece, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(piece, part.file_name->c_str());
      if (part.content_type) curl_mime_type(piece, part.content_type->c_str());
    }
  } else {
    has_body = false;
  }

  curl_easy_setopt(easy, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.connect_timeout) {
    // libcurl reads 0 as its default here and as no limit for the total timeout below, so both
    // raise zero or negative values to 1 ms.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout->count())));
  }
  if (request.total_timeout) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.total_timeout->count())));
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  // The callbacks hold this raw address, which stays valid because the Transfer lives on the heap
  // and only its unique_ptr is moved.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const std::string& method = request.method;
  if (t->mime != nullptr) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t->mime);
  } else if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // Only the method word is replaced: DELETE without a body is set up like a GET and goes out as
  // DELETE, PUT with a body is set up like a POST.
  if (method != "GET" && method != "HEAD" && !(method == "POST" && has_body)) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

}  // namespace

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Move and destruction are defined here because unique_ptr needs the complete Transfer to delete
// it, and the header only declares that type.
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

const HttpHead& HttpStream::head() const { return transfer_->head; }

Result<HttpStream> HttpStream::open(const HttpRequest& request, std::stop_token stop) {
  auto built = build_transfer(request);
  if (!built) return fail(built.error());
  std::unique_ptr<Transfer> t = std::move(*built);
  t->stop = stop;
  CURLM* multi = t->multi;
  // With a stop already requested, the callback runs right here, inside the constructor. It holds
  // the plain multi pointer, which stays valid because Transfer's destructor drops wake first.
  t->wake = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([multi] { curl_multi_wakeup(multi); }));
  if (curl_multi_add_handle(t->multi, t->easy) != CURLM_OK) return fail(std::string(kBuilderErrorText));
  if (!t->pump([&] { return t->head_done; })) return fail(std::string(kCancelledText));
  // pump also returns true when the transfer has ended, so a missing head here means it failed
  // before one arrived.
  if (!t->head_done) return fail(send_error_text(t->url));
  // Body bytes that came along with the head wait in pending for the first read.
  return HttpStream(std::move(t));
}

Result<std::optional<std::string>> HttpStream::next_chunk() {
  Transfer& t = *transfer_;
  if (!t.pump([&] { return !t.pending.empty(); })) return fail(std::string(kCancelledText));
  // Buffered bytes go out before the result is looked at: when a transfer breaks off, the caller
  // gets what had arrived first and the error on the next call. exchange leaves pending empty.
  if (!t.pending.empty()) return std::optional<std::string>(std::exchange(t.pending, {}));
  if (t.result != CURLE_OK) return fail(std::string(kDecodeErrorText));
  return std::optional<std::string>();
}

Result<BodyRead> HttpStream::read_within(std::chrono::milliseconds limit) {
  Transfer& t = *transfer_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  switch (t.pump_until([&] { return !t.pending.empty(); }, deadline)) {
    case Transfer::Pumped::stopped:
      return fail(std::string(kCancelledText));
    case Transfer::Pumped::timed_out:
      // Nothing is lost on idle: the transfer stays open and a later read picks up where it was.
      return BodyRead{BodyRead::Kind::idle, {}};
    case Transfer::Pumped::ready:
      break;
  }
  if (!t.pending.empty()) return BodyRead{BodyRead::Kind::data, std::exchange(t.pending, {})};
  if (t.result != CURLE_OK) return fail(std::string(kDecodeErrorText));
  return BodyRead{BodyRead::Kind::end, {}};
}

Result<HttpStream::Bounded> HttpStream::read_bounded(std::size_t limit) {
  Bounded out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return out;
    const std::string& piece = **chunk;
    // Cannot wrap below zero, because the append keeps the size within limit. With a limit of 10
    // and pieces of 6 and 7 bytes, room is 10, then 4; four more bytes are kept and over is set. A
    // body of exactly 10 bytes leaves over false.
    const std::size_t room = limit - out.bytes.size();
    out.bytes.append(piece, 0, std::min(room, piece.size()));
    if (piece.size() > room) {
      out.over = true;
      return out;
    }
  }
}

Result<std::string> HttpStream::read_all(std::size_t limit) {
  auto read = read_bounded(limit);
  if (!read) return fail(read.error());
  if (read->over) return fail(body_too_large_text(limit));
  return std::move(read->bytes);
}

Result<std::string> HttpStream::read_head(std::size_t keep) {
  auto read = read_bounded(keep);
  if (!read) return fail(read.error());
  return std::move(read->bytes);
}

// An error status such as 404 is still a successful result; failure means that no complete reply
// was read. The stream is local, so returning closes the transfer and abandons unread bytes.
Result<HttpResponse> send(const HttpRequest& request, std::size_t body_limit, std::stop_token stop) {
  auto stream = HttpStream::open(request, stop);
  if (!stream) return fail(stream.error());
  auto body = stream->read_all(body_limit);
  if (!body) return fail(body.error());
  HttpResponse response;
  static_cast<HttpHead&>(response) = stream->head();
  response.body = std::move(*body);
  return response;
}

Result<void> for_each_line(HttpStream& stream, const std::function<bool(std::string_view)>& on_line,
                           std::size_t max_line) {
  LineReader reader(max_line);
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return {};
    reader.feed(**chunk);
    // The lines the reader yields reach on_line before the next read, and before too_long can fail
    // this one.
    while (auto line = reader.next_line()) {
      // Stopping by the callback is a normal end, not an error.
      if (!on_line(*line)) return {};
    }
    if (reader.too_long()) return fail(std::string(kLineTooLongText));
  }
}

}  // namespace nimbrel
