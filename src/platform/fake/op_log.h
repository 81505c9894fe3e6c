#pragma once
// The fake platform's record of what the core asked of the desktop and the
// shell, in the order it happened: {"op": "window.show", "label": "overlay"}.
// Readers of the system (cursor position, window list) are not recorded;
// secrets never are.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace nimbrel {

class OpLog {
 public:
  using Listener = std::function<void(const nlohmann::json&)>;

  // Records {"op": name, ...fields}; `fields` must be an object or null.
  void record(std::string_view op, nlohmann::json fields = nlohmann::json::object());
  std::vector<nlohmann::json> entries() const;
  // Entries whose "op" is `op`.
  std::vector<nlohmann::json> entries(std::string_view op) const;
  void clear();
  // Called for every new entry, in order, outside the log's lock.
  void set_listener(Listener listener);

 private:
  mutable std::mutex mutex_;
  std::mutex listener_order_;  // keeps listener calls in record order
  std::vector<nlohmann::json> entries_;
  Listener listener_;
};

// Scripted failures by operation name: the named operation answers the given
// text instead of doing its work, `times` times (forever when negative),
// after first working `after` times.
class FailureScript {
 public:
  void set(std::string_view op, std::string text, int times = -1, int after = 0);
  void clear(std::string_view op);
  // The failure text for one call of `op`, consuming one use.
  std::optional<std::string> take(std::string_view op);

 private:
  struct Entry {
    std::string op;
    std::string text;
    int times;
    int after;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace nimbrel
