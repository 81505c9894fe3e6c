/*
 * Drives transcribe_audio and transcribe against a loopback stub along two roads: a multipart
 * upload for groq and openai, and a JSON request for the managed service. transcribe_audio takes
 * base64, checks sign-in, decodes, and takes its config from the deps. transcribe takes raw bytes
 * and a config argument, so tests that call it leave the config in the deps empty. parse_form
 * takes an upload apart again, so the parts can be compared byte for byte.
 */
#include "providers/transcription.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "net/http_client.h"
#include "providers/agent_turn_request.h"
#include "providers/provider_errors.h"
#include "stub_server.h"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StubReply;
using testing::StubRequest;
using testing::StubServer;

// A recording with bytes that a careless form encoder would damage.
const std::string kAudio = std::string("\x1a\x45\xdf\xa3\r\n--\0\xff", 10) + "tail";

TEST(SpeechMime, FormatsAndExtensionsFollowTheirTables) {
  struct Case {
    const char* mime;
    const char* format;
    const char* extension;
  };
  // Types are matched by the text they contain, with case: AUDIO/WEBM falls through to wav, and
  // video/webm+mp4 counts as webm because that is found ahead of mp4. The extension table is
  // shorter than the format table, so ogg, flac, aac and mp3 recordings all get the extension wav.
  const Case cases[] = {
      {"audio/webm", "webm", "webm"},
      {"audio/webm;codecs=opus", "webm", "webm"},
      {"audio/mp4", "m4a", "m4a"},
      {"audio/x-m4a", "m4a", "m4a"},
      {"audio/ogg; codecs=opus", "ogg", "wav"},
      {"audio/flac", "flac", "wav"},
      {"audio/aac", "aac", "wav"},
      {"audio/mp3", "mp3", "wav"},
      {"audio/mpeg", "mp3", "wav"},
      {"AUDIO/WEBM", "wav", "wav"},
      {"video/webm+mp4", "webm", "webm"},
      {"", "wav", "wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speech_format_for_mime(c.mime), c.format) << c.mime;
    EXPECT_EQ(upload_extension_for_mime(c.mime), c.extension) << c.mime;
  }
}

// ---- multipart reading on the stub's side ------------------------------------

struct FormPart {
  std::string disposition;
  // Empty when the part has no such header, which differs from a header with an empty value.
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body by the boundary its Content-Type names.
std::vector<FormPart> parse_form(const StubRequest& request) {
  const std::string type(request.header("content-type").value_or(""));
  const auto at = type.find("boundary=");
  // Wrong types and malformed bodies give an empty list instead of an error, so callers must check
  // the number of parts before indexing.
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return {};
  // The 9 is the length of "boundary=". Everything after it is taken, so this relies on the
  // boundary being the last parameter and unquoted.
  const std::string delimiter = "--" + type.substr(at + 9);
  const std::string& body = request.body;
  std::vector<FormPart> parts;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                     // CRLF after the delimiter
    const auto head_end = body.find("\r\n\r\n", pos);
    // The line break and the full delimiter must both match, so the line break and two dashes
    // inside kAudio do not end the part. If no head end was found, the search starts at npos and
    // fails too, which the next line catches.
    const auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    FormPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      // The head excludes its final line break, so for the last header eol is npos and substr
      // takes all that remains.
      std::string_view line = head.substr(0, eol);
      if (line.starts_with("Content-Disposition: ")) part.disposition = std::string(line.substr(21));
      if (line.starts_with("Content-Type: ")) part.content_type = std::string(line.substr(14));
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    }
    // The 4 skips the blank line after the headers. The copy goes by length, so a zero byte in the
    // recording does not shorten it.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the line break and lands on the delimiter, where the loop expects to start.
    pos = next + 2;
  }
  return parts;
}

// Gives deps for a signed-in user with the token acc, all hosts leading to one base. The config is
// copied into the lambda, and a test may replace any member before its call.
TranscriptionDeps deps_for(const std::string& base, AppConfig config) {
  TranscriptionDeps deps;
  deps.is_signed_in = [] { return true; };
  deps.access_token = [] { return Result<std::string>("acc"); };
  deps.load_config = [config] { return config; };
  deps.addresses.groq = base;
  deps.addresses.openai = base;
  deps.addresses.anthropic = base;
  deps.addresses.service_api = base + "/api";
  return deps;
}

// Both vendor keys are set and differ, so the authorization header shows which one was used.
AppConfig with_provider(std::string provider, std::string stt_model = "") {
  AppConfig config;
  config.provider = std::move(provider);
  config.stt_model = std::move(stt_model);
  config.groq_api_key = "gk";
  config.openai_api_key = "ok";
  return config;
}

