/*
 * Talks JSON-RPC, one message per line, with an agent run as a child process. spawn_acp_adapter
 * starts the child and two reader threads: one parses stdout lines into a queue, the other keeps
 * the last stderr lines for error texts. Callers write to stdin and take from the queue, either
 * through acp_request, which waits for one matching reply, or through next_agent_event, which also
 * watches permission, cancel and deadline. Queue and stderr tail each have their own mutex, and an
 * ended flag tells the waiting side that the reader is done. release() ends the process tree
 * before it waits for the readers.
 */
#include "agents/acp.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "base/text.h"
#include "base/utf8.h"
#include "net/line_reader.h"

namespace nimbrel {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStderrSettle{500};
// The size is written out here, not derived from kMaxLineBytes, so the two have to be kept in
// step.
constexpr std::string_view kAgentLineTooLongText = "it sent a line longer than 16 MiB, so reading stopped";

namespace detail {

// Parsed output lines: one producer (the output reader), one consumer.
// Also holds both reader threads, which the connection joins when it ends.
struct AcpIncoming {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<json> values;
  // Set under the mutex as the stdout reader finishes. Values may still be queued then, so
  // consumers look at the queue first.
  bool ended = false;
  bool receiver_gone = false;
  bool too_long = false;  // reading ended at a line past kMaxLineBytes
  std::thread stdout_reader;
  std::thread stderr_reader;
};

struct AcpStderrTail {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool ended = false;
};

}  // namespace detail

struct AcpAccess {
  static AcpConnection make() { return AcpConnection(); }
  static std::shared_ptr<ChildProcess>& child(AcpConnection& c) { return c.child_; }
  static std::shared_ptr<detail::AcpIncoming>& incoming(AcpConnection& c) { return c.incoming_; }
  static const std::shared_ptr<detail::AcpIncoming>& incoming(const AcpConnection& c) { return c.incoming_; }
  static std::shared_ptr<detail::AcpStderrTail>& tail(AcpConnection& c) { return c.stderr_tail_; }
  static const std::shared_ptr<detail::AcpStderrTail>& tail(const AcpConnection& c) { return c.stderr_tail_; }
  static std::uint64_t& last_id(AcpConnection& c) { return c.last_id_; }
  static void release(AcpConnection& c) { c.release(); }
};

namespace {

// Splits a byte stream at LF; a CR before the LF is not part of the line. The
// bytes after the last LF come out as a final line when the stream ends. A
// line longer than kMaxLineBytes is never held: its bytes are dropped up to
// the next LF and `dropped_long_line` tells.
class ByteLines {
 public:
  // Call next() until it gives nothing after each feed(): when the new bytes hold no LF, the size
  // check below takes everything from start_ on as one unfinished line.
  void feed(std::string_view bytes) {
    if (skipping_) {
      const auto lf = bytes.find('\n');
      if (lf == std::string_view::npos) return;
      skipping_ = false;
      bytes.remove_prefix(lf + 1);
    }
    const auto lf = bytes.rfind('\n');
    // Length of the line left open once these bytes are added. With 10 bytes buffered, "abc" makes
    // 13, while "ab", LF, "cd" leaves 2, since the LF closes what came before.
    const std::size_t unfinished = lf == std::string_view::npos ? buffer_.size() - start_ + bytes.size()
                                                                 : bytes.size() - lf - 1;
    if (unfinished > kMaxLineBytes) {
      // Whole lines before the long one still count.
      if (lf != std::string_view::npos) buffer_ += bytes.substr(0, lf + 1);
      drop_unfinished();
      return;
    }
    buffer_ += bytes;
  }
  std::optional<std::string> next() {
    const auto lf = buffer_.find('\n', start_);
    if (lf == std::string::npos) {
      if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      return std::nullopt;
    }
    // feed() only measures the open end, so a line closed by the newest bytes can still be too
    // long. It is skipped and the line after it is tried.
    if (lf - start_ > kMaxLineBytes) {
      dropped_ = true;
      start_ = lf + 1;
      return next();
    }
    std::string line = buffer_.substr(start_, lf - start_);
    start_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  // For use once the stream has ended. An empty remainder gives nothing, so output ending in LF
  // yields no extra blank line.
  std::optional<std::string> rest() {
    std::string line = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    if (line.empty()) return std::nullopt;
    if (line.back() == '\r') line.pop_back();
    return line;
  }
  bool dropped_long_line() const { return dropped_; }

 private:
  // Drops the bytes after the last LF, and what follows up to the next LF.
  void drop_unfinished() {
    const auto lf = buffer_.rfind('\n');
    // Whole lines not yet taken stay. An LF before start_ belongs to a line already handed out, so
    // the cut then falls at start_.
    buffer_.resize(lf == std::string::npos || lf < start_ ? start_ : lf + 1);
    skipping_ = true;
    dropped_ = true;
  }

  std::string buffer_;
  std::size_t start_ = 0;
  bool skipping_ = false;
  bool dropped_ = false;
};

// Answers false when reading must stop (a line that is not UTF-8, or nobody
// receives any more).
bool deliver_stdout_line(const std::string& line, detail::AcpIncoming& incoming) {
  if (!utf8_valid(line)) return false;
  json value = json::parse(line, nullptr, false);
  if (value.is_discarded()) {
    std::fputs("[agent] ignored a line that was not JSON\n", stderr);
    return true;
  }
  std::lock_guard lock(incoming.mutex);
  // Read under the same lock that release() sets it with, so nothing is queued after release() has
  // cleared the queue.
  if (incoming.receiver_gone) return false;
  incoming.values.push_back(std::move(value));
  incoming.cv.notify_all();
  return true;
}

// Holds its own shares of the child and the queue, so both stay alive if the thread is detached
// from its connection. The breaks and a refused line all lead to the last lines, which set ended
// and wake whoever waits.
void read_agent_stdout(std::shared_ptr<ChildProcess> child, std::shared_ptr<detail::AcpIncoming> incoming) {
  ByteLines lines;
  bool go_on = true;
  while (go_on) {
    auto chunk = child->read_stdout();
    if (!chunk || chunk->empty()) {
      if (auto last = lines.rest()) deliver_stdout_line(*last, *incoming);
      break;
    }
    lines.feed(*chunk);
    while (go_on) {
      auto line = lines.next();
      if (!line) break;
      go_on = deliver_stdout_line(*line, *incoming);
    }
    // A message past the limit cannot be read whole: the conversation is over.
    if (lines.dropped_long_line()) {
      std::fputs("[agent] a line longer than the limit ended the connection\n", stderr);
      std::lock_guard lock(incoming->mutex);
      // Set before ended, so a consumer woken by the end gets the too-long text and not that of a
      // plain exit.
      incoming->too_long = true;
      break;
    }
  }
  std::lock_guard lock(incoming->mutex);
  incoming->ended = true;
  incoming->cv.notify_all();
}

void keep_stderr_line(std::string line, detail::AcpStderrTail& tail) {
  std::lock_guard lock(tail.mutex);
  tail.lines.push_back(utf8_lossy(line));
  while (tail.lines.size() > kStderrTailLines) tail.lines.pop_front();
}

// Unlike on stdout, a line over the limit does not stop the reading: ByteLines drops it and later
// lines are still kept. Reading on also keeps the agent from blocking on a full stderr pipe.
void read_agent_stderr(std::shared_ptr<ChildProcess> child, std::shared_ptr<detail::AcpStderrTail> tail) {
  ByteLines lines;
  while (true) {
    auto chunk = child->read_stderr();
    if (!chunk || chunk->empty()) {
      if (auto last = lines.rest()) keep_stderr_line(std::move(*last), *tail);
      std::lock_guard lock(tail->mutex);
      tail->ended = true;
      tail->cv.notify_all();
      return;
    }
    lines.feed(*chunk);
    while (auto line = lines.next()) keep_stderr_line(std::move(*line), *tail);
  }
}

std::string dump_line(const json& message) {
  // Line breaks inside strings are escaped, so the LF added below is the only one and marks the
  // end of the message. Bytes that are not UTF-8 are replaced; the default handler would throw.
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

enum class Take { value, ended, timed_out };

// The next queued value; waits at most until `deadline`.
Take take_incoming(detail::AcpIncoming& incoming, SteadyClock::time_point deadline, json& out) {
  std::unique_lock lock(incoming.mutex);
  auto ready = [&] { return !incoming.values.empty() || incoming.ended; };
  // time_point::max() stands for no deadline and takes the untimed wait.
  if (deadline == SteadyClock::time_point::max()) {
    incoming.cv.wait(lock, ready);
  } else if (!incoming.cv.wait_until(lock, deadline, ready)) {
    return Take::timed_out;
  }
  // Awake with an empty queue means ended is set; values queued before the end are handed out
  // first.
  if (incoming.values.empty()) return Take::ended;
  out = std::move(incoming.values.front());
  incoming.values.pop_front();
  return Take::value;
}

}  // namespace

// ---- classification -------------------------------------------------------

bool acp_is_request(const json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  // A null id counts as none, so a message with method "x" and id null is a notification, and the
  // two tests never both hold.
  return method != message.end() && method->is_string() && id != message.end() && !id->is_null();
}

bool acp_is_notification(const json& message) {
  if (!message.is_object()) return false;
  auto method = message.find("method");
  auto id = message.find("id");
  return method != message.end() && method->is_string() && (id == message.end() || id->is_null());
}

bool acp_reply_matches(const json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  // Ids compare as integers only: for id 7 the number 7 matches, while the string "7", 7.0 and -7
  // do not.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() == id;
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == id;
  }
  return false;
}

// ---- the connection --------------------------------------------------------

AcpConnection::AcpConnection(AcpConnection&& other) noexcept
    : child_(std::move(other.child_)),
      incoming_(std::move(other.incoming_)),
      stderr_tail_(std::move(other.stderr_tail_)),
      last_id_(other.last_id_) {}

// The process held so far is stopped first, which can block while its readers finish; only then is
// the other connection's state taken over.
AcpConnection& AcpConnection::operator=(AcpConnection&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    incoming_ = std::move(other.incoming_);
    stderr_tail_ = std::move(other.stderr_tail_);
    last_id_ = other.last_id_;
  }
  return *this;
}

AcpConnection::~AcpConnection() { release(); }

// Ends the process tree, then the readers, then drops the shared state. The order matters: a
// reader may be blocked in a read that finishes only once the pipes close or reading is stopped. A
// moved-from or already released connection holds null pointers, so a further call does nothing.
void AcpConnection::release() {
  if (incoming_) {
    std::lock_guard lock(incoming_->mutex);
    incoming_->receiver_gone = true;
    incoming_->values.clear();
  }
  if (child_) {
    // Ending the whole tree (also when the agent itself has ended: what it
    // started may live on) closes the pipes' far ends; our reading stops
    // at once whatever still holds them, so both readers end now.
    child_->close_stdin();
    (void)child_->kill_tree();
    child_->stop_reading();
  }
  if (incoming_) {
    // The readers are joined, so none outlives the connection; one still
    // busy past the limit is let go and ends on its own.
    const auto limit = SteadyClock::now() + kAgentStopGrace;
    // One limit covers both waits, so they share a single kAgentStopGrace.
    bool output_ended = false;
    bool errors_ended = false;
    {
      std::unique_lock lock(incoming_->mutex);
      output_ended = incoming_->cv.wait_until(lock, limit, [&] { return incoming_->ended; });
    }
    if (stderr_tail_) {
      std::unique_lock lock(stderr_tail_->mutex);
      errors_ended = stderr_tail_->cv.wait_until(lock, limit, [&] { return stderr_tail_->ended; });
    }
    // A reader sets its ended flag as its last act, so join() returns soon after it. A std::thread
    // still joinable at its destruction would terminate the program, hence detach() in the other
    // case; that reader holds its own shares of the state it uses.
    const auto finish = [](std::thread& reader, bool ended) {
      if (!reader.joinable()) return;
      if (ended) {
        reader.join();
      } else {
        reader.detach();
      }
    };
    finish(incoming_->stdout_reader, output_ended);
    finish(incoming_->stderr_reader, errors_ended);
  }
  child_.reset();
  incoming_.reset();
  stderr_tail_.reset();
}

std::uint32_t AcpConnection::pid() const { return child_ ? child_->pid() : 0; }

std::function<void()> AcpConnection::tree_end() const {
  // Not kept alive by this: the process handle goes with its connection.
  return [weak = std::weak_ptr<ChildProcess>(child_)] {
    if (auto child = weak.lock()) (void)child->kill_tree();
  };
}

std::vector<std::string> AcpConnection::stderr_tail() const {
  if (!stderr_tail_) return {};
  std::lock_guard lock(stderr_tail_->mutex);
  // A copy made under the lock, since the reader may still be adding lines.
  return {stderr_tail_->lines.begin(), stderr_tail_->lines.end()};
}

AgentResult<AcpConnection> spawn_acp_adapter(const ChildStarter& start, const std::string& program,
                                             const std::vector<std::string>& args,
                                             const std::vector<std::pair<std::string, std::string>>& env,
                                             std::optional<std::string> working_dir) {
  ChildSpec launch = piped_child(program, args, working_dir);
  for (const auto& [name, value] : env) {
    // An entry by this name is skipped, so callers cannot change what the launch already holds for
    // it.
    if (name != kNoCwdInExePath) launch.env[name] = value;
  }
  launch.stdin_mode = StdioMode::pipe;
  launch.new_process_group = true;
  // Stopping an agent ends all it started, also what runs in a session of
  // its own (a pseudo-terminal's), which would otherwise hold its pipes.
  launch.reach = TreeReach::descendants;
  auto started = start(launch);
  if (!started) return std::unexpected(AgentError::message(fmt::format("could not start it: {}", started.error())));
  std::shared_ptr<ChildProcess> child = std::move(*started);

  AcpConnection connection = AcpAccess::make();
  AcpAccess::child(connection) = child;
  auto incoming = std::make_shared<detail::AcpIncoming>();
  auto tail = std::make_shared<detail::AcpStderrTail>();
  AcpAccess::incoming(connection) = incoming;
  AcpAccess::tail(connection) = tail;
  // The threads get shared_ptr copies and no reference to the connection, because the connection
  // itself is moved out to the caller on return.
  incoming->stdout_reader = std::thread(read_agent_stdout, child, incoming);
  incoming->stderr_reader = std::thread(read_agent_stderr, child, tail);
  return connection;
}

// Puts the reason for a lost connection into words and may block for kStderrSettle. Tail lines are
// searched newest first, so "bad key" followed by a blank line is quoted as "bad key". The queue's
// lock is given up before the tail's is taken, so the two are never held together.
AgentError describe_agent_exit(const AcpConnection& connection) {
  if (const auto& incoming = AcpAccess::incoming(connection)) {
    std::lock_guard lock(incoming->mutex);
    if (incoming->too_long) return AgentError::message(std::string(kAgentLineTooLongText));
  }
  const auto& tail = AcpAccess::tail(connection);
  if (tail) {
    std::unique_lock lock(tail->mutex);
    // An agent that exits closes both outputs together; give the error
    // reader a moment to take in its last words before they are quoted.
    tail->cv.wait_for(lock, kStderrSettle, [&] { return tail->ended; });
    for (auto it = tail->lines.rbegin(); it != tail->lines.rend(); ++it) {
      if (trim(*it).empty()) continue;
      return AgentError::message(fmt::format("it stopped. Last message: {}", take_chars(*it, 300)));
    }
  }
  return AgentError::message("it stopped unexpectedly");
}

// Builds the text from the parts that are there: message "Auth failed" with data.details "no key"
// gives "Auth failed: no key", and without a message the text begins "unknown error". A code that
// is missing, not an integer or above the int64 maximum stays 0.
AgentError rpc_error_text(const json& error) {
  std::string text = "unknown error";
  std::int64_t code = 0;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) text = m->get<std::string>();
    if (auto data = error.find("data"); data != error.end() && data->is_object()) {
      if (auto d = data->find("details"); d != data->end() && d->is_string()) {
        text = fmt::format("{}: {}", text, d->get<std::string>());
      }
    }
    if (auto c = error.find("code"); c != error.end()) {
      if (c->is_number_unsigned()) {
        const auto value = c->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          code = static_cast<std::int64_t>(value);
        }
      } else if (c->is_number_integer()) {
        code = c->get<std::int64_t>();
      }
    }
  }
  return AgentError::rpc(std::move(text), code);
}

