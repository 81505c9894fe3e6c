#include "stub_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "net/status.h"

namespace nimbrel::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char can
    // hold.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Leaves out the blank line that ends the head; callers add "\r\n" themselves before the body.
// Status 200 gives "HTTP/1.1 200 OK".
std::string head_bytes(std::uint16_t status, const HeaderList& headers) {
  std::string out = fmt::format("HTTP/1.1 {}\r\n", status_text(status));
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  return out;
}

// Plain or TLS byte pipe over one accepted socket.
class Pipe {
 public:
  Pipe(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // The pipe owns the SSL object only; the descriptor belongs to the TcpStream held by serve,
  // which outlives the pipe.
  ~Pipe() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Zero or less means end of stream, timeout or error in both modes, and the callers treat these
  // alike.
  long read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }
  // One call may take only part of the bytes, so the loop drops what went out and sends the rest.
  // MSG_NOSIGNAL turns a lost client into a false result; the TLS branch relies on SIGPIPE being
  // ignored in start.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const long sent = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // The TLS closing message has to go out before the socket's sending side is shut. The receiving
  // side stays open.
  void close_gracefully() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads up to the blank line, parses the head, then reads on until Content-Length is met. Gives
// nullopt when the client ends or goes quiet too early, or when the request line has fewer than
// two spaces.
std::optional<StubRequest> read_request(Pipe& pipe) {
  std::string data;
  char block[4096];
  std::size_t head_end;
  // The search covers all data again after each read, so a blank line split across two blocks is
  // still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const long got = pipe.read(block, sizeof block);
    if (got <= 0 || data.size() > 1 << 20) return std::nullopt;
    data.append(block, static_cast<std::size_t>(got));
  }
  StubRequest request;
  std::string_view head = std::string_view(data).substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // For "GET /v1/ping HTTP/1.1" a is 3 and b is 12, so the target is the 8 characters from index
  // 4. The version after b is not looked at.
  const std::size_t a = line.find(' ');
  const std::size_t b = line.find(' ', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return std::nullopt;
  request.method = line.substr(0, a);
  request.target = line.substr(a + 1, b - a - 1);
  // Each round drops the line before and its "\r\n". The head was cut ahead of the blank line, so
  // the last header has no line end: it is still handled, then npos ends the loop.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // The last read may have brought part of the body along; the 4 skips the "\r\n\r\n". Without a
  // Content-Length nothing more is read.
  request.body = data.substr(head_end + 4);
  const std::size_t length = request.header("content-length") ? std::stoul(std::string(*request.header("content-length"))) : 0;
  while (request.body.size() < length) {
    const long got = pipe.read(block, sizeof block);
    if (got <= 0) return std::nullopt;
    request.body.append(block, static_cast<std::size_t>(got));
  }
  return request;
}

}  // namespace

// With duplicate headers the last one wins. The view points into this request, so it must not
// outlive it.
std::optional<std::string_view> StubRequest::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) found = value;
  }
  return found;
}

StubReply StubReply::full(std::uint16_t status, HeaderList headers, std::string body) {
  // The length is that of the full body, so a reply shortened by cut_after still promises more
  // than it sends.
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  return raw(head_bytes(status, headers) + "\r\n" + body);
}

StubReply StubReply::raw(std::string bytes) {
  StubReply reply;
  reply.then_send(std::move(bytes)).then_close();
  return reply;
}

StubReply StubReply::silent() {
  StubReply reply;
  reply.then_silent();
  return reply;
}

StubReply StubReply::streamed(std::uint16_t status, HeaderList headers, std::vector<std::string> pieces,
                              std::chrono::milliseconds pause) {
  headers.emplace_back("Connection", "close");
  StubReply reply;
  reply.then_send(head_bytes(status, headers) + "\r\n");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Pauses fall only between pieces: three pieces give two pauses, none before the first or
    // after the last.
    if (i > 0 && pause.count() > 0) reply.then_pause(pause);
    reply.then_send(std::move(pieces[i]));
  }
  reply.then_close();
  return reply;
}

