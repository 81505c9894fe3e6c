/*
 * Carries calls between a backend and the handlers the core has set. The setters store handlers
 * under one mutex; the dispatch functions and lookup_asset copy the one they need under it and
 * call the copy after releasing it. A command travels with its Responder, which lets a single
 * answer through to a sink. Events to pages go the other way, through a name check and then the
 * backend's emit_impl.
 */
#include "platform/shell.h"

#include <fmt/core.h>

namespace nimbrel {

Responder::Responder(Sink sink, TextSink text_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
}

void Responder::answer(Result<Answer> result) const {
  if (!state_) return;
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together just one goes on. It comes before the sink runs, so a second answer made from inside
  // the sink is dropped too.
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(result));
}

void Responder::answer(AnswerText text) const {
  if (!state_) return;
  if (state_->done.exchange(true)) return;
  if (state_->text_sink) {
    state_->text_sink(std::move(text.json));
  } else if (state_->sink) {
    // With exceptions off, malformed text yields a discarded JSON value, which still reaches the
    // sink.
    state_->sink(Answer::parse(text.json, nullptr, /*allow_exceptions=*/false));
  }
}

// True as soon as an answer is claimed, perhaps before its sink has returned; false for a
// default-made Responder.
bool Responder::answered() const { return state_ && state_->done.load(); }

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  command_handler_ = std::move(handler);
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  window_event_handler_ = std::move(handler);
}

void Shell::set_tray_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(handlers_mutex_);
  tray_handler_ = std::move(handler);
}

void Shell::set_asset_provider(AssetProvider provider) {
  std::lock_guard lock(handlers_mutex_);
  asset_provider_ = std::move(provider);
}

// The ranges are plain character comparisons, independent of the locale: "plugin:window/x_1"
// passes, while "a.b" and any non-ASCII byte are refused.
Result<void> Shell::check_event_name(std::string_view event) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  };
  if (event.empty()) return fail("Event names must not be empty.");
  for (char c : event) {
    if (!allowed(c)) {
      return fail("Event names may only hold letters, digits and '-', '/', ':', '_'.");
    }
  }
  return {};
}

Result<void> Shell::emit(std::string_view event, const json& payload, std::optional<std::string_view> to) {
  if (auto ok = check_event_name(event); !ok) return ok;
  return emit_impl(event, payload, to);
}

void Shell::dispatch_invoke(Invocation invocation) {
  // Calling a copy outside the lock lets a handler replace handlers without deadlock, as the mutex
  // is not recursive. A replaced handler may still finish a call already begun.
  CommandHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = command_handler_;
  }
  // A handler that returns true takes over the duty to answer. One that returns false must leave
  // the command and responder in place, since both are used below.
  if (handler && handler(invocation)) return;
  invocation.responder.answer(fail(fmt::format("Command {} not found", invocation.command)));
}

bool Shell::dispatch_window_event(const std::string& label, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = window_event_handler_;
  }
  if (handler) handler(label, event);
  // The handler got this local event by reference, so its change is visible here. The flag counts
  // for close requests alone.
  return event.kind == WindowEvent::Kind::close_requested && event.prevent_close;
}

void Shell::dispatch_tray_item(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(item_id);
}

std::optional<Asset> Shell::lookup_asset(std::string_view path) {
  AssetProvider provider;
  {
    std::lock_guard lock(handlers_mutex_);
    provider = asset_provider_;
  }
  // Without a provider, a path gives the same empty result as an asset that was not found.
  if (!provider) return std::nullopt;
  return provider(path);
}

}  // namespace nimbrel