TEST(TranscribeMultipart, UploadsTheFormFieldsInOrder) {
  // The spaces and line break around the text must be gone from the result.
  auto stub = StubServer::start(StubReply::full(200, {{"Content-Type", "text/plain"}}, "  hello there \n"));
  struct Case {
    const char* provider;
    const char* stt_model;
    const char* mime;
    const char* path;
    const char* auth;
    const char* model;
    const char* file_name;
  };
  // An empty stt_model selects the provider's default, and any other value is sent untouched,
  // leading space included. The part keeps the full type with its codecs, while the file name
  // follows the extension table, so an ogg recording is uploaded as audio.wav.
  const Case cases[] = {
      {"groq", "", "audio/webm;codecs=opus", "/openai/v1/audio/transcriptions", "Bearer gk", "whisper-large-v3-turbo",
       "audio.webm"},
      {"openai", "", "audio/mp4", "/v1/audio/transcriptions", "Bearer ok", "whisper-1", "audio.m4a"},
      {"groq", " my-model", "audio/ogg; codecs=opus", "/openai/v1/audio/transcriptions", "Bearer gk", " my-model",
       "audio.wav"},
  };
  for (const auto& c : cases) {
    const auto config = with_provider(c.provider, c.stt_model);
    auto text = transcribe_audio(base64_encode(kAudio), c.mime, deps_for(stub->base_url(), config));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "hello there");
    const auto seen = stub->requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.header("authorization"), c.auth);
    const auto parts = parse_form(seen);
    // ASSERT rather than EXPECT, because the lines below index the parts and must not run on a
    // shorter list.
    ASSERT_EQ(parts.size(), 3u) << seen.body;
    EXPECT_EQ(parts[0].disposition, "form-data; name=\"model\"");
    EXPECT_EQ(parts[0].data, c.model);
    EXPECT_EQ(parts[1].disposition, "form-data; name=\"response_format\"");
    EXPECT_EQ(parts[1].data, "text");
    EXPECT_EQ(parts[2].disposition, std::string("form-data; name=\"file\"; filename=\"") + c.file_name + "\"");
    EXPECT_EQ(parts[2].content_type, c.mime);
    EXPECT_EQ(parts[2].data, kAudio);
  }
}