AgentResult<void> acp_write_message(AcpConnection& connection, const json& message) {
  auto& child = AcpAccess::child(connection);
  if (!child || !child->write_stdin(dump_line(message))) return std::unexpected(describe_agent_exit(connection));
  return {};
}

AgentResult<std::uint64_t> acp_send_request(AcpConnection& connection, std::string_view method, json params) {
  // Counted up before use, so an id is spent even when the write fails and the next request gets a
  // different one.
  const std::uint64_t id = ++AcpAccess::last_id(connection);
  json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto written = acp_write_message(connection, request); !written) return std::unexpected(written.error());
  return id;
}

AgentResult<void> acp_send_response(AcpConnection& connection, const json& id, json result) {
  return acp_write_message(connection, json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

// Reads the queue until the reply with this id comes, answering or dropping what arrives before
// it. The deadline is a fixed point in time, so other traffic does not extend the wait. Messages
// taken here are gone: notifications and replies to other ids are not kept for a later reader.
AgentResult<json> await_acp_reply(AcpConnection& connection, std::uint64_t id, SteadyClock::time_point deadline) {
  auto& incoming = AcpAccess::incoming(connection);
  if (!incoming) return std::unexpected(describe_agent_exit(connection));
  while (true) {
    json message;
    switch (take_incoming(*incoming, deadline, message)) {
      case Take::ended:
        return std::unexpected(describe_agent_exit(connection));
      case Take::timed_out:
        // The empty text marks a timeout for acp_request, which knows the method and the limit and
        // puts the real words in its place.
        return std::unexpected(AgentError::message(""));
      case Take::value:
        break;
    }
    const bool is_object = message.is_object();
    if (is_object) {
      // Tested ahead of acp_is_request, which would match a request of this name too and have it
      // answered with "Method not found".
      if (auto m = message.find("method"); m != message.end() && m->is_string() &&
                                           m->get_ref<const std::string&>() == "session/request_permission") {
        // Nobody is listening for permission outside a prompt turn.
        const json reply_id = message.contains("id") ? message["id"] : json(nullptr);
        json outcome = {{"outcome", {{"outcome", "cancelled"}}}};
        if (auto sent = acp_send_response(connection, reply_id, std::move(outcome)); !sent) {
          return std::unexpected(sent.error());
        }
        continue;
      }
    }
    if (acp_is_request(message)) {
      // No client capabilities are offered, so every other call is unknown.
      json reply = {{"error", {{"code", -32601}, {"message", "Method not found"}}},
                    {"id", message["id"]},
                    {"jsonrpc", "2.0"}};
      if (auto sent = acp_write_message(connection, reply); !sent) return std::unexpected(sent.error());
      continue;
    }
    if (acp_is_notification(message)) continue;
    // Also drops values that are not objects, so the find() calls below work on an object.
    if (!acp_reply_matches(message, id)) continue;
    // An error member wins over a result; with neither, the reply counts as a null result.
    if (auto error = message.find("error"); error != message.end()) return std::unexpected(rpc_error_text(*error));
    if (auto result = message.find("result"); result != message.end()) return std::move(*result);
    return json(nullptr);
  }
}

AgentResult<json> acp_request(AcpConnection& connection, std::string_view method, json params,
                              std::chrono::duration<double> limit) {
  auto id = acp_send_request(connection, method, std::move(params));
  if (!id) return std::unexpected(id.error());
  auto deadline = SteadyClock::time_point::max();
  const auto now = SteadyClock::now();
  // A very large limit would overflow the clock's count when added to now, so anything beyond the
  // room left keeps time_point::max(), that is, no deadline.
  const double room = std::chrono::duration<double>(SteadyClock::time_point::max() - now).count();
  if (limit.count() < room) deadline = now + std::chrono::duration_cast<SteadyClock::duration>(limit);
  auto reply = await_acp_reply(connection, *id, deadline);
  // Recognises the timeout marker from await_acp_reply. Seconds are cut, not rounded: a limit of
  // 2.9 reads as 2.
  if (!reply && reply.error().kind == AgentError::Kind::message && reply.error().text.empty()) {
    const auto seconds = static_cast<long long>(limit.count());
    return std::unexpected(
        AgentError::message(fmt::format("it did not answer `{}` within {} seconds", method, seconds)));
  }
  return reply;
}

// Blocks until one source is ready and returns a single event. A message that is ready but not
// picked stays queued for the next call, and a cancel or a passed deadline can be reported again
// by later calls while it holds.
AgentEvent next_agent_event(AcpConnection& connection, AgentEventSources& sources) {
  auto& incoming = AcpAccess::incoming(connection);
  thread_local std::minstd_rand random{std::random_device{}()};
  // Each source answers when it is ready; none has a fixed priority.
  auto try_source = [&](int which) -> std::optional<AgentEvent> {
    switch (which) {
      case 0: {
        // A missing queue answers at once here, so the loop never reaches the sleep below without
        // one.
        if (!incoming) return AgentEvent{AgentEvent::Kind::incoming_ended, {}, false};
        std::lock_guard lock(incoming->mutex);
        if (!incoming->values.empty()) {
          AgentEvent event{AgentEvent::Kind::incoming_message, std::move(incoming->values.front()), false};
          incoming->values.pop_front();
          return event;
        }
        if (incoming->ended) return AgentEvent{AgentEvent::Kind::incoming_ended, {}, false};
        return std::nullopt;
      }
      case 1: {
        if (!sources.permission) return std::nullopt;
        auto answer = sources.permission->try_recv();
        if (answer) return AgentEvent{AgentEvent::Kind::permission_answer, {}, *answer};
        // "empty" means no answer yet. Any other error is passed on as the answer false, so the
        // caller is not left waiting.
        if (answer.error() == "empty") return std::nullopt;
        return AgentEvent{AgentEvent::Kind::permission_answer, {}, false};
      }
      case 2: {
        if (!sources.cancel) return std::nullopt;
        if (sources.cancel->borrow()) return AgentEvent{AgentEvent::Kind::cancel_requested, {}, false};
        // A zero wait only polls. A closed channel counts as a cancel, and the second borrow()
        // catches a value set since the first.
        auto changed = sources.cancel->changed_for(std::chrono::milliseconds(0));
        if (!changed && changed.error() == "closed") return AgentEvent{AgentEvent::Kind::cancel_requested, {}, false};
        if (sources.cancel->borrow()) return AgentEvent{AgentEvent::Kind::cancel_requested, {}, false};
        return std::nullopt;
      }
      default:
        if (sources.deadline && SteadyClock::now() >= *sources.deadline) {
          return AgentEvent{AgentEvent::Kind::deadline_passed, {}, false};
        }
        return std::nullopt;
    }
  };
  while (true) {
    // A random start with wrap-around tries all four sources once: starting at 2 gives 2, 3, 0, 1.
    // A busy queue therefore does not always come before a cancel.
    const int first = static_cast<int>(random() % 4);
    for (int i = 0; i < 4; ++i) {
      if (auto event = try_source((first + i) % 4)) return std::move(*event);
    }
    // Nothing ready: sleep on the queue briefly; the other sources are
    // looked at again when it wakes.
    auto until = SteadyClock::now() + std::chrono::milliseconds(10);
    // The sleep ends no later than the deadline; its 10 ms cap bounds how long a cancel or a
    // permission answer waits to be looked at.
    if (sources.deadline && *sources.deadline < until) until = *sources.deadline;
    std::unique_lock lock(incoming->mutex);
    incoming->cv.wait_until(lock, until, [&] { return !incoming->values.empty() || incoming->ended; });
  }
}

// Takes the connection by value, so the caller gives it up. Closing stdin lets the agent end by
// itself; it is polled every 20 ms until kAgentStopGrace runs out and only then killed with its
// tree and waited for.
void kill_agent_process(AcpConnection connection) {
  auto& child = AcpAccess::child(connection);
  if (child) {
    child->close_stdin();
    const auto grace_end = SteadyClock::now() + kAgentStopGrace;
    bool ended = child->try_wait().has_value();
    while (!ended && SteadyClock::now() < grace_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = child->try_wait().has_value();
    }
    if (!ended) {
      (void)child->kill_tree();
      (void)child->wait();
    }
  }
  // Also needed when the agent ended by itself: release() stops what it may have left running and
  // sees to the reader threads. The parameter's destructor then finds nothing more to do.
  AcpAccess::release(connection);
}

}  // namespace nimbrel