StubReply StubReply::chunked(std::uint16_t status, HeaderList headers, std::vector<std::string> pieces, bool finish) {
  headers.emplace_back("Transfer-Encoding", "chunked");
  StubReply reply;
  reply.then_send(head_bytes(status, headers) + "\r\n");
  // The size is in hexadecimal, so a piece of 26 bytes starts with "1a". Pieces should not be
  // empty, since a size of 0 is the mark that ends the body.
  for (auto& piece : pieces) reply.then_send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
  if (finish) reply.then_send("0\r\n\r\n");
  reply.then_close();
  return reply;
}

StubReply StubReply::repeated(std::uint16_t status, HeaderList headers, std::string piece, std::uint64_t times) {
  headers.emplace_back("Connection", "close");
  StubReply reply;
  reply.then_send(head_bytes(status, headers) + "\r\n");
  reply.steps.push_back({StubStep::Kind::repeat, std::move(piece), {}, times});
  reply.then_close();
  return reply;
}

StubReply& StubReply::then_send(std::string bytes) {
  steps.push_back({StubStep::Kind::send, std::move(bytes), {}, 0});
  return *this;
}
StubReply& StubReply::then_pause(std::chrono::milliseconds span) {
  steps.push_back({StubStep::Kind::pause, {}, span, 0});
  return *this;
}
StubReply& StubReply::then_close() {
  steps.push_back({StubStep::Kind::close, {}, {}, 0});
  return *this;
}
StubReply& StubReply::then_silent() {
  steps.push_back({StubStep::Kind::silent, {}, {}, 0});
  return *this;
}

// Spends n over the send steps: sends of 10 and 5 bytes with n = 12 become 10 and 2. Pauses on the
// way are kept, while a close, silent or repeat step ends the copy.
StubReply StubReply::cut_after(std::size_t n) const {
  StubReply out;
  for (const auto& step : steps) {
    if (step.kind == StubStep::Kind::send) {
      if (n == 0) break;
      const std::size_t take = std::min(n, step.bytes.size());
      out.then_send(step.bytes.substr(0, take));
      n -= take;
    } else if (step.kind == StubStep::Kind::pause) {
      out.steps.push_back(step);
    } else {
      break;
    }
  }
  out.then_close();
  return out;
}

std::string StubReply::bytes() const {
  std::string out;
  for (const auto& step : steps) {
    // Only send steps count; a repeat step adds nothing here.
    if (step.kind == StubStep::Kind::send) out += step.bytes;
  }
  return out;
}

// The threads hold references to this object, so it may go only after they are joined, which
// stop() does. The mutex guards connections and requests.
struct StubServer::Impl {
  Script script;
  SSL_CTX* tls = nullptr;
  TcpListener listener;
  std::jthread accept_thread;
  std::mutex mutex;
  std::list<std::jthread> connections;
  std::vector<StubRequest> requests;

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  void serve(TcpStream stream, std::stop_token stop) {
    const int fd = stream.fd();
    // Never block a test for long on a client that went quiet.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A stop request shuts the socket down, which wakes a blocked read, write or handshake. The
    // callback is destroyed before stream, so it cannot act on a descriptor that stream has
    // already given up.
    std::stop_callback wake(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    SSL* ssl = nullptr;
    if (tls != nullptr) {
      ssl = SSL_new(tls);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        // No Pipe owns the SSL object yet, so it is freed by hand. Returning here also means a
        // failed handshake leaves nothing in the request log.
        SSL_free(ssl);
        return;  // e.g. the client refused our certificate
      }
    }
    Pipe pipe(fd, ssl);
    auto request = read_request(pipe);
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      // Logged before the reply goes out, so a test that has its answer will find the request in
      // requests().
      requests.push_back(*request);
    }
    // Runs without the lock and on the connection's own thread, so a script that keeps state must
    // guard it against parallel calls.
    const StubReply reply = script(*request);
    std::mutex wait_mutex;
    std::condition_variable_any waiter;
    for (const auto& step : reply.steps) {
      if (stop.stop_requested()) return;
      switch (step.kind) {
        case StubStep::Kind::send:
          if (!pipe.write(step.bytes)) return;
          break;
        case StubStep::Kind::pause: {
          std::unique_lock lock(wait_mutex);
          // The predicate stays false, so the wait ends when the time is up or at once on a stop
          // request.
          waiter.wait_for(lock, stop, step.pause, [] { return false; });
          break;
        }
        case StubStep::Kind::repeat:
          // With times at 0 only a failed write or a stop request ends the loop.
          for (std::uint64_t i = 0; step.times == 0 || i < step.times; ++i) {
            if (stop.stop_requested() || !pipe.write(step.bytes)) return;
          }
          break;
        case StubStep::Kind::close:
          pipe.close_gracefully();
          return;
        case StubStep::Kind::silent: {
          std::unique_lock lock(wait_mutex);
          // Holds the socket open without a word until the stub stops; later steps are not
          // reached.
          waiter.wait(lock, stop, [] { return false; });
          return;
        }
      }
    }
    pipe.close_gracefully();
  }
};

