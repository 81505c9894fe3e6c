#include "platform/quit_signals.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

namespace nimbrel {

QuitSignals::QuitSignals() {
  // GLib's handler only notes the signal; its source runs on the default main
  // context, the one the shell's loop turns.
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    sources_.push_back(g_unix_signal_add(
        sig,
        +[](gpointer self) -> gboolean {
          static_cast<QuitSignals*>(self)->on_signal();
          return G_SOURCE_CONTINUE;
        },
        this));
  }
}

QuitSignals::~QuitSignals() {
  // The sources stay, doing nothing, until the process ends: removing the last
  // one gives the signal back its default action, and a signal while the
  // process ends (the libraries' own clean-up) would then end it with the
  // signal's status.
  for (const unsigned id : sources_) {
    if (GSource* source = g_main_context_find_source_by_id(nullptr, id)) {
      g_source_set_callback(source, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    }
  }
}

void QuitSignals::forward_to(std::function<void()> handler) {
  handler_ = std::move(handler);
  // A signal's source may have run before there was a handler (something
  // turned the default context during start-up): the request goes on now.
  if (handler_ && requested_) handler_();
}

void QuitSignals::on_signal() {
  requested_ = true;
  if (handler_) handler_();
}

}  // namespace nimbrel
