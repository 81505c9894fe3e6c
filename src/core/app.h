#pragma once
// The application handle: what every command, task and thread of the core
// holds to reach the platform, the runtime, the clock, the endpoints and the
// managed state. One App lives from start-up to the end of the process.
//
// Managed state is registered once by type and looked up by type, so units
// that come later (control, accounts) add their own without touching this
// header.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/endpoints.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace nimbrel {

class App {
 public:
  App(Shell& shell, Desktop& desktop, Runtime& runtime, Clock& clock)
      : shell_(shell), desktop_(desktop), runtime_(runtime), clock_(clock) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() const { return shell_; }
  Desktop& desktop() const { return desktop_; }
  Runtime& runtime() const { return runtime_; }
  Clock& clock() const { return clock_; }
  Endpoints& endpoints() { return endpoints_; }

  // Events to the pages of every window, or of the window with `label`.
  Result<void> emit_all(std::string_view event, const nlohmann::json& payload) const {
    return shell_.emit(event, payload, std::nullopt);
  }
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
    return shell_.emit(event, payload, label);
  }

  // Registers `T`; a second registration of the same type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  // The registered `T`, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = managed_.find(std::type_index(typeid(T)));
    if (it == managed_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // The registered `T`; registering it is part of start-up, so its absence
  // is a programming error.
  template <class T>
  T& state() const {
    auto found = try_state<T>();
    if (!found) std::abort();
    return *found;
  }

 private:
  Shell& shell_;
  Desktop& desktop_;
  Runtime& runtime_;
  Clock& clock_;
  Endpoints endpoints_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> managed_;
};

}  // namespace nimbrel