// The script returns a copy of the same reply for each request.
std::unique_ptr<StubServer> StubServer::start(StubReply reply, std::optional<Tls> tls) {
  return start([reply](const StubRequest&) { return reply; }, std::move(tls));
}

std::unique_ptr<StubServer> StubServer::start(Script script, std::optional<Tls> tls) {
  // OpenSSL writes with plain write(): a client that hangs up mid-handshake
  // must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // Port 0 lets the system pick a free port, so stubs can run side by side.
  auto listener = TcpListener::bind_loopback(0);
  if (!listener) return nullptr;
  std::unique_ptr<StubServer> server(new StubServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& impl = *server->impl_;
  impl.script = std::move(script);
  if (tls) {
    // The context is stored in impl at once, so the early return below still frees it.
    impl.tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl.tls, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl.tls, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return nullptr;
    }
    server->tls_ = true;
  }
  // The port must be read before the listener is moved away.
  server->port_ = listener->port();
  impl.listener = std::move(*listener);
  // The captured impl lives on the heap and stays put when the server pointer is handed to the
  // caller. An accept that fails or comes back empty ends the thread.
  impl.accept_thread = std::jthread([&impl](std::stop_token stop) {
    for (;;) {
      auto next = impl.listener.accept(stop);
      if (!next || !next->has_value()) return;
      std::lock_guard lock(impl.mutex);
      impl.connections.emplace_back(
          [&impl, s = std::move(**next)](std::stop_token conn_stop) mutable { impl.serve(std::move(s), conn_stop); });
    }
  });
  return server;
}

StubServer::~StubServer() { stop(); }

// May be called twice: the second call finds no joinable thread and an empty list. The log stays
// readable afterwards.
void StubServer::stop() {
  if (!impl_) return;
  impl_->accept_thread.request_stop();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::list<std::jthread> running;
  {
    std::lock_guard lock(impl_->mutex);
    // The threads are taken out under the lock but joined without it, because serve needs the same
    // mutex to log its request and a join under the lock could hang.
    running.swap(impl_->connections);
  }
  // All are told to stop before clear() joins them one by one, so their endings overlap.
  for (auto& thread : running) thread.request_stop();
  running.clear();
}

std::string StubServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

Result<TestCertificates> TestCertificates::make(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  TestCertificates out{directory, directory / "ca.crt", directory / "server.crt", directory / "server.key"};
  {
    // The inner block closes the file, so its text is on disk before openssl reads it.
    std::ofstream ext(directory / "server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  const std::string d = directory.string();
  // The steps depend on each other: the CA key made first signs server.csr from the second. The &&
  // chain stops at the first failure.
  const std::string command = fmt::format(
      "cd '{0}' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
      "-subj '/CN=Nimbrel Test CA' -days 2 -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' && "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
      "-extfile server.ext",
      d);
  // The parentheses send the output of all steps to openssl.log, the place to look when this
  // fails.
  const std::string quiet = "( " + command + " ) >'" + d + "/openssl.log' 2>&1";
  if (std::system(quiet.c_str()) != 0) return fail("openssl could not make the test certificates");
  return out;
}

}  // namespace nimbrel::testing
