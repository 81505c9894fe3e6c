#pragma once
// Helpers shared by the account tests: an in-memory credential store with
// scripted failures, a loopback client that sends raw bytes and reads the
// whole reply, and the pieces of an authorize address.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/url.h"
#include "net/tcp_stream.h"
#include "vault/vault.h"

namespace nimbrel::testing {

class MemoryStore final : public SecretStore {
 public:
  std::optional<std::string> vault_get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> vault_set(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mutex_);
    if (refuse_set_) return fail(*refuse_set_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  void vault_delete(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (keep_on_delete_) return;
    values_.erase(std::string(key));
  }

  void put(std::string key, std::string value) {
    std::lock_guard lock(mutex_);
    values_[std::move(key)] = std::move(value);
  }
  std::optional<std::string> peek(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void refuse_set(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    refuse_set_ = std::move(text);
  }
  void keep_on_delete(bool keep) {
    std::lock_guard lock(mutex_);
    keep_on_delete_ = keep;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::optional<std::string> refuse_set_;
  bool keep_on_delete_ = false;
};

// Connects to 127.0.0.1:<port>, sends `bytes`, then reads until the peer
// closes (or 10 s pass). Empty when the connection fails.
// Sends `bytes` on a new connection, `pause` after connecting, and reads
// until the server closes; none when the connection could not be made.
inline std::optional<std::string> exchange_if_connected(std::uint16_t port, std::string_view bytes,
                                                        std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  auto stream = TcpStream::connect_loopback(port);
  if (!stream) return std::nullopt;
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  if (!stream->write_all(bytes)) return std::string();
  std::string reply;
  const Deadline deadline = deadline_after(std::chrono::seconds(10));
  for (;;) {
    ReadResult read = stream->read_some(65536, deadline);
    if (read.status != IoStatus::ok) break;
    reply += read.data;
  }
  return reply;
}

inline std::string exchange_raw(std::uint16_t port, std::string_view bytes) {
  return exchange_if_connected(port, bytes).value_or(std::string());
}

// The first value of `name` in the query of `address`.
inline std::string query_value(std::string_view address, std::string_view name) {
  auto url = parse_url(address);
  if (!url) return {};
  for (auto& [key, value] : url->query_pairs()) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace nimbrel::testing