TEST(TranscribeMultipart, EmptySuccessAndRefusals) {
  // The key decides the reply: gk gets an empty success and anything else a 401, so one stub
  // serves both halves.
  auto stub = StubServer::start([](const StubRequest& r) {
    if (r.header("authorization") == "Bearer gk") return StubReply::full(200, {}, "");
    return StubReply::full(401, {{"Content-Type", "application/json"}}, R"({"error":"bad key"})");
  });
  auto empty = transcribe(kAudio, "audio/webm", with_provider("groq"), deps_for(stub->base_url(), {}));
  ASSERT_TRUE(empty) << empty.error();
  // An empty transcript counts as success on this road, whereas the managed service's empty reply
  // is reported as no-stt-provider.
  EXPECT_EQ(*empty, "");

  auto config = with_provider("groq");
  // An empty key does not stop the request. The refusal comes from the server, and its status line
  // and body are passed on in the error.
  config.groq_api_key = "";
  auto refused = transcribe(kAudio, "audio/webm", config, deps_for(stub->base_url(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(STT HTTP 401 Unauthorized: {"error":"bad key"})");
  EXPECT_EQ(stub->requests().back().header("authorization"), "Bearer ");

  const auto before = stub->requests().size();
  // This type cannot be parsed as a media type, so the form fails while being built. The unchanged
  // request count shows that nothing was sent.
  auto bad_type = transcribe(kAudio, "not a type", with_provider("openai"), deps_for(stub->base_url(), {}));
  ASSERT_FALSE(bad_type);
  EXPECT_EQ(bad_type.error(), "builder error");
  EXPECT_EQ(stub->requests().size(), before);
}

TEST(TranscribeMultipart, UnreachableHostGivesTheClientsText) {
  // Relies on nothing listening on port 9 of this machine. The expected text holds the full URL,
  // so it also checks the path.
  auto result = transcribe(kAudio, "audio/webm", with_provider("openai"), deps_for("http://127.0.0.1:9", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (http://127.0.0.1:9/v1/audio/transcriptions)");
}

TEST(TranscribeAudio, ChecksSignInThenTheRecordingThenTheProvider) {
  auto deps = deps_for("http://127.0.0.1:9", with_provider("anthropic"));
  deps.is_signed_in = [] { return false; };
  // The recording is invalid as well, so getting the sign-in text shows that sign-in is checked
  // first.
  auto signed_out = transcribe_audio("%%% not base64", "audio/webm", deps);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Sign in to Nimbrel first.");

  deps.is_signed_in = [] { return true; };
  // A data URL is not unwrapped: its prefix is treated as base64 and refused. The provider set
  // here has no speech-to-text either, so the decoder's error shows that the recording is checked
  // before the provider.
  auto prefixed = transcribe_audio("data:audio/webm;base64,QUJD", "audio/webm", deps);
  ASSERT_FALSE(prefixed);
  EXPECT_EQ(prefixed.error(), base64_decode("data:audio/webm;base64,QUJD").error());
  // Three characters carry 18 bits for two bytes, which leaves two over. J ends in 01, so the
  // leftover bits are not zero and the decoder refuses the text.
  auto bad_padding = transcribe_audio("QUJ=", "audio/webm", deps);
  ASSERT_FALSE(bad_padding);
  EXPECT_EQ(bad_padding.error(), base64_decode("QUJ=").error());

  // No speech-to-text for these: the answer comes without any request (the
  // address would refuse one anyway, with another text).
  for (const char* provider : {"anthropic", "ollama", "Groq", "MANAGED"}) {
    // Names are compared with case: Groq and MANAGED are not taken for groq and managed.
    deps.load_config = [provider] { return with_provider(provider); };
    auto none = transcribe_audio("QUJD", "audio/webm", deps);
    ASSERT_FALSE(none) << provider;
    EXPECT_EQ(none.error(), "no-stt-provider") << provider;
  }
}

// ---- the managed service -------------------------------------------------------

TEST(TranscribeManaged, SendsTheRecordingAsJsonWithTheAccessToken) {
  // The extra member is ignored, and the text is trimmed just as on the upload road.
  auto stub = StubServer::start(StubReply::full(200, {{"Content-Type", "application/json"}}, R"({"text":"  word  ","x":1})"));
  auto text = transcribe_audio(base64_encode(kAudio), "audio/mpeg", deps_for(stub->base_url(), with_provider("managed")));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "word");
  const auto seen = stub->requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/stt");
  EXPECT_EQ(seen.header("authorization"), "Bearer acc");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // The service gets the short format name, so audio/mpeg arrives as mp3 and not as the type
  // itself. Parsing the body keeps the check independent of member order.
  EXPECT_EQ(json::parse(seen.body), (json{{"audio", base64_encode(kAudio)}, {"format", "mp3"}}));
}

TEST(TranscribeManaged, ReadsTheReplyOrFails) {
  struct Case {
    std::uint16_t status;
    std::string body;
    Result<std::string> expected;
  };
  // On a 200, valid JSON must be an object with a text that is a non-empty string, so even a bare
  // JSON string is refused. A body that is not JSON is taken as the transcript and trimmed, unless
  // it is empty. Other statuses go through service_error_message with the body.
  const std::vector<Case> cases = {
      {200, R"({"text":" hi "})", "hi"},
      {200, R"({"text":""})", fail("no-stt-provider")},
      {200, R"({"other":"x"})", fail("no-stt-provider")},
      {200, R"({"text":5})", fail("no-stt-provider")},
      {200, R"("bare json text")", fail("no-stt-provider")},
      {200, "  plain words \n", "plain words"},
      {200, "", fail("no-stt-provider")},
      {401, R"({"error":"expired"})", fail(service_error_message(401, R"({"error":"expired"})"))},
      {503, "down", fail(service_error_message(503, "down"))},
  };
  for (const auto& c : cases) {
    auto stub = StubServer::start(StubReply::full(c.status, {}, c.body));
    auto got = transcribe(kAudio, "audio/webm", with_provider("managed"), deps_for(stub->base_url(), {}));
    EXPECT_EQ(got, c.expected) << c.status << " " << c.body;
  }
}

TEST(TranscribeManaged, TokenFailureUnreachableAndSilentService) {
  auto deps = deps_for("http://127.0.0.1:9", {});
  // The reason the token could not be had is passed on word for word.
  deps.access_token = [] { return Result<std::string>(fail("Could not reach the sign-in service. Check your connection.")); };
  auto no_token = transcribe(kAudio, "audio/webm", with_provider("managed"), deps);
  EXPECT_EQ(no_token, Result<std::string>(fail("Could not reach the sign-in service. Check your connection.")));

  // The managed road hides the client's text and its URL behind a fixed sentence, unlike the
  // upload road for the same dead address.
  auto unreachable = transcribe(kAudio, "audio/webm", with_provider("managed"), deps_for("http://127.0.0.1:9", {}));
  EXPECT_EQ(unreachable, Result<std::string>(fail(std::string(kServiceUnreachableText))));

  // The service never answers: the time limit (shortened here) ends the wait.
  auto stub = StubServer::start(StubReply::silent());
  auto silent_deps = deps_for(stub->base_url(), {});
  // A timeout yields the same sentence as an unreachable host, so callers cannot tell the two
  // apart by text.
  silent_deps.managed_timeout = 200ms;
  auto silent = transcribe(kAudio, "audio/webm", with_provider("managed"), silent_deps);
  EXPECT_EQ(silent, Result<std::string>(fail(std::string(kServiceUnreachableText))));
}

TEST(TranscribeManaged, StopsWhenAsked) {
  auto stub = StubServer::start(StubReply::silent());
  std::stop_source stop;
  auto deps = deps_for(stub->base_url(), {});
  // The token has to be in the deps before the call, which is the only link between the stop
  // source and the waiting request.
  deps.stop = stop.get_token();
  // Waits until the stub has seen the request, so the stop arrives while the call is waiting for
  // its reply and not before it is sent. The thread is declared after the stub and the stop
  // source, so it is joined before either is destroyed.
  std::jthread stopper([&] {
    while (stub->requests().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  auto result = transcribe(kAudio, "audio/webm", with_provider("managed"), deps);
  // A requested stop has its own text, distinct from the one a timeout gives on the same silent
  // stub.
  EXPECT_EQ(result, Result<std::string>(fail(std::string(kCancelledText))));
}

}  // namespace
}  // namespace nimbrel
