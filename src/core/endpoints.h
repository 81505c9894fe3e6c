#pragma once
// Where remote services live. Every unit that talks to a service asks this
// object with its own compiled-in default; tests and the harness point a name
// at a loopback address and may add a test CA as an extra trust anchor. The
// shipped program never changes it at run time.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

class Endpoints {
 public:
  // The address set for `name`, or `fallback` when none was set.
  std::string get(std::string_view name, std::string_view fallback) const {
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(name);
    return it == addresses_.end() ? std::string(fallback) : it->second;
  }
  std::optional<std::string> find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(name);
    if (it == addresses_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string address) {
    std::lock_guard lock(mutex_);
    addresses_.insert_or_assign(std::move(name), std::move(address));
  }

  // A CA file trusted besides the system's (tests only); TLS checks stay on.
  std::optional<std::filesystem::path> ca_file() const {
    std::lock_guard lock(mutex_);
    return ca_file_;
  }
  void set_ca_file(std::filesystem::path path) {
    std::lock_guard lock(mutex_);
    ca_file_ = std::move(path);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> addresses_;
  std::optional<std::filesystem::path> ca_file_;
};

}  // namespace nimbrel
