#pragma once
// Test peers for anything that speaks HTTP: a scripted stub server on
// 127.0.0.1, plain or TLS, whose replies are lists of steps (send bytes, pause,
// close, stay silent), so tests can cut a reply after any byte or line, stream
// lines with pauses, or never answer. TestCertificates makes a CA and a server
// certificate for 127.0.0.1 with the openssl command.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "net/loopback_server.h"
#include "net/tcp_listener.h"

namespace nimbrel::testing {

struct StubRequest {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;
};

struct StubStep {
  // repeat: `bytes` sent `times` times over (0: until the client leaves),
  // without the whole ever being held.
  enum class Kind { send, pause, close, silent, repeat };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::uint64_t times = 0;
};

struct StubReply {
  std::vector<StubStep> steps;

  // A whole reply: status line with the standard phrase, the given headers,
  // Content-Length, "Connection: close", then the body; the connection closes.
  static StubReply full(std::uint16_t status, HeaderList headers, std::string body);
  // Exactly these bytes, then close.
  static StubReply raw(std::string bytes);
  // Reads the request and never answers (until the stub stops).
  static StubReply silent();
  // A head without a length ("Connection: close"), then each piece with a pause
  // before the next; the end of the body is the close.
  static StubReply streamed(std::uint16_t status, HeaderList headers, std::vector<std::string> pieces,
                            std::chrono::milliseconds pause = {});
  // Chunked transfer encoding; with `finish` false the terminating chunk is
  // never sent and the connection closes, so the body is broken.
  static StubReply chunked(std::uint16_t status, HeaderList headers, std::vector<std::string> pieces,
                           bool finish = true);
  // A head without a length ("Connection: close"), then `piece` sent `times`
  // times (0: endlessly, until the client leaves); the end is the close.
  static StubReply repeated(std::uint16_t status, HeaderList headers, std::string piece, std::uint64_t times);

  StubReply& then_send(std::string bytes);
  StubReply& then_pause(std::chrono::milliseconds span);
  StubReply& then_close();
  StubReply& then_silent();
  // Keeps only the first `n` bytes that the steps send, then closes.
  StubReply cut_after(std::size_t n) const;
  // All bytes the steps send, in order.
  std::string bytes() const;
};

class StubServer {
 public:
  struct Tls {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };
  using Script = std::function<StubReply(const StubRequest&)>;

  // Plain HTTP, or TLS with the given certificate and key.
  static std::unique_ptr<StubServer> start(Script script, std::optional<Tls> tls = std::nullopt);
  static std::unique_ptr<StubServer> start(StubReply reply, std::optional<Tls> tls = std::nullopt);
  ~StubServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..."
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  std::vector<StubRequest> requests() const;
  void stop();

 private:
  struct Impl;
  StubServer() = default;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

struct TestCertificates {
  std::filesystem::path directory;
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;

  // Creates a fresh CA and a server certificate for IP 127.0.0.1 in `directory`.
  static Result<TestCertificates> make(const std::filesystem::path& directory);
};

}  // namespace nimbrel::testing
